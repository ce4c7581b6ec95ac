/*
 * An in-process backend for tests, in which windows and trays are plain records that tests can
 * inspect and drive. Work posted to it sits on a queue that run or pump drains. RecordOps and
 * RecordedTray share those records with the backend, so a test sees every change made through the
 * ops and can fire tray callbacks by id. Faults queued with fail_next are taken one at a time by
 * the label and operation they name, which lets a test make the next matching call fail. Emitted
 * events, listeners and process starts are only stored, for tests to read back.
 */
#include "framework/backends/test/test_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace harvelo::fw::test {
namespace {

// Applies each window operation to the shared WindowRecord instead of a real window, and logs each
// operation that takes effect by its name.
class RecordOps final : public WindowOps {
 public:
  RecordOps(TestBackend* backend, std::shared_ptr<WindowRecord> record)
      : backend_(backend), record_(std::move(record)) {}

  Status show() override {
    return op("show", [&] { record_->visible = true; });
  }
  Status hide() override {
    return op("hide", [&] {
      // Hiding also clears the focus flag, so a hidden record never reads as focused.
      record_->visible = false;
      record_->focused = false;
    });
  }
  Status unminimize() override {
    return op("unminimize", [&] { record_->minimized = false; });
  }
  Status minimize() override {
    return op("minimize", [&] { record_->minimized = true; });
  }
  Status set_focus() override {
    return op("set_focus", [&] { record_->focused = true; });
  }
  Status set_always_on_top(bool on) override {
    return op("set_always_on_top", [&] { record_->always_on_top = on; });
  }
  Status set_skip_taskbar(bool skip) override {
    return op("set_skip_taskbar", [&] { record_->skip_taskbar = skip; });
  }
  Status set_position(LogicalPoint p) override {
    return op("set_position", [&] { record_->position = p; });
  }
  Status set_size(LogicalSize s) override {
    return op("set_size", [&] { record_->size = s; });
  }
  Status request_user_attention(bool urgent) override {
    return op("request_user_attention", [&] { record_->attention = urgent; });
  }
  Status start_dragging() override {
    // Changes nothing, but still passes the closed check and the fault queue, and is logged.
    return op("start_dragging", [] {});
  }
  Status close() override {
    return op("close", [&] { record_->closed = true; });
  }
  Status toggle_maximize() override {
    return op("toggle_maximize", [&] {
      // Flips only when the window was configured both resizable and maximizable; otherwise it
      // still succeeds and is logged without any change.
      if (record_->config.resizable && record_->config.maximizable) record_->maximized = !record_->maximized;
    });
  }
  Status webview_show() override {
    return op("webview_show", [&] { record_->webview_visible = true; });
  }
  Status webview_hide() override {
    return op("webview_hide", [&] { record_->webview_visible = false; });
  }
  Status toggle_devtools() override {
    return op("toggle_devtools", [&] { record_->devtools_open = !record_->devtools_open; });
  }

  Result<bool> is_visible() override { return query("is_visible", record_->visible); }
  Result<bool> is_focused() override { return query("is_focused", record_->focused); }
  Result<bool> is_minimized() override { return query("is_minimized", record_->minimized); }
  Result<bool> is_maximized() override { return query("is_maximized", record_->maximized); }
  // The record has no fullscreen or disabled state, so these two queries answer constants.
  Result<bool> is_fullscreen() override { return query("is_fullscreen", false); }
  Result<bool> is_decorated() override { return query("is_decorated", record_->config.decorations); }
  Result<bool> is_resizable() override { return query("is_resizable", record_->config.resizable); }
  Result<bool> is_maximizable() override { return query("is_maximizable", record_->config.maximizable); }
  Result<bool> is_minimizable() override { return query("is_minimizable", record_->config.minimizable); }
  Result<bool> is_closable() override { return query("is_closable", record_->config.closable); }
  Result<bool> is_enabled() override { return query("is_enabled", true); }
  Result<bool> is_always_on_top() override { return query("is_always_on_top", record_->always_on_top); }
  Result<std::string> title() override { return query("title", record_->config.title); }
  Result<std::optional<Theme>> theme() override { return query("theme", backend_->theme()); }

