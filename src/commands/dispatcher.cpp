#include "src/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <optional>

#include "framework/args.hpp"
#include "framework/log.hpp"
#include "src/audio/audio.hpp"
#include "src/commands/pip.hpp"
#include "src/state.hpp"
#include "src/updater/updater.hpp"

namespace harvelo {
namespace {

using fw::AppHandle;
using fw::InvokeRequest;
using fw::Json;
using fw::Responder;

std::string arg_error(std::string_view command, std::string_view key, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

void answer_status(const Responder& responder, const fw::Status& status) {
  if (status) {
    responder.resolve(nullptr);
  } else {
    responder.reject(status.error().text);
  }
}

using Inline = std::function<void(const AppHandle&, const InvokeRequest&, const Responder&)>;
using TaskBody = std::function<fw::Task<fw::Status>(AppHandle)>;

struct Command {
  std::string_view name;
  Inline run_inline;  // set for inline commands
  TaskBody run_task;  // set for task commands
};

// Reads the listed keys in order; answers the first argument error and returns nullopt.
std::optional<std::vector<Json>> read_args(const InvokeRequest& request, std::string_view command,
                                           std::initializer_list<std::pair<std::string_view, ArgType>> keys,
                                           const Responder& responder) {
  std::vector<Json> values;
  for (auto [key, type] : keys) {
    auto v = read_arg(request, command, key, type);
    if (auto* err = std::get_if<std::string>(&v)) {
      responder.reject(*err);
      return std::nullopt;
    }
    values.push_back(std::move(std::get<Json>(v)));
  }
  return values;
}

const std::array<Command, 15>& commands() {
  static const std::array<Command, 15> table{{
      {"quit_app",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) {
         request_quit(app);
         r.resolve(nullptr);
       },
       {}},
      {"focus_main_window",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) {
         focus_main_window(app);
         r.resolve(nullptr);
       },
       {}},
      {"is_pip_open",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) {
         r.resolve(app.get_window("pip") != nullptr);
       },
       {}},
      {"is_pip_visible",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { r.resolve(is_pip_visible(app)); },
       {}},
      {"pip_ready",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { answer_status(r, pip_ready(app)); },
       {}},
      {"pip_closing",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) {
         pip_closing(app);
         r.resolve(nullptr);
       },
       {}},
      {"open_pip_window", {}, [](AppHandle app) { return open_pip_window(std::move(app)); }},
      {"show_pip_window",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { answer_status(r, show_pip_window(app)); },
       {}},
      {"hide_pip_window",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { answer_status(r, hide_pip_window(app)); },
       {}},
      {"broadcast_alert",
       [](const AppHandle& app, const InvokeRequest& req, const Responder& r) {
         auto args = read_args(req, "broadcast_alert", {{"alert", ArgType::Any}}, r);
         if (args) answer_status(r, broadcast_alert(app, std::move((*args)[0])));
       },
       {}},
      {"set_pip_geometry",
       [](const AppHandle& app, const InvokeRequest& req, const Responder& r) {
         auto args = read_args(
             req, "set_pip_geometry",
             {{"x", ArgType::F64}, {"y", ArgType::F64}, {"width", ArgType::F64}, {"height", ArgType::F64}}, r);
         if (args)
           answer_status(r, set_pip_geometry(app, (*args)[0].get<double>(), (*args)[1].get<double>(),
                                             (*args)[2].get<double>(), (*args)[3].get<double>()));
       },
       {}},
      {"set_connection_state",
       [](const AppHandle& app, const InvokeRequest& req, const Responder& r) {
         auto args = read_args(req, "set_connection_state", {{"state", ArgType::String}}, r);
         if (args) answer_status(r, set_connection_state(app, (*args)[0].get<std::string>()));
       },
       {}},
      {"play_alert_sound",
       [](const AppHandle&, const InvokeRequest&, const Responder& r) {
         play_alert_sound();
         r.resolve(nullptr);
       },
       {}},
      {"get_pending_update",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) {
         auto pending = get_pending_update(app);
         r.resolve(pending ? to_json(*pending) : Json(nullptr));
       },
       {}},
      {"install_update", {}, [](AppHandle app) { return install_update(std::move(app)); }},
  }};
  return table;
}

fw::Task<> run_task(TaskBody body, AppHandle app, Responder responder, std::string_view name) {
  std::optional<fw::Status> status;
  std::string failure;
  try {
    status = co_await body(std::move(app));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (status) {
    answer_status(responder, *status);
    co_return;
  }
  fw::fail_call(name, responder, std::move(failure));
}

}  // namespace

std::variant<Json, std::string> read_arg(const InvokeRequest& request, std::string_view command, std::string_view key,
                                         ArgType type) {
  const Json* body = request.json();
  if (!body) {
    return arg_error(
        command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
  }
  auto it = body->is_object() ? body->find(std::string(key)) : body->end();
  if (!body->is_object() || it == body->end())
    return arg_error(command, key, fmt::format("command {} missing required key {}", command, key));
  const Json& value = *it;
  switch (type) {
    case ArgType::Any: return value;
    case ArgType::String:
      if (value.is_string()) return value;
      return arg_error(command, key, fmt::format("invalid type: {}, expected a string", fw::describe(value)));
    case ArgType::F64:
      if (value.is_number()) return Json(value.get<double>());
      return arg_error(command, key, fmt::format("invalid type: {}, expected f64", fw::describe(value)));
  }
  return value;
}

bool invoke_handler(const AppHandle& app, const InvokeRequest& request, const Responder& responder) {
  for (const auto& command : commands()) {
    if (command.name != request.command) continue;
    if (command.run_inline) {
      command.run_inline(app, request, responder);
    } else {
      app.spawn(run_task(command.run_task, app, responder, command.name));
    }
    return true;
  }
  return false;
}

void request_quit(const AppHandle& app) {
  app.state<AppState>().quit_requested.store(true, std::memory_order_seq_cst);
  if (auto status = app.exit(0); !status) {
    log::error("harvelo::app", "failed to exit: {}", status.error().text);
    std::exit(0);
  }
}

}  // namespace harvelo
