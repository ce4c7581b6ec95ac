/*
 * Decides whether crash reporting is on for this run and builds the client's options, then
 * provides the bridge plugin and the reports of the shell's own failures. crash_report_options
 * turns reporting off when SENTRY_DSN is set but empty, uses it when it is valid UTF-8, and
 * otherwise uses the built-in endpoint. The plugin "sentry" checks each page argument before
 * passing it on. Envelope bytes are parsed: one that carries an event is rewritten and captured
 * through the main hub, and any other goes straight through the client's transport. Breadcrumbs
 * pass a type check, then go to the main hub.
 */
#include "src/crash_report.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "config/app_config.hpp"
#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/plugins/core/command_table.hpp"
#include "framework/plugins/log/log_plugin.hpp"

namespace harvelo {
namespace {

using fw::Json;

// The error text returned when the envelope argument is neither a string nor a byte array.
constexpr std::string_view kBufferMismatch = "data did not match any variant of untagged enum Buffer";

// `Buffer`: a JSON string (the text's bytes) or an array of byte values.
std::optional<std::string> buffer_bytes(const Json& value) {
  // A string gives its own bytes; for example [72, 105] gives two bytes, and an empty array gives
  // an empty string.
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return std::nullopt;
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) {
    // A value below 0, above 255 or not an integer, such as 1.5, rejects the whole array.
    if (!b.is_number_integer() || b.get<int64_t>() < 0 || b.get<int64_t>() > 255) return std::nullopt;
    bytes += static_cast<char>(b.get<int64_t>());
  }
  return bytes;
}

// The protocol's breadcrumb object: every field optional, each of its own type.
std::optional<std::string> breadcrumb_problem(const Json& b) {
  // Null counts as absent, unknown fields are ignored, and only the first problem found is
  // reported.
  if (!b.is_object()) return "invalid type: " + fw::describe(b) + ", expected struct Breadcrumb";
  for (const char* key : {"type", "category", "message"}) {
    auto it = b.find(key);
    if (it != b.end() && !it->is_null() && !it->is_string())
      return "invalid type: " + fw::describe(*it) + ", expected a string";
  }
  if (auto it = b.find("level"); it != b.end() && !it->is_null()) {
    // A level string outside these six names is rejected as an unknown variant.
    static const std::array<std::string, 6> levels{"debug", "info", "warning", "error", "fatal", "log"};
    if (!it->is_string()) return "invalid type: " + fw::describe(*it) + ", expected a level";
    if (std::find(levels.begin(), levels.end(), it->get<std::string>()) == levels.end())
      return "unknown variant `" + it->get<std::string>() +
             "`, expected one of `debug`, `info`, `warning`, `error`, `fatal`";
  }
  if (auto it = b.find("data"); it != b.end() && !it->is_null() && !it->is_object())
    return "invalid type: " + fw::describe(*it) + ", expected a map";
  // A timestamp may be a number or a string.
  if (auto it = b.find("timestamp"); it != b.end() && !it->is_null() && !it->is_number() && !it->is_string())
    return "invalid type: " + fw::describe(*it) + ", expected a timestamp";
  return std::nullopt;
}

// A page's event, made the native client's: its own release, distribution and environment
// give way to the client's, and the browser's user agent is not kept.
Json rewrite_page_event(Json event) {
  // The page's values are removed rather than replaced, so the capture fills in the client's own.
  event["platform"] = "javascript";
  event.erase("release");
  event.erase("dist");
  event.erase("environment");
  auto request = event.find("request");
  if (request != event.end() && request->is_object()) {
    auto headers = request->find("headers");
    if (headers != request->end() && headers->is_object()) {
      // Headers as an object lose their User-Agent key, and headers as an array of pairs lose each
      // pair named User-Agent; the name must match exactly, case included.
      headers->erase("User-Agent");
    } else if (headers != request->end() && headers->is_array()) {
      Json kept = Json::array();
      for (auto& pair : *headers)
        if (!(pair.is_array() && !pair.empty() && pair[0] == "User-Agent")) kept.push_back(pair);
      *headers = std::move(kept);
    }
  }
  return event;
}

class BridgePlugin final : public fw::TablePlugin {
 public:
  // copy_ holds the client copy until setup hands it to the application.
  explicit BridgePlugin(const crash::Client& client)
      : TablePlugin("sentry", {{"envelope", envelope_command}, {"breadcrumb", breadcrumb_command}}),
        copy_(std::make_shared<crash::Client>(client)) {}

  // The new process runs and this one ends without returning from the loop: its session ends
  // here as it would at a quit, and what is queued goes out within the shutdown timeout.
  void restarted() override {
    crash::Hub::main().end_session(crash::SessionStatus::Exited);
    // A flush happens only when the main hub still has a client bound.
    if (auto client = crash::Hub::main().client()) client->flush(client->options().shutdown_timeout);
  }

  fw::Status setup(const fw::AppHandle& app) override {
    // Registered as the application's shared client; when one is already there, ours goes.
    app.manage_if_absent(std::move(copy_));
    return {};
  }

