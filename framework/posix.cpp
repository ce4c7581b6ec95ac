/*
 * POSIX helpers for files and descriptors. UniqueFd closes what it owns, write_all loops until
 * every byte is out, and read_regular_file reads only a regular file within a size bound.
 * ensure_dir creates folders upward, and move_aside renames a damaged file to a free timestamped
 * name. write_atomically ties ensure_dir to FileReplacement, whose write() must come before
 * commit(): the bytes go to a temporary file in the target's folder, which is flushed and then
 * renamed over the target. Every failure becomes an Error carrying the system's text for its
 * errno.
 */
#include "framework/posix.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace harvelo::fw {
namespace {

namespace fs = std::filesystem;

// "20261216T143512Z"
std::string utc_stamp() {
  // gmtime_r gives UTC into a local tm, so concurrent callers share no buffer. The 16-character
  // stamp and its terminator fit in 32 bytes.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

fs::path folder_of(const fs::path& file) {
  // A bare name such as "state.json" has an empty parent, which becomes "." so that temporary
  // files and the folder flush use the current folder.
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Writes all of `data`, again after an interruption: 0, or the error number of the write that
// failed.
int write_fully(int fd, std::string_view data, std::uint64_t& written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is turned into EIO, so the loop cannot spin without progress.
    if (n <= 0) return n < 0 ? errno : EIO;
    // Counted before the next try, so a caller sees the bytes already written even when a later
    // write fails.
    written += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

void UniqueFd::reset(int fd) {
  // A failed close is ignored here; close() is the way to learn of it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // release() empties the holder before closing, so fd_ is -1 whether or not the close succeeds,
  // and the descriptor is never closed twice.
  return ::close(release()) == 0 ? 0 : errno;
}

Status write_all(int fd, std::string_view data, std::uint64_t& written) {
  if (int err = write_fully(fd, data, written); err != 0) return Error{errno_text(err)};
  return {};
}

Status write_all(int fd, std::string_view data) {
  std::uint64_t written = 0;
  return write_all(fd, data, written);
}

Status write_all(int fd, std::span<const std::uint8_t> data) {
  return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<fs::path> move_aside(const fs::path& file) {
  // For example, "state.json" becomes "state.json.corrupt-20261216T143512Z", then "…-2" through
  // "…-99" while names are taken.
  const std::string base = file.string() + ".corrupt-" + utc_stamp();
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string target = attempt == 1 ? base : fmt::format("{}-{}", base, attempt);
    struct stat st {};
    // lstat is used, so even a dangling symbolic link occupies a name.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(file.c_str(), target.c_str()) != 0) return Error{errno_text(errno)};
    return fs::path(target);
  }
  return Error{"no free name to move it to"};
}

Result<FileText> read_regular_file(const fs::path& file, std::size_t max_bytes) {
  // A final link fails with ELOOP and a FIFO cannot block the open; both are reported below as
  // Found values, not errors.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return FileText{};
    if (errno == ELOOP) return FileText{FileText::Found::SymbolicLink, {}};
    return Error{errno_text(errno)};
  }
  struct stat st {};
  // fstat runs on the opened descriptor, so it checks the very file opened, not whatever the path
  // names later.
  if (::fstat(fd.get(), &st) != 0) return Error{errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return FileText{FileText::Found::NotRegular, {}};
  // An oversized file is refused before any read: with max_bytes 1000 and 1200 bytes on disk, the
  // answer is TooLarge.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return FileText{FileText::Found::TooLarge, {}};
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{errno_text(errno)};
    if (n == 0) break;
    // The file may grow while it is read, so the bound is enforced again for each chunk.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return FileText{FileText::Found::TooLarge, {}};
    text.append(buf, static_cast<std::size_t>(n));
  }
  return FileText{FileText::Found::Text, std::move(text)};
}

Status ensure_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  // stat follows links, so a link to a folder is accepted; anything else at that name is an error.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{fmt::format("{} is not a directory", dir.string())};
  }
  // The test parent_path() != dir stops at the root, whose parent is itself. For "a/b/c" with none
  // existing, this creates a, then b, then c. A bare relative name has no parent and fails.
  if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = ensure_dir(dir.parent_path()); !parent) return parent;
    // EEXIST on the retry means something else created the folder meanwhile, which is accepted.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    err = errno;
  }
  return Error{fmt::format("cannot create {}: {}", dir.string(), errno_text(err))};
}

FileReplacement::FileReplacement(fs::path target, std::string_view temp_prefix)
    : target_(std::move(target)), temp_((folder_of(target_) / temp_prefix).string() + "XXXXXX") {
  // mkostemp rewrites the X's in place, so temp_ then holds the real name of the temporary file.
  fd_.reset(::mkostemp(temp_.data(), O_CLOEXEC));
  if (fd_.valid()) return;
  fail(Step::Create, errno);
  // Cleared so the destructor does not unlink the template name.
  temp_.clear();
}

FileReplacement::~FileReplacement() {
  fd_.reset();
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

// Closing here keeps later steps from using the descriptor. write() and commit() check failure_
// first, so only the first failure is recorded.
bool FileReplacement::fail(Step step, int err) {
  fd_.reset();
  failure_ = Failure{step, err};
  return false;
}

bool FileReplacement::write(std::string_view bytes) {
  if (failure_) return false;
  std::uint64_t written = 0;
  if (int err = write_fully(fd_.get(), bytes, written); err != 0) return fail(Step::Write, err);
  return true;
}

bool FileReplacement::commit(mode_t mode) {
  if (failure_) return false;
  // The mode and the data reach the disk before the rename makes them visible under the target's
  // name.
  if (::fchmod(fd_.get(), mode) != 0) return fail(Step::Chmod, errno);
  if (::fsync(fd_.get()) != 0) return fail(Step::Flush, errno);
  // A close can report an earlier write error, so it is checked before the rename.
  if (int err = fd_.close(); err != 0) return fail(Step::Close, err);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(Step::Rename, errno);
  // Set before the folder flush, so the destructor never unlinks the name that is now the target.
  committed_ = true;
  UniqueFd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new content is in place; a folder that cannot be flushed is not worth failing for.
  if (dir.valid()) (void)::fsync(dir.get());
  return true;
}

Status write_atomically(const fs::path& file, std::string_view bytes, mode_t mode) {
  if (auto made = ensure_dir(folder_of(file)); !made) return made;
  FileReplacement replacement(file, "." + file.filename().string() + ".tmp-");
  // commit runs only after a successful write. Either returning false leaves failure() set, so the
  // dereference below holds.
  if (replacement.write(bytes) && replacement.commit(mode)) return {};
  const auto failure = *replacement.failure();
  const char* step = "";
  switch (failure.step) {
    case FileReplacement::Step::Create: return Error{"cannot create a temporary file: " + errno_text(failure.err)};
    case FileReplacement::Step::Write: step = "write"; break;
    case FileReplacement::Step::Chmod: step = "chmod"; break;
    case FileReplacement::Step::Flush: step = "fsync"; break;
    case FileReplacement::Step::Close: step = "close"; break;
    case FileReplacement::Step::Rename: step = "rename"; break;
  }
  return Error{fmt::format("{} failed: {}", step, errno_text(failure.err))};
}

}  // namespace harvelo::fw
