// The log plugin: the sinks behind harvelo::log (standard output, the rotating log file and the
// web views) and their set-up. A line is "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", the
// time in UTC.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "framework/log.hpp"
#include "framework/plugin.hpp"
#include "framework/posix.hpp"
#include "framework/result.hpp"

namespace harvelo::fw::logplugin {

// Wall-clock source for the time stamps; tests pass a fixed one.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Called with every record that passes the level; the shell sends it to every web view as the
// event "log://log" with log_event_payload(record).
//
// It runs under the log dispatcher's lock (a plain, non-recursive mutex), so it must never log,
// not even a failed emission: a record logged from inside it would deadlock. Failures are to be
// dropped silently. It must also not block for long: every thread that logs waits on it.
using WebviewEmit = std::function<void(const log::Record&)>;

inline constexpr std::uint64_t kDefaultMaxFileBytes = 10'000'000;  // decimal, not 10 MiB

// Every record is one line: line feeds, carriage returns and the other control characters of
// the message and the target are written escaped ("\n", "\r", "\t", "\x1b"), as are the line
// breaks of Unicode (U+0085, U+2028, U+2029 as "\u0085", "\u2028", "\u2029"); so are brackets
// in the target, which could otherwise close its field early.
std::string format_line(const log::Record& record, std::chrono::system_clock::time_point when);
std::string one_line(std::string_view text, bool bracketed);

// A page's record ("plugin:log|log") is cut at the entrance to this many bytes of message (and
// kMaxPageLocationBytes of location), far below the file's size, so that no page record can make
// the file start again without what it held. Escaping makes a line at most four times longer.
inline constexpr std::size_t kMaxPageMessageBytes = 64 * 1024;
inline constexpr std::size_t kMaxPageLocationBytes = 1024;

// `text` cut to at most `max` bytes (at a character boundary) followed by
// " [… <n> bytes cut]", or unchanged when it fits.
std::string cut_text(std::string text, std::size_t max);

// {"level": 1 error .. 5 trace, "message": "<message>"}
nlohmann::json log_event_payload(const log::Record& record);

// Writes each formatted line to a stdio stream (standard output by default), flushed per line.
class StdoutSink final : public log::Sink {
 public:
  explicit StdoutSink(std::FILE* out = stdout, WallClock clock = std::chrono::system_clock::now);
  void write(const log::Record& record) override;

 private:
  std::FILE* out_;
  WallClock clock_;
};

// One generation of at most max_bytes. At open, a file that already holds max_bytes or more is
// deleted and started anew; before each line, when the file is not empty and the line would make
// it larger than max_bytes, the file is deleted and a new one receives the line. A line longer
// than max_bytes written to an empty file is written whole.
class RotatingFileSink final : public log::Sink {
 public:
  static Result<std::shared_ptr<RotatingFileSink>> open(std::filesystem::path path,
                                                        std::uint64_t max_bytes = kDefaultMaxFileBytes,
                                                        WallClock clock = std::chrono::system_clock::now);

  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  void write(const log::Record& record) override;
  // Writes one already formatted line, rotating first when needed.
  void write_line(std::string_view line);

  const std::filesystem::path& path() const { return path_; }
  // Bytes in the current file as this sink counts them.
  std::uint64_t size() const;

 private:
  RotatingFileSink(std::filesystem::path path, std::uint64_t max_bytes, WallClock clock, UniqueFd fd,
                   std::uint64_t size);
  Status reopen_empty();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  WallClock clock_;
  mutable std::mutex mutex_;
  UniqueFd fd_;
  std::uint64_t size_;
  bool reported_failure_ = false;
};

// Hands every record to the web views through `emit` (see WebviewEmit for its rules). Exceptions
// thrown by `emit` are swallowed so that logging never fails.
class WebviewSink final : public log::Sink {
 public:
  explicit WebviewSink(WebviewEmit emit);
  void write(const log::Record& record) override;

 private:
  WebviewEmit emit_;
};

// The per-user local data folder of the application: $XDG_DATA_HOME (when set and absolute,
// otherwise ~/.local/share) followed by the identifier. The identifier is the compiled-in
// application identifier, never outside input. Empty when no home folder can be found.
std::filesystem::path app_data_dir(std::string_view identifier);
// app_data_dir(identifier) / "logs"; empty when app_data_dir is.
std::filesystem::path app_log_dir(std::string_view identifier);

struct LogSettings {
  std::filesystem::path directory;
  std::string file_name = "harvelo";
  std::string extension = "log";
  std::uint64_t max_bytes = kDefaultMaxFileBytes;
  log::Level level = log::Level::Info;

  std::filesystem::path file_path() const { return directory / (file_name + "." + extension); }
};

// Creates the directory, opens the log file and returns the sinks in their order: standard output
// (`out`), the file, the web views. Nothing is installed.
Result<std::vector<std::shared_ptr<log::Sink>>> make_log_sinks(const LogSettings& settings, WebviewEmit webview_emit,
                                                               std::FILE* out = stdout,
                                                               WallClock clock = std::chrono::system_clock::now);

// make_log_sinks with standard output, then log::install of the three sinks at settings.level.
// An error (the directory cannot be created, the file cannot be opened) fails the plugin set-up.
Status install_log_targets(const LogSettings& settings, WebviewEmit webview_emit);

}  // namespace harvelo::fw::logplugin

namespace harvelo::fw {

// Installs the log targets (standard output, the log file, the web views as "log://log") and
// answers the pages' own records ("plugin:log|log").
std::unique_ptr<Plugin> log_plugin(logplugin::LogSettings settings);

}  // namespace harvelo::fw
