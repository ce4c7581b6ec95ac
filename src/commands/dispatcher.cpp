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
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { fw::answer(r, pip_ready(app)); },
       {}},
      {"pip_closing",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) {
         pip_closing(app);
         r.resolve(nullptr);
       },
       {}},
      {"open_pip_window", {}, [](AppHandle app) { return open_pip_window(std::move(app)); }},
      {"show_pip_window",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { fw::answer(r, show_pip_window(app)); },
       {}},
      {"hide_pip_window",
       [](const AppHandle& app, const InvokeRequest&, const Responder& r) { fw::answer(r, hide_pip_window(app)); },
       {}},
      {"broadcast_alert",
       [](const AppHandle& app, const InvokeRequest& req, const Responder& r) {
         auto args = read_args(req, "broadcast_alert", {{"alert", ArgType::Any}}, r);
         if (args) fw::answer(r, broadcast_alert(app, std::move((*args)[0])));
       },
       {}},
      {"set_pip_geometry",
       [](const AppHandle& app, const InvokeRequest& req, const Responder& r) {
         auto args = read_args(
             req, "set_pip_geometry",
             {{"x", ArgType::F64}, {"y", ArgType::F64}, {"width", ArgType::F64}, {"height", ArgType::F64}}, r);
         if (args)
           fw::answer(r, set_pip_geometry(app, (*args)[0].get<double>(), (*args)[1].get<double>(),
                                          (*args)[2].get<double>(), (*args)[3].get<double>()));
       },
       {}},
      {"set_connection_state",
       [](const AppHandle& app, const InvokeRequest& req, const Responder& r) {
         auto args = read_args(req, "set_connection_state", {{"state", ArgType::String}}, r);
         if (args) fw::answer(r, set_connection_state(app, (*args)[0].get<std::string>()));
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
         if (pending) {
           r.resolve_ordered(to_json(*pending));
         } else {
           r.resolve(nullptr);
         }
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
    fw::answer(responder, *status);
    co_return;
  }
  fw::fail_call(name, responder, std::move(failure));
}

}  // namespace

std::string describe_value(const Json& value) {
  return fw::describe(value);
}

std::variant<Json, std::string> read_arg(const InvokeRequest& request, std::string_view command, std::string_view key,
                                         ArgType type) {
  fw::Args args(command, request);
  fw::Result<Json> value = Json();
  switch (type) {
    case ArgType::Any: value = args.value(key); break;
    case ArgType::String: {
      auto text = args.string(key);
      value = text ? fw::Result<Json>(Json(std::move(text).value())) : fw::Result<Json>(text.error());
      break;
    }
    case ArgType::F64: {
      auto number = args.number(key);
      value = number ? fw::Result<Json>(Json(number.value())) : fw::Result<Json>(number.error());
      break;
    }
  }
  if (!value) return value.error().text;
  return std::move(value).value();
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
