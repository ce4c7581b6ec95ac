/*
 * Provides the file steps behind durable writes: creating folders, moving a damaged file aside,
 * and replacing a file through a temporary sibling. write_atomically calls ensure_dir for the
 * target's folder, then writes and fsyncs a mkostemp file there, renames it over the target and
 * fsyncs the folder. Failures come back as Error values carrying strerror text. Once the temporary
 * file exists, any failure closes it and unlinks it.
 */
#include "framework/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::strerror(err);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A write interrupted by a signal is retried; a short write loops on the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno_text(errno)};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "20261216T143512Z"
std::string utc_stamp() {
  // The stamp has whole seconds only, so two calls within one second give the same base;
  // move_aside then adds a number.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

}  // namespace

Result<fs::path> move_aside(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + utc_stamp();
  // Tries the base name, then "<base>-2" up to "<base>-99", which is 99 names in all. lstat counts
  // even a dangling symbolic link as taken.
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string target = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), target.c_str()) != 0) return Error{errno_text(errno)};
    return fs::path(target);
  }
  return Error{"no free name to move it to"};
}

Status ensure_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // errno is saved at once, because the stat below may overwrite it.
  int err = errno;
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{fmt::format("{} is not a directory", dir.string())};
  }
  // Missing parents are created first, recursively. The parent_path != dir test stops the
  // recursion at the root. Accepting EEXIST on the retry covers another process creating the
  // folder in between.
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = ensure_dir(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    err = errno;
  }
  return Error{fmt::format("cannot create {}: {}", dir.string(), errno_text(err))};
}

Status write_atomically(const fs::path& file, std::string_view text) {
  const fs::path dir = file.parent_path();
  if (auto made = ensure_dir(dir); !made) return made;
  std::string temp = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp fills in the XXXXXX of temp in place. The leading dot hides the file, and keeping it
  // in the target's folder keeps the rename within one file system.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("cannot create a temporary file: {}", errno_text(errno))};
  // fail closes the descriptor only while it is still open; fd is set to -1 right after the
  // explicit close so that a failing close is not followed by a second one.
  auto fail = [&](std::string what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Error{std::move(what)};
  };
  if (auto written = write_all(fd, text); !written) return fail("write failed: " + written.error().text);
  // Flushing before the rename ensures the name never points at content that is not yet on disk.
  if (::fsync(fd) != 0) return fail("fsync failed: " + errno_text(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close failed: " + errno_text(errno));
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail("rename failed: " + errno_text(errno));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The new content is in place; a folder that cannot be flushed is not worth failing for.
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace harvelo::fw