  // The record keeps logical pixels; the queries answer physical ones.
  Result<PhysicalPosition> outer_position() override { return query("outer_position", physical(record_->position)); }
  // Inner and outer geometry are the same here because the record has no frame.
  Result<PhysicalPosition> inner_position() override { return query("inner_position", physical(record_->position)); }
  Result<PhysicalSize> outer_size() override { return query("outer_size", physical(record_->size)); }
  Result<PhysicalSize> inner_size() override { return query("inner_size", physical(record_->size)); }
  // The scale comes from the primary monitor, so set_primary_monitor rescales every window's
  // answers.
  Result<double> scale_factor() override { return query("scale_factor", scale()); }

  Result<std::optional<Monitor>> primary_monitor() override {
    return query("primary_monitor", backend_->primary_monitor());
  }
  Result<std::optional<Monitor>> current_monitor() override {
    // Takes the window's centre in logical pixels and then scales it: position (100, 50) and size
    // (800, 600) at scale 2 give (1000, 700). The first monitor containing that point answers,
    // otherwise the primary monitor does.
    auto centre = physical(
        LogicalPoint{record_->position.x + record_->size.width / 2, record_->position.y + record_->size.height / 2});
    for (const auto& m : backend_->monitors())
      if (m.contains(centre.x, centre.y)) return query("current_monitor", std::optional<Monitor>(m));
    return query("current_monitor", backend_->primary_monitor());
  }
  Result<std::vector<Monitor>> available_monitors() override {
    return query("available_monitors", backend_->monitors());
  }
  Result<PhysicalPosition> cursor_position() override { return query("cursor_position", backend_->cursor()); }

  Result<PhysicalPosition> webview_position() override {
    // The web view is taken to fill the record's whole window.
    return query("webview_position", physical(record_->position));
  }
  Result<PhysicalSize> webview_size() override { return query("webview_size", physical(record_->size)); }

 private:
  // The primary monitor's scale, or 1.0 when no primary monitor is set.
  double scale() const {
    auto m = backend_->primary_monitor();
    return m ? m->scale_factor : 1.0;
  }
  PhysicalPosition physical(LogicalPoint p) const {
    // Rounds after scaling: 10.3 at scale 1.5 is 15.45, which gives 15.
    return {static_cast<int32_t>(std::lround(p.x * scale())), static_cast<int32_t>(std::lround(p.y * scale()))};
  }
  PhysicalSize physical(LogicalSize s) const {
    // Negative sizes become zero before rounding, which keeps the unsigned cast in range.
    return {static_cast<uint32_t>(std::lround(std::max(0.0, s.width * scale()))),
            static_cast<uint32_t>(std::lround(std::max(0.0, s.height * scale())))};
  }

  template <class F>
  Status op(const std::string& name, F&& apply) {
    // A closed window refuses every operation before any fault is taken, so a queued fault waits
    // for a later call.
    if (record_->closed) return Error{"window is closed"};
    // A queued fault is consumed and returned in place of the operation; the record is left
    // unchanged and the name is not logged.
    if (auto fault = backend_->take_fault(record_->config.label, name)) return *fault;
    apply();
    record_->operations.push_back(name);
    return {};
  }
  template <class T>
  Result<T> query(const std::string& name, T value) {
    if (auto fault = backend_->take_fault(record_->config.label, name)) return *fault;
    return value;
  }

  TestBackend* backend_;
  std::shared_ptr<WindowRecord> record_;
};

}  // namespace

// The constructing thread counts as the loop thread until run takes over.
TestBackend::TestBackend() : loop_thread_(std::this_thread::get_id()) {}

void TestBackend::attach(BackendHost* host, const Context* context) {
  host_ = host;
  context_ = context;
}

Status TestBackend::start() {
  return host_->on_loop_ready();
}

