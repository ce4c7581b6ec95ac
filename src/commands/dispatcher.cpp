/*
 * Maps the command names that pages send to handlers that call into the compact-window module, the
 * alert sound, the updater and the quit sequence. The table is built on the first call and kept,
 * and run_command looks each request's name up in it. Most handlers answer at once with a Result.
 * The two that must wait for window creation or an install are coroutine tasks. get_pending_update
 * answers through the responder. request_quit raises the quit flag before asking the app to exit,
 * because the close handler stops hiding windows only once that flag is set.
 */
#include "src/commands/dispatcher.hpp"

#include <cstdlib>

#include "framework/log.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "src/audio/audio.hpp"
#include "src/commands/pip.hpp"
#include "src/state.hpp"
#include "src/updater/updater.hpp"

namespace harvelo {
namespace {

using fw::Call;
using fw::Json;
using fw::Result;

// Handlers for work that yields no value answer JSON null, so a page can still tell success from
// an error.
fw::CommandTable shell_commands() {
  return {
      {"quit_app",
       [](const Call& call) -> Result<Json> {
         request_quit(call.app);
         return Json(nullptr);
       }},
      {"focus_main_window",
       [](const Call& call) -> Result<Json> {
         focus_main_window(call.app);
         return Json(nullptr);
       }},
      {"is_pip_open", [](const Call& call) -> Result<Json> { return Json(call.app.get_window(kPipLabel) != nullptr); }},
      {"is_pip_visible", [](const Call& call) -> Result<Json> { return Json(is_pip_visible(call.app)); }},
      {"pip_ready", [](const Call& call) { return fw::null_of(pip_ready(call.app)); }},
      {"pip_closing",
       [](const Call& call) -> Result<Json> {
         pip_closing(call.app);
         return Json(nullptr);
       }},
      {"open_pip_window",
       [](const Call& call) -> fw::Task<Result<Json>> { co_return fw::null_of(co_await open_pip_window(call.app)); }},
      {"show_pip_window", [](const Call& call) { return fw::null_of(show_pip_window(call.app)); }},
      {"hide_pip_window", [](const Call& call) { return fw::null_of(hide_pip_window(call.app)); }},
      {"broadcast_alert",
       [](const Call& call) -> Result<Json> {
         // A missing `alert` argument returns the argument's error, and nothing is relayed.
         auto alert = call.args.value("alert");
         if (!alert) return alert.error();
         return fw::null_of(broadcast_alert(call.app, std::move(alert).value()));
       }},
      {"set_pip_geometry",
       [](const Call& call) -> Result<Json> {
         // Arguments are read in a fixed order and the first failure is returned, so a call that
         // lacks both `x` and `width` reports only `x`.
         auto x = call.args.number("x");
         if (!x) return x.error();
         auto y = call.args.number("y");
         if (!y) return y.error();
         auto width = call.args.number("width");
         if (!width) return width.error();
         auto height = call.args.number("height");
         if (!height) return height.error();
         return fw::null_of(set_pip_geometry(call.app, x.value(), y.value(), width.value(), height.value()));
       }},
      {"set_connection_state",
       [](const Call& call) -> Result<Json> {
         auto state = call.args.string("state");
         if (!state) return state.error();
         return fw::null_of(set_connection_state(call.app, state.value()));
       }},
      {"play_alert_sound",
       [](const Call&) -> Result<Json> {
         play_alert_sound();
         return Json(nullptr);
       }},
      // The update's fields reach the page in their own order.
      {"get_pending_update",
       [](const Call& call, const fw::Responder& responder) {
         // With no update pending the page gets null instead of an object.
         auto pending = get_pending_update(call.app);
         if (pending) {
           responder.resolve_ordered(to_json(*pending));
         } else {
           responder.resolve(nullptr);
         }
       }},
      {"install_update",
       [](const Call& call) -> fw::Task<Result<Json>> { co_return fw::null_of(co_await install_update(call.app)); }},
  };
}

}  // namespace

bool invoke_handler(const fw::AppHandle& app, const fw::InvokeRequest& request, const fw::Responder& responder) {
  // A function-local static is initialised once, even when the first calls arrive on several
  // threads at the same time.
  static const fw::CommandTable commands = shell_commands();
  return fw::run_command(commands, request.command, app, request, responder);
}

void request_quit(const fw::AppHandle& app) {
  // The flag goes up before exit, so the windows' close requests during exit are no longer turned
  // into hides.
  app.state<AppState>().quit_requested.store(true, std::memory_order_seq_cst);
  // If the framework cannot exit, the failure is logged and the process ends through std::exit
  // with the same code.
  if (auto status = app.exit(0); !status) {
    log::error("harvelo::app", "failed to exit: {}", status.error().text);
    std::exit(0);
  }
}

}  // namespace harvelo
