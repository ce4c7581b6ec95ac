// The Linux backend: GTK 3 windows, each holding one WebKitGTK web view. Pages come from the
// custom scheme "harvelo" (origin harvelo://localhost) answered by the host's file table; calls
// arrive through the WebKit script message handler "harvelo" and events go back by evaluating
// a dispatch script in the page. Everything GTK runs on the thread that called run().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.hpp"
#include "framework/backends/gtk/display.hpp"
#include "framework/backends/gtk/loop_queue.hpp"
#include "framework/backends/gtk/page_transport.hpp"
#include "framework/backends/gtk/view.hpp"

namespace harvelo::fw::gtk {

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

  void attach(BackendHost* host, const Context* context) override {
    host_ = host;
    context_ = context;
  }
  int run() override;
  bool post(std::function<void()> fn) override { return loop_->post(std::move(fn)); }
  bool is_loop_thread() const override { return loop_->is_loop_thread(); }
  void quit(int code) override;
  Result<std::shared_ptr<WindowOps>> create_window(const WindowConfig& config) override;
  Status emit(const std::optional<std::string>& label, const std::string& event, const Json& payload) override;
  Status emit_ordered(const std::optional<std::string>& label, const std::string& event,
                      const OrderedJson& payload) override;
  Result<uint64_t> listen(const std::string& label, const std::string& event, uint64_t handler) override;
  Status unlisten(const std::string& label, const std::string& event, uint64_t event_id) override;
  Status unlisten_handler(const std::string& label, const std::string& event, uint64_t handler) override;
  Result<std::shared_ptr<TrayOps>> create_tray(const TrayDescription& description, TrayCallbacks callbacks) override;

  // For the pieces of the backend; event-loop thread.
  BackendHost* host() const { return host_; }
  const Context* context() const { return context_; }
  const std::shared_ptr<LoopQueue>& loop() const { return loop_; }
  const std::vector<std::shared_ptr<View>>& views() const { return views_; }
  // The open window of `label`; null when there is none.
  std::shared_ptr<View> find(const std::string& label) const;
  void window_event(View& view, WindowEvent::Kind kind);

 private:
  void set_default_icon();
  void init_web_context();
  void connect_window(View& view);

  static gboolean on_ready(gpointer data);
  static gboolean on_signal(gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);

  std::shared_ptr<LoopQueue> loop_;
  BackendChoice display_choice_;
  BackendHost* host_ = nullptr;
  const Context* context_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<std::shared_ptr<View>> views_;
  EventDelivery delivery_;
  uint64_t next_event_id_ = 1;
  std::optional<int> exit_code_;
  bool gtk_ready_ = false;
  struct SignalWatch {
    GtkBackend* backend;
    int number;
  };
  std::vector<std::unique_ptr<SignalWatch>> signal_watches_;
};

}  // namespace harvelo::fw::gtk
