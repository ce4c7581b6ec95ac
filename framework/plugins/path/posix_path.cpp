/*
 * Implements path text operations by splitting on '/', folding "." and ".." and joining what is
 * left, without touching the file system. normalize, join and resolve all pass through split and
 * fold; they differ in whether a trailing '/' is kept and in where an absolute base comes from.
 * dirname, basename and extname work on the text after trailing slashes are trimmed.
 */
#include "framework/plugins/path/posix_path.hpp"

namespace harvelo::fw::posix_path {
namespace {

// Empty parts are never kept, so "/a//b/" yields "a" and "b". The loop also runs when start equals
// the size, so a last part with no trailing '/' is still taken.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The parts left after "." and ".." are folded.
std::vector<std::string_view> fold(std::string_view path, bool absolute) {
  std::vector<std::string_view> out;
  for (auto part : split(path)) {
    if (part == ".") continue;
    // In an absolute path a ".." at the root is dropped, so "/../a" gives "/a". In a relative path
    // it stays when nothing is left to cancel, so "a/../../b" folds to "..", "b".
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& parts, bool absolute) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = is_absolute(path);
  auto parts = fold(path, absolute);
  std::string out = joined(parts, absolute);
  if (out.empty()) out = ".";
  // Keeps one trailing '/' when the input had one: "a/b/" stays "a/b/", "./" stays "./", and the
  // root gets none added.
  if (path.back() == '/' && out.back() != '/') out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!all.empty()) all += '/';
    all += p;
  }
  return normalize(all);
}

std::string resolve(std::string_view cwd, const std::vector<std::string>& parts) {
  // Only the parts from the last absolute one on count; joined front to back in one pass.
  size_t first = 0;
  // Scans from the end for the last absolute part. With cwd "/home/u", the parts "a", "/x",
  // "b/../c" start at "/x" and give "/x/c", while "a", "b" give "/home/u/a/b".
  for (size_t i = parts.size(); i-- > 0;) {
    if (is_absolute(parts[i])) {
      first = i;
      break;
    }
  }
  std::string all;
  if (!(first < parts.size() && is_absolute(parts[first]))) all = cwd;
  for (size_t i = first; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!all.empty()) all += '/';
    all += parts[i];
  }
  return joined(fold(all, true), true);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = without_trailing_slashes(path);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slashes before the last part are trimmed too, but never the root: "/a/b/" gives "/a", "/a"
  // gives "/", and "a//b" gives "a".
  path = without_trailing_slashes(path.substr(0, slash + 1));
  return std::string(path);
}

std::string basename(std::string_view path, std::string_view suffix) {
  if (path.empty()) return ".";
  path = without_trailing_slashes(path);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The suffix is cut only from a longer name: ("x.txt", ".txt") gives "x", but (".txt", ".txt")
  // stays ".txt".
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  if (path.empty()) return "";
  std::string name = basename(path);
  if (name == "/" || name == "." || name == "..") return "";
  size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden name, not an extension: ".bashrc" gives "", "a.b.c" gives
  // ".c", and "a." gives ".".
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot);
}

}  // namespace harvelo::fw::posix_path