 private:
  static fw::Result<Json> envelope_command(const fw::Call& call) {
    auto arg = call.args.value("envelope");
    if (!arg) return arg.error();
    auto bytes = buffer_bytes(arg.value());
    if (!bytes) return call.args.error("envelope", kBufferMismatch);
    // Uses whichever client the application manages, which is a client registered earlier when
    // there is one.
    envelope(call.app.state<crash::Client>(), *bytes);
    return Json(nullptr);
  }

  static fw::Result<Json> breadcrumb_command(const fw::Call& call) {
    auto breadcrumb = call.args.value("breadcrumb");
    if (!breadcrumb) return breadcrumb.error();
    if (auto problem = breadcrumb_problem(breadcrumb.value())) return call.args.error("breadcrumb", *problem);
    crash::Hub::main().add_breadcrumb(breadcrumb.value());
    return Json(nullptr);
  }

  static void envelope(const crash::Client& sentry_client, const std::string& bytes) {
    auto parsed = crash::Envelope::parse(bytes);
    // An envelope that does not parse is dropped without an error, and the page still gets null.
    if (!parsed) return;
    if (auto event = parsed->event()) {
      crash::Hub::main().capture_event(rewrite_page_event(std::move(*event)), parsed->attachments());
      return;
    }
    // Envelopes without an event skip the hub and go to the transport unchanged.
    sentry_client.send_envelope(std::move(*parsed));
  }

  std::shared_ptr<crash::Client> copy_;
};

}  // namespace

const std::string& release_name() {
  // Built once on first use and kept for the life of the process.
  static const std::string name = std::string(config::package_name) + "@" + std::string(config::app_version);
  return name;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Lead bytes C2–DF start 2-byte sequences, E0–EF 3-byte sequences and F0–F4 4-byte sequences.
    // C0, C1 and F5–FF are rejected outright.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The bytes after the lead byte must number at least n, so a sequence cut off by the end of
    // the text fails.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds 6 bits; for example E2 82 AC gives 0x2 << 12 | 0x2 << 6 | 0x2C
      // = 0x20AC.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects 3-byte overlong forms below 0x800 and the UTF-16 surrogates D800–DFFF.
    if (n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    // Rejects 4-byte overlong forms below 0x10000 and values past 0x10FFFF.
    if (n == 3 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    i += n + 1;
  }
  return true;
}

CrashReportSettings default_crash_report_settings() {
  CrashReportSettings settings;
  settings.builtin_endpoint = std::string(config::sentry_dsn);
  auto data = fw::logplugin::app_data_dir(config::app_identifier);
  // With no data folder, the database path stays empty.
  if (!data.empty()) settings.database_path = data / "crash-reports";
  // Later here replaces the struct's default of Now.
  settings.start = crash::Start::Later;
  return settings;
}

std::optional<crash::Options> crash_report_options(const std::optional<std::string>& dsn_env,
                                                   const CrashReportSettings& settings) {
  // A set but empty variable turns reporting off; a value that is not valid UTF-8 falls back to
  // the built-in endpoint.
  if (dsn_env && dsn_env->empty()) return std::nullopt;
  std::string chosen = dsn_env && is_valid_utf8(*dsn_env) ? *dsn_env : settings.builtin_endpoint;
  crash::Options options;
  options.dsn = crash::parse_dsn(chosen);
  options.release = release_name();
  options.sample_rate = 1.0;
  options.traces_sample_rate = 0.0;
  options.max_breadcrumbs = 100;
  options.attach_stacktrace = true;
  options.send_default_pii = false;
  options.debug = false;
  options.accept_invalid_certs = false;
  options.shutdown_timeout = std::chrono::seconds(2);
  options.auto_session_tracking = true;
  options.fatal_error_handlers = settings.fatal_error_handlers;
  options.database_path = settings.database_path;
  // Runs after the fixed settings above.
  crash::apply_environment(options);
  return options;
}

std::unique_ptr<crash::ClientGuard> init_crash_reporting(const std::optional<std::string>& dsn_env,
                                                         const CrashReportSettings& settings) {
  auto options = crash_report_options(dsn_env, settings);
  if (!options) return nullptr;
  return crash::init(std::move(*options), settings.start);
}

std::unique_ptr<crash::ClientGuard> init_crash_reporting() {
  const char* dsn = std::getenv("SENTRY_DSN");
  // An unset variable becomes nullopt, so the built-in endpoint is used; only an empty one turns
  // reporting off.
  return init_crash_reporting(dsn ? std::optional<std::string>(dsn) : std::nullopt, default_crash_report_settings());
}

std::unique_ptr<fw::Plugin> crash_report_bridge(const crash::Client& client) {
  return std::make_unique<BridgePlugin>(client);
}

void report_task_error(std::string_view message) {
  // Sent as a message event at level "error".
  crash::Hub::main().capture_message(std::string(message), "error");
}

void report_fatal_error(std::string_view message) {
  // The mechanism is marked unhandled and of type "fatal".
  Json exception = {{"type", "fatal error"},
                    {"value", std::string(message)},
                    {"mechanism", Json{{"type", "fatal"}, {"handled", false}}}};
  crash::Hub::main().capture_fatal(Json{{"exception", Json{{"values", Json::array({exception})}}}}, 1);
}

}  // namespace harvelo
