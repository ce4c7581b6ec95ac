/*
 * Turns log records into single escaped lines with a UTC time stamp and writes them to standard
 * output and a size-capped log file, while raw records go to the web views through a callback.
 * RotatingFileSink keeps its descriptor, byte count and failure flag under its own mutex, and
 * deletes and reopens the file when a line would overflow it. make_log_sinks checks and creates
 * the directory before opening the file, then builds the three sinks. LogPlugin answers the pages'
 * "log" command and, at setup, fills a default directory and installs the sinks with an emitter
 * that holds only a weak app handle.
 */
#include "framework/plugins/log/log_plugin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>

#include "framework/app.hpp"
#include "framework/dirs.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "framework/posix.hpp"

namespace harvelo::fw::logplugin {
namespace {

// O_APPEND sends every write to the end, and O_NONBLOCK makes a FIFO with no reader fail with
// ENXIO at open.
int open_flags(bool truncate) {
  // Never waits on what is found there (a FIFO, a device) and never follows a final link.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  // Truncation is requested only when a fresh file is started.
  return truncate ? flags | O_TRUNC : flags;
}

// Retries only when a signal interrupts the open; any other failure returns -1 with errno set.
int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Declared ahead because open_append reports through it before its definition.
void report(const std::string& text);

// The log file opened for appending: only a regular file is used. Whatever else is in its place
// (a symbolic link, a FIFO, a folder, a device) is moved aside and a new file started there.
Result<UniqueFd> open_append(const std::filesystem::path& path, bool truncate) {
  UniqueFd fd(open_retrying(path, open_flags(truncate)));
  if (fd.valid()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return make_error(fmt::format("failed to read log file {}: {}", path.string(), errno_text(errno)));
    // Anything else that opened is closed here and then moved aside below.
    if (S_ISREG(st.st_mode)) return fd;
    fd.reset();
  } else if (errno != ELOOP && errno != ENXIO && errno != EISDIR && errno != ENODEV && errno != EWOULDBLOCK) {
    return make_error(fmt::format("failed to open log file {}: {}", path.string(), errno_text(errno)));
  }
  auto moved = move_aside(path);
  if (!moved) {
    return make_error(fmt::format("failed to open log file {}: not a regular file, and it could not be moved aside: {}",
                                  path.string(), moved.error().text));
  }
  report(fmt::format("log file {} was not a regular file; moved aside to {}", path.string(), moved.value().string()));
  // O_EXCL makes this open fail rather than reuse whatever appeared at the path after the move.
  fd.reset(open_retrying(path, open_flags(truncate) | O_EXCL));
  if (!fd.valid()) return make_error(fmt::format("failed to open log file {}: {}", path.string(), errno_text(errno)));
  return fd;
}

// The sinks run under the log dispatcher's lock, so they report their own trouble on standard
// error rather than through the log.
void report(const std::string& text) {
  // The prefix tells these lines apart from a sink's own output.
  std::string line = "harvelo log: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// Each byte is escaped on its own. For example, "a\nb" becomes "a\\nb", ESC becomes "\x1b", and
// with bracketed a target "x]y" becomes "x\x5dy". Other bytes of 0x80 and above are copied
// unchanged.
std::string one_line(std::string_view text, bool bracketed) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    // The line breaks of Unicode: U+0085 (C2 85), U+2028 (E2 80 A8), U+2029 (E2 80 A9).
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
      continue;
    }
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f || (bracketed && (c == '[' || c == ']'))) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

std::string cut_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  // Back to the start of a character: never leave half of one.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  const size_t cut = text.size() - end;
  text.resize(end);
  text += fmt::format(" [… {} bytes cut]", cut);
  return text;
}

std::string format_line(const log::Record& record, std::chrono::system_clock::time_point when) {
  // Floor rounds times before the epoch downward and drops the fraction of a second.
  auto secs = std::chrono::floor<std::chrono::seconds>(when).time_since_epoch().count();
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r gives UTC without a shared buffer. tm_year counts from 1900 and tm_mon from 0, hence
  // the +1900 and +1 below.
  gmtime_r(&t, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, log::level_name(record.level),
                     one_line(record.target, true), one_line(record.message, false));
}

