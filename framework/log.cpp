/*
 * Routes log records from write to the installed sinks through one process-wide Dispatcher guarded
 * by a mutex. install and uninstall replace the sinks and the level threshold. enabled reads the
 * threshold without the lock, so a disabled record costs no formatting. Under the lock, admit
 * first writes out repeat counts whose window has ended, then decides whether a warning or error
 * is a repeat to suppress. Capture installs a storing sink for tests and uninstalls it on
 * destruction.
 */
#include "framework/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace harvelo::log {
namespace {

// At most this many distinct warnings and errors are tracked; a new one beyond it evicts the
// oldest, writing its pending count first.
constexpr size_t kRepeatsTracked = 64;

struct Repeat {
  Level level;
  std::string target;
  std::string message;
  std::chrono::steady_clock::time_point window_start;
  // seen includes the first record of the run; suppressed counts only those past kRepeatsWritten.
  int seen = 0;
  uint64_t suppressed = 0;
};

struct Dispatcher {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<int> max_level{0};  // 0: nothing passes
  std::vector<Repeat> repeats;    // recent warnings and errors, oldest first
  std::chrono::milliseconds repeat_window = kRepeatWindow;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // never destroyed: records may arrive during exit
  return *d;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void install(std::vector<std::shared_ptr<Sink>> sinks, Level max_level) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  // Clearing discards pending repeat counts rather than writing them to the new sinks.
  d.repeats.clear();
  d.sinks = std::move(sinks);
  d.max_level = static_cast<int>(max_level);
}

void uninstall() {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.sinks.clear();
  d.max_level = 0;
}

bool enabled(Level level) {
  // Lower numbers are more severe; with max_level Info (3), Error, Warn and Info pass and Debug
  // and Trace do not.
  return static_cast<int>(level) <= dispatcher().max_level.load();
}

namespace {

void to_sinks(Dispatcher& d, const Record& record) {
  for (auto& sink : d.sinks) sink->write(record);
}

void write_count(Dispatcher& d, const Repeat& r) {
  if (r.suppressed == 0) return;
  // Example: with the default 10000 ms window the suffix reads "within 10 s".
  to_sinks(d, Record{r.level, r.target,
                     fmt::format("{} (repeated {} more times within {:g} s)", r.message, r.suppressed,
                                 static_cast<double>(d.repeat_window.count()) / 1000.0)});
}

// False when the record is one repeat too many and is only counted.
bool admit(Dispatcher& d, const Record& record) {
  const auto now = std::chrono::steady_clock::now();
  // Windows that ended: their counts go out first.
  for (auto it = d.repeats.begin(); it != d.repeats.end();) {
    // A window runs from the first record of a run, not the latest, so a steady flood is reported
    // once per window.
    if (now - it->window_start < d.repeat_window) {
      ++it;
      continue;
    }
    write_count(d, *it);
    it = d.repeats.erase(it);
  }
  // Only warnings and errors are tracked, but the flush above runs for every level, so any record
  // can bring out an ended window's count.
  if (record.level != Level::Warn && record.level != Level::Error) return true;
  for (auto& r : d.repeats) {
    if (r.level != record.level || r.target != record.target || r.message != record.message) continue;
    // Example: with kRepeatsWritten 5, the first five identical records are written and each one
    // after only raises suppressed.
    if (++r.seen <= kRepeatsWritten) return true;
    ++r.suppressed;
    return false;
  }
  if (d.repeats.size() >= kRepeatsTracked) {
    write_count(d, d.repeats.front());
    d.repeats.erase(d.repeats.begin());
  }
  d.repeats.push_back(Repeat{record.level, record.target, record.message, now, 1, 0});
  return true;
}

}  // namespace

void write(Level level, std::string_view target, std::string message) {
  auto& d = dispatcher();
  // The threshold is checked before taking the lock and copying the target.
  if (!enabled(level)) return;
  Record record{level, std::string(target), std::move(message)};
  std::lock_guard lock(d.mutex);
  if (admit(d, record)) to_sinks(d, record);
}

void set_repeat_window(std::chrono::milliseconds window) {
  auto& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.repeat_window = window;
}

struct Capture::Store final : Sink {
  mutable std::mutex mutex;
  std::vector<Record> records;
  void write(const Record& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
};

Capture::Capture() : store_(std::make_shared<Store>()) {
  // Installing replaces whatever sinks were set, and the destructor leaves none rather than
  // restoring the earlier ones.
  install({store_}, Level::Trace);
}
Capture::~Capture() {
  uninstall();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(store_->mutex);
  return store_->records;
}

size_t Capture::count(Level level, std::string_view message) const {
  std::lock_guard lock(store_->mutex);
  return static_cast<size_t>(std::count_if(store_->records.begin(), store_->records.end(),
                                           [&](const Record& r) { return r.level == level && r.message == message; }));
}

}  // namespace harvelo::log