int TestBackend::run() {
  loop_thread_ = std::this_thread::get_id();
  // A failing on_loop_ready ends run at once with code 101, before any queued work runs.
  if (auto status = host_->on_loop_ready(); !status) return 101;
  while (true) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      // Wakes only for work or an exit code; with an exit code set, work still queued runs first,
      // so quit does not drop functions posted before it.
      cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      if (exit_code_ && queue_.empty()) break;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the function may itself post or quit.
    fn();
  }
  std::lock_guard lock(mutex_);
  // From here on post refuses new work, and anything queued after the loop ended is discarded.
  stopped_ = true;
  queue_.clear();
  return *exit_code_;
}

bool TestBackend::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // Returns false once run has stopped, telling the caller the function will never run.
    if (stopped_) return false;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
  return true;
}

bool TestBackend::is_loop_thread() const {
  return std::this_thread::get_id() == loop_thread_;
}

void TestBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // Only sets the code; run leaves its loop after the queue is drained.
    exit_code_ = code;
  }
  cv_.notify_all();
}

Result<std::shared_ptr<WindowOps>> TestBackend::create_window(const WindowConfig& config) {
  // A fault queued for (label, "create") fails creation before any record exists.
  if (auto fault = take_fault(config.label, "create")) return *fault;
  auto record = std::make_shared<WindowRecord>();
  record->config = config;
  record->visible = config.visible;
  record->always_on_top = config.always_on_top;
  record->skip_taskbar = config.skip_taskbar;
  // An unset x or y defaults to 0.
  record->position = {config.x.value_or(0), config.y.value_or(0)};
  record->size = {config.width, config.height};
  // A second window with the same label replaces the first in the map, while the earlier ops
  // object keeps its own record.
  windows_[config.label] = record;
  ++windows_created_;
  return std::shared_ptr<WindowOps>(std::make_shared<RecordOps>(this, record));
}

Status TestBackend::emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
  // A broadcast, which has no label, takes faults queued under "*".
  if (auto fault = take_fault(label.value_or("*"), "emit")) return *fault;
  events_.push_back({label, event, payload, payload.dump()});
  return {};
}

Status TestBackend::emit_ordered(const std::optional<std::string>& label, const std::string& event,
                                 const OrderedJson& payload) {
  if (auto fault = take_fault(label.value_or("*"), "emit")) return *fault;
  // The text is serialised from the ordered payload, so its key order survives in the stored
  // string.
  events_.push_back({label, event, Json(payload), payload.dump()});
  return {};
}

Result<uint64_t> TestBackend::listen(const std::string& label, const std::string& event, uint64_t handler) {
  // One counter serves every label and event pair, so no two listeners share an id.
  uint64_t id = next_event_id_++;
  listeners_[{label, event}][id] = handler;
  return id;
}

Status TestBackend::unlisten(const std::string& label, const std::string& event, uint64_t event_id) {
  // Removing an unknown id or pair is not an error.
  if (auto it = listeners_.find({label, event}); it != listeners_.end()) it->second.erase(event_id);
  return {};
}

Status TestBackend::unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) {
  if (auto it = listeners_.find({label, event}); it != listeners_.end())
    std::erase_if(it->second, [handler](const auto& entry) { return entry.second == handler; });
  return {};
}

void TestBackend::replace_page(const std::string& label) {
  // A new page forgets all listeners of the label, across every event.
  std::erase_if(listeners_, [&label](const auto& entry) { return entry.first.first == label; });
}

std::map<uint64_t, uint64_t> TestBackend::listeners(const std::string& label, const std::string& event) const {
  auto it = listeners_.find({label, event});
  return it == listeners_.end() ? std::map<uint64_t, uint64_t>{} : it->second;
}

namespace {

class RecordedTray final : public TrayOps {
 public:
  explicit RecordedTray(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}
  // Marks the record dead, so choose_tray_item and tray_icon_event stop reaching its callbacks.
  ~RecordedTray() override { record_->alive = false; }