nlohmann::json log_event_payload(const log::Record& record) {
  // The level is sent as its integer, the message unescaped, and the target not at all.
  return nlohmann::json{{"level", static_cast<int>(record.level)}, {"message", record.message}};
}

// ---- StdoutSink

StdoutSink::StdoutSink(std::FILE* out, WallClock clock) : out_(out), clock_(std::move(clock)) {}

void StdoutSink::write(const log::Record& record) {
  std::string line = format_line(record, clock_());
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushed per line so each record appears at once, even if the process ends abruptly.
  std::fflush(out_);
}

// ---- RotatingFileSink

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(std::filesystem::path path, std::uint64_t max_bytes,
                                                                 WallClock clock) {
  // false keeps what an earlier run wrote and appends to it.
  auto opened = open_append(path, false);
  if (!opened) return opened.error();
  UniqueFd fd = std::move(opened).value();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return make_error(fmt::format("failed to read the size of log file {}: {}", path.string(), errno_text(errno)));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // With the default 10,000,000 bytes, a file of exactly 10,000,000 bytes is started anew.
  if (size >= max_bytes) {
    // A full file left by an earlier run: start anew before the first line.
    fd.reset();
    // ENOENT is tolerated because the file may already be gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return make_error(fmt::format("failed to delete full log file {}: {}", path.string(), errno_text(errno)));
    }
    auto reopened = open_append(path, true);
    if (!reopened) return reopened.error();
    fd = std::move(reopened).value();
    size = 0;
  }
  // Built with new because the constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<RotatingFileSink>(
      new RotatingFileSink(std::move(path), max_bytes, std::move(clock), std::move(fd), size));
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::uint64_t max_bytes, WallClock clock, UniqueFd fd,
                                   std::uint64_t size)
    : path_(std::move(path)), max_bytes_(max_bytes), clock_(std::move(clock)), fd_(std::move(fd)), size_(size) {}

std::uint64_t RotatingFileSink::size() const {
  // Locked because write_line changes size_ from the logging threads.
  std::lock_guard lock(mutex_);
  return size_;
}

// Called only from write_line with mutex_ held. If anything fails after the reset, fd_ stays
// empty.
Status RotatingFileSink::reopen_empty() {
  fd_.reset();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return make_error(fmt::format("failed to delete log file {}: {}", path_.string(), errno_text(errno)));
  }
  auto opened = open_append(path_, true);
  if (!opened) return opened.error();
  fd_ = std::move(opened).value();
  size_ = 0;
  return {};
}

void RotatingFileSink::write(const log::Record& record) {
  write_line(format_line(record, clock_()));
}

void RotatingFileSink::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // No file only after a failed rotation: try again to start a new file.
  if (!fd_.valid() || (size_ > 0 && size_ + line.size() > max_bytes_)) {
    // With max 100 and size 90, a 20-byte line gives 110 > 100, so the file is rotated. A 150-byte
    // line to an empty file is written whole.
    if (auto status = reopen_empty(); !status) {
      // One report per run of failures keeps a broken file from flooding standard error.
      if (!reported_failure_) report(status.error().text);
      reported_failure_ = true;
      return;
    }
  }
  if (auto written = write_all(fd_.get(), line, size_); !written) {
    if (!reported_failure_)
      report(fmt::format("failed to write log file {}: {}", path_.string(), written.error().text));
    reported_failure_ = true;
  } else {
    // A successful write re-arms reporting for the next failure.
    reported_failure_ = false;
  }
}

// ---- WebviewSink

WebviewSink::WebviewSink(WebviewEmit emit) : emit_(std::move(emit)) {}

void WebviewSink::write(const log::Record& record) {
  // With no emitter, records are dropped without any attempt.
  if (!emit_) return;
  try {
    emit_(record);
  } catch (...) {  // NOLINT(bugprone-empty-catch): a failed emission must not break logging
  }
}

