// The crash-report client: options, the client (a copy shares the transport), and the
// process-wide hub that holds the bound client, the current scope (breadcrumbs) and the
// release-health session of the process.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash_client/dsn.hpp"
#include "crash_client/envelope.hpp"
#include "crash_client/session.hpp"
#include "crash_client/transport.hpp"
#include "harvelo/version.hpp"

namespace harvelo::crash {

inline constexpr std::string_view kClientName = "harvelo.crash";
inline constexpr std::string_view kClientVersion = kVersion;

struct Options {
  std::optional<Dsn> dsn;  // none: the client sends nothing
  std::string release;
  std::string environment = "production";
  std::optional<std::string> server_name;
  double sample_rate = 1.0;
  double traces_sample_rate = 0.0;  // no performance traces are ever made
  std::size_t max_breadcrumbs = 100;
  bool attach_stacktrace = true;
  bool send_default_pii = false;  // nothing personal is ever added
  bool debug = false;             // no diagnostic output of the client's own
  bool accept_invalid_certs = false;
  std::chrono::milliseconds shutdown_timeout{2000};
  bool auto_session_tracking = true;  // one session for the whole process
  bool fatal_error_handlers = true;   // uncaught exceptions and fatal signals become events
  std::string http_proxy;
  std::string https_proxy;
  std::string ca_file;                  // extra trust anchors; empty: the system's
  std::filesystem::path database_path;  // where fatal errors wait for the next start
};

// The client's own reading of the environment: SENTRY_ENVIRONMENT (else "production"),
// HTTP_PROXY / http_proxy, HTTPS_PROXY / https_proxy (else the plain proxy), and SSL_VERIFY
// ("false" or "0" accepts invalid server certificates).
void apply_environment(Options& options);

std::string new_uuid();      // 8-4-4-4-12
std::string new_event_id();  // 32 hex digits
std::string rfc3339_now();
std::string rfc3339(std::chrono::system_clock::time_point t);

class Client {
 public:
  // Sends through `transport`; without one, through libcurl to the options' endpoint when they
  // name one (else nothing is sent).
  explicit Client(Options options, std::shared_ptr<Transport> transport = nullptr);

  const Options& options() const { return *options_; }
  bool sends() const { return transport_ != nullptr; }

  // The event with what it lacks filled in (id, time, platform, level, release, environment,
  // SDK, breadcrumbs, contexts, modules, stack), ready to send; nullopt when it is dropped.
  std::optional<Json> prepare_event(Json event, const std::deque<Json>& breadcrumbs, const Json& stack) const;
  Envelope event_envelope(const Json& event, const std::vector<Attachment>& attachments) const;

  // Drops the envelope when the client has no endpoint.
  void send_envelope(Envelope envelope, Transport::Done done = {}) const;
  bool flush(std::chrono::milliseconds timeout) const;
  void close(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<const Options> options_;
  std::shared_ptr<Transport> transport_;
};

class Hub {
 public:
  // The process-wide hub.
  static Hub& main();

  void bind(std::shared_ptr<Client> client);
  std::shared_ptr<Client> client() const;

  void add_breadcrumb(Json breadcrumb);
  // Captures on the current scope; returns the event id, or "" when nothing was sent.
  [[gnu::noinline]] std::string capture_event(Json event, std::vector<Attachment> attachments = {});
  [[gnu::noinline]] std::string capture_message(const std::string& message, const std::string& level);
  // A fatal error of the process: the event goes out with the session ended as crashed. It is
  // written to the database folder first and removed once the service has it; the call waits
  // at most the shutdown timeout.
  [[gnu::noinline]] void capture_fatal(Json event, std::size_t skip_frames);

  void start_session();
  void end_session(SessionStatus status);
  std::optional<Session> session() const;

 private:
  std::string capture(Json event, std::vector<Attachment> attachments, const Json& stack, bool fatal);

  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
  std::deque<Json> breadcrumbs_;
  std::optional<Session> session_;
};

// Keeps the client bound as the process-wide client. Releasing it ends the session (exited),
// sends what is queued within the shutdown timeout and unbinds the client.
class ClientGuard {
 public:
  explicit ClientGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ~ClientGuard();
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  const std::shared_ptr<Client>& client() const { return client_; }

  // Sends what earlier runs left behind (fatal errors, sessions left open) and starts the
  // session; only the first call does anything.
  void start();

 private:
  std::shared_ptr<Client> client_;
  bool started_ = false;
};

enum class Start {
  Now,
  // The caller calls start() once it knows the process goes on: a process that only hands
  // over to a running one and ends starts no session and leaves the running one's files alone.
  Later,
};

// Creates the client, binds it to the main hub and installs the fatal-error handlers (when the
// options ask for them); with Start::Now also start().
std::unique_ptr<ClientGuard> init(Options options, Start when = Start::Now);

}  // namespace harvelo::crash