 private:
  std::shared_ptr<TrayRecord> record_;
};

}  // namespace

Result<std::shared_ptr<TrayOps>> TestBackend::create_tray(const TrayDescription& description, TrayCallbacks callbacks) {
  if (auto fault = take_fault(description.id, "create_tray")) return *fault;
  auto record = std::make_shared<TrayRecord>(TrayRecord{description, std::move(callbacks), true});
  // Replaces any earlier record that has the same id.
  trays_[description.id] = record;
  return std::shared_ptr<TrayOps>(std::make_shared<RecordedTray>(record));
}

TrayRecord* TestBackend::tray(const std::string& id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second.get();
}

void TestBackend::choose_tray_item(const std::string& id, const std::string& item) {
  // Fires only for a known tray that is still alive and has the callback set; otherwise the call
  // is silently ignored.
  if (auto* record = tray(id); record && record->alive && record->callbacks.menu) record->callbacks.menu(item);
}

void TestBackend::tray_icon_event(const std::string& id, TrayIconEvent event) {
  // The id comes from the argument and overrides any id the caller set on the event.
  event.id = id;
  if (auto* record = tray(id); record && record->alive && record->callbacks.icon) record->callbacks.icon(event);
}

// Runs queued functions on the calling thread until the queue is empty, including any they post,
// and returns how many ran; unlike run, it ignores the exit code.
size_t TestBackend::pump() {
  size_t ran = 0;
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

bool TestBackend::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (pump() == 0) {
      // The deadline is checked only when a pump found nothing to run; after it passes, the
      // condition gets one last look and decides the answer.
      if (std::chrono::steady_clock::now() > deadline) return done();
      std::unique_lock lock(mutex_);
      // Waits at most 1 ms, waking early when work is posted from another thread.
      cv_.wait_for(lock, std::chrono::milliseconds(1), [&] { return !queue_.empty(); });
    }
  }
  return true;
}

std::shared_ptr<std::optional<InvokeAnswer>> TestBackend::invoke_async(const std::string& label,
                                                                       const std::string& command, Json args,
                                                                       bool local_origin) {
  return invoke_async(InvokeRequest{command, std::move(args), label, local_origin});
}

std::shared_ptr<std::optional<InvokeAnswer>> TestBackend::invoke_async(InvokeRequest request) {
  // The slot stays empty until an answer arrives; callers poll it, as invoke does through
  // pump_until.
  auto slot = std::make_shared<std::optional<InvokeAnswer>>();
  // Answers from worker threads are handed to the loop so the slot is only touched here.
  host_->on_invoke(std::move(request), Responder([this, slot](InvokeAnswer answer) {
                     if (is_loop_thread()) {
                       *slot = std::move(answer);
                     } else {
                       post([slot, answer = std::move(answer)]() mutable { *slot = std::move(answer); });
                     }
                   }));
  return slot;
}

InvokeAnswer TestBackend::invoke(const std::string& label, const std::string& command, Json args, bool local_origin) {
  auto slot = invoke_async(label, command, std::move(args), local_origin);
  // If no answer arrives before pump_until's timeout, the failure "test: no answer" is returned.
  if (!pump_until([&] { return slot->has_value(); })) return InvokeAnswer::failure("test: no answer");
  return **slot;
}

InvokeAnswer TestBackend::invoke_bytes(const std::string& label, const std::string& command,
                                       std::vector<uint8_t> bytes) {
  std::optional<InvokeAnswer> slot;
  InvokeRequest request{command, std::move(bytes), label, true};
  // Nothing is pumped here: only an answer given before on_invoke returns fills the slot, and
  // otherwise the result is "test: no answer".
  host_->on_invoke(std::move(request), Responder([&](InvokeAnswer answer) { slot = std::move(answer); }));
  return slot.value_or(InvokeAnswer::failure("test: no answer"));
}

