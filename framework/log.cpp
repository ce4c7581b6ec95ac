#include "framework/log.hpp"

#include <algorithm>
#include <atomic>

namespace harvelo::log {
namespace {

struct Dispatcher {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::atomic<int> max_level{0};  // 0: nothing passes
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
  return static_cast<int>(level) <= dispatcher().max_level.load();
}

void write(Level level, std::string_view target, std::string message) {
  auto& d = dispatcher();
  if (!enabled(level)) return;
  Record record{level, std::string(target), std::move(message)};
  std::lock_guard lock(d.mutex);
  for (auto& sink : d.sinks) sink->write(record);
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