// ---- folders and set-up

std::filesystem::path app_data_dir(std::string_view identifier) {
  // If no base folder is found, the result is an empty path, which make_log_sinks rejects.
  auto dir = base_dir(BaseDir::AppData, identifier);
  return dir ? dir.value() : std::filesystem::path();
}

std::filesystem::path app_log_dir(std::string_view identifier) {
  auto dir = base_dir(BaseDir::AppLog, identifier);
  return dir ? dir.value() : std::filesystem::path();
}

Result<std::vector<std::shared_ptr<log::Sink>>> make_log_sinks(const LogSettings& settings, WebviewEmit webview_emit,
                                                               std::FILE* out, WallClock clock) {
  // A relative directory is rejected as well as an empty one.
  if (settings.directory.empty() || !settings.directory.is_absolute()) {
    return make_error(fmt::format("invalid log directory \"{}\": no absolute per-user folder was found",
                                  settings.directory.string()));
  }
  std::error_code ec;
  // The error_code form does not throw, and a directory that already exists is not an error.
  std::filesystem::create_directories(settings.directory, ec);
  if (ec) {
    return make_error(fmt::format("failed to create log directory {}: {}", settings.directory.string(), ec.message()));
  }
  // The file is opened only once its directory exists.
  auto file = RotatingFileSink::open(settings.file_path(), settings.max_bytes, clock);
  if (!file) return file.error();
  return std::vector<std::shared_ptr<log::Sink>>{std::make_shared<StdoutSink>(out, clock), std::move(file).value(),
                                                 std::make_shared<WebviewSink>(std::move(webview_emit))};
}

Status install_log_targets(const LogSettings& settings, WebviewEmit webview_emit) {
  auto sinks = make_log_sinks(settings, std::move(webview_emit));
  if (!sinks) return sinks.error();
  // Installed only after all three sinks were built, so a failure never leaves a partial set.
  log::install(std::move(sinks).value(), settings.level);
  return {};
}

}  // namespace harvelo::fw::logplugin

namespace harvelo::fw {
namespace {

// A page's own log record: {message, level?: 1 error .. 5 trace, location?}.
Result<Json> page_record(const Call& call) {
  auto message = call.args.string("message");
  if (!message) return message.error();
  // Only 1 to 5 is accepted, and an absent level defaults to 3 below.
  auto level = call.args.optional_integer("level", 1, 5, "a log level from 1 to 5");
  if (!level) return level.error();
  auto location = call.args.optional_string("location");
  if (!location) return location.error();
  std::string target = "webview";
  // A location of "app.js:10" gives the target "webview:app.js:10". Brackets in it are escaped
  // later by format_line.
  if (location.value()) target += ":" + logplugin::cut_text(*location.value(), logplugin::kMaxPageLocationBytes);
  log::write(static_cast<log::Level>(level.value().value_or(3)), target,
             logplugin::cut_text(std::move(message).value(), logplugin::kMaxPageMessageBytes));
  return Json(nullptr);
}

class LogPlugin final : public TablePlugin {
 public:
  explicit LogPlugin(logplugin::LogSettings settings)
      : TablePlugin("log", {{"log", page_record}}), settings_(std::move(settings)) {}

  Status setup(const AppHandle& app) override {
    // Only an empty directory is replaced, so a directory given in settings wins.
    if (settings_.directory.empty()) settings_.directory = logplugin::app_log_dir(app.context().identifier);
    // The emitter must not log: a failed delivery is dropped.
    return logplugin::install_log_targets(settings_, [weak = app.downgrade()](const log::Record& record) {
      if (auto live = weak.lock()) live.emit_detached("log://log", logplugin::log_event_payload(record));
    });
  }

 private:
  logplugin::LogSettings settings_;
};

}  // namespace

std::unique_ptr<Plugin> log_plugin(logplugin::LogSettings settings) {
  return std::make_unique<LogPlugin>(std::move(settings));
}

}  // namespace harvelo::fw