void TestBackend::end_web_content(const std::string& label) {
  // Listeners are dropped before the host hears of the ending, just as when a page is replaced.
  replace_page(label);
  WindowEvent event;
  event.kind = WindowEvent::Kind::WebContentEnded;
  host_->on_window_event(label, event);
}

bool TestBackend::request_close(const std::string& label) {
  auto it = windows_.find(label);
  // An unknown or already closed window returns false and no event is sent.
  if (it == windows_.end() || it->second->closed) return false;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  host_->on_window_event(label, event);
  // The host may prevent the close through the event it was handed; the window then stays open and
  // nothing more is sent.
  if (event.close_prevented()) return false;
  // Marked closed and hidden before Destroyed is sent; from then on, operations on this window
  // answer "window is closed".
  it->second->closed = true;
  it->second->visible = false;
  WindowEvent destroyed;
  destroyed.kind = WindowEvent::Kind::Destroyed;
  host_->on_window_event(label, destroyed);
  return true;
}

void TestBackend::move_window(const std::string& label, LogicalPoint position) {
  reshape_window(label, WindowEvent::Kind::Moved, [&](WindowRecord& r) { r.position = position; });
}

void TestBackend::resize_window(const std::string& label, LogicalSize size) {
  reshape_window(label, WindowEvent::Kind::Resized, [&](WindowRecord& r) { r.size = size; });
}

void TestBackend::reshape_window(const std::string& label, WindowEvent::Kind kind,
                                 const std::function<void(WindowRecord&)>& apply) {
  auto it = windows_.find(label);
  // Changes to a missing or closed window are ignored, and no event is sent.
  if (it == windows_.end() || it->second->closed) return;
  apply(*it->second);
  WindowEvent event;
  event.kind = kind;
  host_->on_window_event(label, event);
}

void TestBackend::fail_next(const std::string& label, const std::string& operation, const std::string& text) {
  // Faults queue per label and operation: two fail_next calls fail the next two matching
  // operations, in order.
  faults_[{label, operation}].push_back(text);
}

std::vector<Monitor> TestBackend::monitors() const {
  std::vector<Monitor> all;
  // The primary monitor, when set, comes first, so current_monitor's first-match search prefers
  // it.
  if (monitor_) all.push_back(*monitor_);
  all.insert(all.end(), other_monitors_.begin(), other_monitors_.end());
  return all;
}

void TestBackend::set_primary_monitor(std::optional<Monitor> monitor) {
  monitor_ = std::move(monitor);
}

std::optional<Error> TestBackend::take_fault(const std::string& label, const std::string& operation) {
  auto it = faults_.find({label, operation});
  // An emptied queue stays in the map but is treated as if there were no entry.
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  Error e{it->second.front()};
  it->second.pop_front();
  return e;
}

WindowRecord* TestBackend::window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<EmittedEvent> TestBackend::events_for(const std::string& label) const {
  std::vector<EmittedEvent> out;
  for (const auto& e : events_)
    if (!e.target || *e.target == label) out.push_back(e);
  return out;
}

std::vector<EmittedEvent> TestBackend::events_named(const std::string& label, const std::string& event) const {
  std::vector<EmittedEvent> out;
  for (const auto& e : events_for(label))
    if (e.event == event) out.push_back(e);
  return out;
}

}  // namespace harvelo::fw::test

namespace harvelo::fw::test {

Status TestBackend::start_process(const std::string& executable, const std::vector<std::string>&) {
  std::lock_guard lock(mutex_);
  // Process starts take faults under the label "*" and, like restarts and restart_ends, run under
  // the mutex.
  if (auto fault = take_fault("*", "start_process")) return *fault;
  restarts_.push_back(executable);
  return {};
}

void TestBackend::end_process(int code) {
  std::lock_guard lock(mutex_);
  // Only records the exit code; the process itself keeps running.
  restart_ends_.push_back(code);
}

std::vector<int> TestBackend::restart_ends() const {
  std::lock_guard lock(mutex_);
  return restart_ends_;
}

std::vector<std::string> TestBackend::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace harvelo::fw::test
