// Logging front end shared by the framework and the shell. Records carry a level, a target
// (the module path, e.g. "harvelo::app") and a message; where they go is decided by
// the sinks the log plugin installs at set-up. Before that, records are dropped, except for
// tests, which can capture them.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace harvelo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// A destination for records; called under the dispatcher's lock, one record at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Replaces the set of sinks and the maximum level that passes (records above it are dropped).
void install(std::vector<std::shared_ptr<Sink>> sinks, Level max_level);
void uninstall();
bool enabled(Level level);
// Warnings and errors that repeat one another exactly (level, target and message) are written
// at most kRepeatsWritten times per kRepeatWindow; the rest are counted, and the next record after
// the window ends is preceded by one record with the count:
// "<message> (repeated <n> more times within <s> s)". A flood from one source (a peer that keeps
// failing the same way) cannot push the rest of the log out.
inline constexpr int kRepeatsWritten = 5;
inline constexpr std::chrono::milliseconds kRepeatWindow{10'000};
void write(Level level, std::string_view target, std::string message);
// The window of repeated records (tests shorten it).
void set_repeat_window(std::chrono::milliseconds window);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// Collects every record (all levels) while alive; for tests. Installs itself as the only sink.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose message equals `message` exactly.
  size_t count(Level level, std::string_view message) const;
  bool contains(Level level, std::string_view message) const { return count(level, message) > 0; }

 private:
  struct Store;
  std::shared_ptr<Store> store_;
};

}  // namespace harvelo::log
