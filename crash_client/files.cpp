/*
 * Creates, writes and reads the client's private files through descriptors opened with O_NOFOLLOW
 * and checked with fstat, so each mode check and change applies to the object that was actually
 * opened.
 */
#include "crash_client/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "framework/posix.hpp"

namespace harvelo::crash {

using fw::UniqueFd;

bool ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  // ENOENT means a parent is missing. The parents are then made with default modes, and only the
  // last folder is retried at 0700. EEXIST at either try falls through to the check on the opened
  // folder.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
      std::error_code ec;
      std::filesystem::create_directories(dir.parent_path(), ec);
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  // O_DIRECTORY with O_NOFOLLOW makes a symbolic link or a non-folder in the final place fail to
  // open, instead of being narrowed.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder an earlier version made readable by everybody is narrowed; one of another user is
  // left as it is.
  return st.st_uid != ::geteuid() || (st.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

bool write_private_file(const std::filesystem::path& file, std::string_view text) {
  // O_NONBLOCK keeps a FIFO at this name from blocking the open. There is no O_TRUNC, so
  // truncation waits until fstat shows a regular file. The mode argument applies only on creation,
  // so fchmod narrows an existing file.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool ok = ::ftruncate(fd.get(), 0) == 0 && ::fchmod(fd.get(), 0600) == 0 && fw::write_all(fd.get(), text).ok();
  if (fd.close() != 0) ok = false;
  // Removal is by name, so a failed write leaves no partial file behind.
  if (!ok) ::unlink(file.c_str());
  return ok;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
  auto read = fw::read_regular_file(file, max_bytes);
  if (!read || read.value().found != fw::FileText::Found::Text) return std::nullopt;
  return std::move(read.value().text);
}

}  // namespace harvelo::crash
