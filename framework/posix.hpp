// The POSIX pieces the framework and the crash client share: an owned file descriptor, the
// system's text for an error number, complete writes, and replacing a file so that a crash
// leaves either its old or its new content.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "framework/result.hpp"

namespace harvelo::fw {

// The system's text for `err` (an errno value), e.g. "Permission denied".
std::string errno_text(int err);

// The one owner of a file descriptor: closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (ignoring the outcome) and holds `fd`.
  void reset(int fd = -1);
  // Closes the one held: 0, or the error number of a close that failed (the data written may
  // not have reached the file).
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, again after an interruption; the error carries the system's text.
// `written` counts what was written, also when it fails part way.
Status write_all(int fd, std::string_view data, std::uint64_t& written);
Status write_all(int fd, std::string_view data);
Status write_all(int fd, std::span<const std::uint8_t> data);

// What reading a file found: its text, or why there is none to read.
struct FileText {
  enum class Found { Text, Nothing, SymbolicLink, NotRegular, TooLarge };
  Found found = Found::Nothing;
  std::string text;  // with Found::Text
};
// Reads `file` without ever waiting on it: a final symbolic link is not followed, a FIFO or
// device does not block the opening, and only a regular file of at most `max_bytes` (also
// while it is read) is read. An error when the system refuses to open or read it.
Result<FileText> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// Creates `dir` and its missing parents with mode 0700.
Status ensure_dir(const std::filesystem::path& dir);

// Moves a damaged file (or whatever else is found in its place) out of the way as
// "<name>.corrupt-<UTC time>", a number added when that name is taken; answers where it went.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file);

// The new content of `target` while it is written: a temporary file in the target's folder,
// named `temp_prefix` and six random characters, renamed over the target by commit(). The
// temporary file is removed when it goes without having replaced the target. After a failure
// every call answers false and failure() tells which step failed and the system's error.
class FileReplacement {
 public:
  enum class Step { Create, Write, Chmod, Flush, Close, Rename };
  struct Failure {
    Step step;
    int err;  // errno
  };

  FileReplacement(std::filesystem::path target, std::string_view temp_prefix);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  const std::optional<Failure>& failure() const { return failure_; }
  bool write(std::string_view bytes);
  // Gives the file `mode`, flushes it to the disk and renames it over the target in one step;
  // then flushes the folder so that the rename itself is durable.
  bool commit(mode_t mode);

 private:
  bool fail(Step step, int err);

  std::filesystem::path target_;
  std::string temp_;
  UniqueFd fd_;
  std::optional<Failure> failure_;
  bool committed_ = false;
};

// Replaces `file` with `bytes` and gives it `mode` (a FileReplacement named "." + its name +
// ".tmp-", the folder and its parents created when missing). Errors carry the system's text.
Status write_atomically(const std::filesystem::path& file, std::string_view bytes, mode_t mode);

}  // namespace harvelo::fw
