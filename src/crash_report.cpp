#include "src/crash_report.hpp"

#include <cstdlib>
#include <mutex>
#include <regex>

#include "config/app_config.hpp"

namespace harvelo {
namespace {

class BridgePlugin final : public fw::Plugin {
 public:
  explicit BridgePlugin(std::shared_ptr<CrashClient> client) : client_(std::move(client)) {}
  std::string_view name() const override { return "sentry"; }
  fw::Status setup(const fw::AppHandle&) override { return {}; }
  bool handle(const fw::AppHandle&, const std::string& command, const fw::InvokeRequest&,
              const fw::Responder& responder) override {
    if (command != "envelope" && command != "breadcrumb") return false;
    responder.resolve(nullptr);  // nothing is sent from this build
    return true;
  }

 private:
  std::shared_ptr<CrashClient> client_;
};

}  // namespace

const std::string& release_name() {
  static const std::string name = std::string(config::package_name) + "@" + std::string(config::app_version);
  return name;
}

bool is_endpoint(const std::string& text) {
  static const std::regex form(R"(^https?://[0-9A-Za-z]+(:[0-9A-Za-z]+)?@[^/@\s]+/([^\s]*/)?[0-9]+/?$)");
  return std::regex_match(text, form);
}

std::shared_ptr<CrashClient> init_crash_reporting(const std::optional<std::string>& dsn_env) {
  if (dsn_env && dsn_env->empty()) return nullptr;
  std::string chosen = dsn_env ? *dsn_env : std::string(config::sentry_dsn);
  auto client = std::make_shared<CrashClient>();
  if (is_endpoint(chosen)) client->endpoint = chosen;
  client->release = release_name();
  const char* environment = std::getenv("SENTRY_ENVIRONMENT");
  client->environment = environment && *environment ? environment : "production";
  return client;
}

std::shared_ptr<CrashClient> init_crash_reporting() {
  const char* dsn = std::getenv("SENTRY_DSN");
  return init_crash_reporting(dsn ? std::optional<std::string>(dsn) : std::nullopt);
}

std::unique_ptr<fw::Plugin> crash_report_bridge(std::shared_ptr<CrashClient> client) {
  return std::make_unique<BridgePlugin>(std::move(client));
}

}  // namespace harvelo
