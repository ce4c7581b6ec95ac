/*
 * Implements the crash-report client: reading the environment, making ids and timestamps,
 * completing events and wrapping them in envelopes for the transport, and the process-wide hub.
 * The hub keeps the bound client, the breadcrumbs and the session behind one mutex. A capture
 * copies the client and breadcrumbs under the lock, prepares the event without it, then locks
 * again to count the error in the session. Fatal events go to disk through the outbox before
 * sending. init binds the client and installs the handlers; ClientGuard::start sends leftovers and
 * opens the session, and the guard's destructor ends it, closes the client and unbinds it.
 */
#include "crash_client/client.hpp"

#include <cstdlib>
#include <ctime>
#include <random>

#include "crash_client/curl_transport.hpp"
#include "crash_client/fatal.hpp"
#include "crash_client/integrations.hpp"
#include "crash_client/outbox.hpp"

namespace harvelo::crash {
namespace {

// An unset variable and an empty one both give "", so callers cannot tell them apart.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Lowers ASCII letters only; other bytes pass through unchanged and no locale is consulted.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Gives 2 × bytes lowercase hex digits, each from the low 4 bits of one draw, so bytes = 16 gives
// 32 digits; the generator is per thread, so no lock is needed.
std::string random_hex(std::size_t bytes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes * 2; ++i) out += digits[rng() & 0xf];
  return out;
}

// Accepts exactly 32 lowercase hex digits: an uppercase id or a dashed UUID fails, and
// prepare_event then replaces it.
bool is_hex_id(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Absent, null and the empty string count as missing; other values such as 0 or false count as
// present.
bool missing(const Json& event, const char* key) {
  auto it = event.find(key);
  return it == event.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

// True for a top-level stacktrace, or for any element of "exception" or "threads" that has one, in
// either the wrapped {"values": [...]} form or the bare array form.
bool has_stacktrace(const Json& event) {
  if (event.contains("stacktrace")) return true;
  for (const char* key : {"exception", "threads"}) {
    auto it = event.find(key);
    if (it == event.end()) continue;
    const Json* values = it->is_object() && it->contains("values") ? &(*it)["values"] : &*it;
    if (!values->is_array()) continue;
    for (const auto& v : *values)
      if (v.is_object() && v.contains("stacktrace")) return true;
  }
  return false;
}

// The event's own breadcrumbs, in either of the protocol's two forms.
Json own_breadcrumbs(const Json& event) {
  auto it = event.find("breadcrumbs");
  // Any other shape yields no breadcrumbs, so prepare_event drops a malformed "breadcrumbs"
  // member.
  if (it == event.end()) return Json::array();
  if (it->is_array()) return *it;
  if (it->is_object() && it->contains("values") && (*it)["values"].is_array()) return (*it)["values"];
  return Json::array();
}

// A missing level counts as "error", the same default prepare_event fills in; a level that is not
// a string counts only when the event has an exception.
bool is_error_level(const Json& event) {
  auto found = event.find("level");
  std::string level = found == event.end() ? "error" : found->is_string() ? found->get<std::string>() : "";
  return level == "error" || level == "fatal" || event.contains("exception");
}

Json sdk_info() {
  return Json{{"name", kClientName}, {"version", kClientVersion}};
}

Json envelope_headers() {
  return Json{{"sent_at", rfc3339_now()}, {"sdk", sdk_info()}};
}

}  // namespace

void apply_environment(Options& options) {
  // Whenever it is set, even to the empty text.
  if (const char* e = std::getenv("SENTRY_ENVIRONMENT")) options.environment = e;
  // The lowercase variable is read only when the uppercase one is unset or empty.
  options.http_proxy = env("HTTP_PROXY");
  if (options.http_proxy.empty()) options.http_proxy = env("http_proxy");
  options.https_proxy = env("HTTPS_PROXY");
  if (options.https_proxy.empty()) options.https_proxy = env("https_proxy");
  // With no HTTPS proxy of its own, HTTPS traffic goes through the plain HTTP proxy.
  if (options.https_proxy.empty()) options.https_proxy = options.http_proxy;
  auto verify = lower(env("SSL_VERIFY"));
  // Case-insensitive, so "FALSE" also counts; any other value, unset included, leaves
  // accept_invalid_certs as the caller set it.
  if (verify == "false" || verify == "0") options.accept_invalid_certs = true;
}

std::string new_event_id() {
  return random_hex(16);
}

std::string new_uuid() {
  std::string h = random_hex(16);
  // Digit 12 opens the third group, so it becomes the version nibble.
  h[12] = '4';                                                          // version 4
  // The digit's value keeps only its low two bits, which pick 8, 9, a or b; for example 'e' (14) &
  // 3 = 2 gives 'a'.
  h[16] = "89ab"[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];  // variant
  // Cuts the 32 digits as 8-4-4-4-12, adding four dashes for 36 characters.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Milliseconds are split into whole seconds and a remainder: 1234 ms gives secs = 1 and ".234".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r gives UTC fields, which is why the text ends in 'Z'.
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string rfc3339_now() {
  return rfc3339(std::chrono::system_clock::now());
}

// ---- client

Client::Client(Options options, std::shared_ptr<Transport> transport)
    : options_(std::make_shared<const Options>(std::move(options))), transport_(std::move(transport)) {
  // A curl transport is built only when none was passed and a DSN is set; otherwise transport_
  // stays null and sends() is false.
  if (!transport_ && options_->dsn) {
    TransportOptions t;
    t.user_agent = std::string(kClientName) + "/" + std::string(kClientVersion);
    t.http_proxy = options_->http_proxy;
    t.https_proxy = options_->https_proxy;
    t.accept_invalid_certs = options_->accept_invalid_certs;
    t.ca_file = options_->ca_file;
    transport_ = std::make_shared<CurlTransport>(*options_->dsn, std::move(t));
  }
}

std::optional<Json> Client::prepare_event(Json event, const std::deque<Json>& breadcrumbs, const Json& stack) const {
  if (!event.is_object()) return std::nullopt;
  // Each event draws once from [0, 1) and is dropped when the draw is at least the rate: 0 drops
  // every event, and 0.25 keeps about a quarter.
  if (options_->sample_rate < 1.0) {
    thread_local std::mt19937 rng{std::random_device{}()};
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= options_->sample_rate) return std::nullopt;
  }
  // operator[] inserts null for an absent id, which is_hex_id rejects, so a fresh id is written.
  if (!is_hex_id(event["event_id"])) event["event_id"] = new_event_id();
  if (missing(event, "timestamp")) event["timestamp"] = rfc3339_now();
  if (missing(event, "platform")) event["platform"] = "native";
  if (missing(event, "level")) event["level"] = "error";
  if (missing(event, "release") && !options_->release.empty()) event["release"] = options_->release;
  if (missing(event, "environment")) event["environment"] = options_->environment;
  if (missing(event, "server_name") && options_->server_name) event["server_name"] = *options_->server_name;
  if (missing(event, "sdk")) event["sdk"] = sdk_info();

  // Scope breadcrumbs come first and the event's own follow, so trimming from the front drops the
  // oldest scope ones: with a limit of 100, 90 + 20 loses the first 10 scope crumbs.
  Json crumbs = Json::array();
  for (const auto& b : breadcrumbs) crumbs.push_back(b);
  for (auto& b : own_breadcrumbs(event)) crumbs.push_back(std::move(b));
  if (crumbs.size() > options_->max_breadcrumbs) crumbs.erase(crumbs.begin(), crumbs.end() - options_->max_breadcrumbs);
  // With nothing left (for example max_breadcrumbs = 0), the member is removed rather than sent
  // empty.
  if (crumbs.empty()) {
    event.erase("breadcrumbs");
  } else {
    event["breadcrumbs"] = Json{{"values", std::move(crumbs)}};
  }

  // A "contexts" that is not an object is replaced whole; the os and device entries are added only
  // when absent.
  if (!event["contexts"].is_object()) event["contexts"] = Json::object();
  if (!event["contexts"].contains("os")) event["contexts"]["os"] = os_context();
  if (!event["contexts"].contains("device")) event["contexts"]["device"] = device_context();

  if (!event["debug_meta"].is_object()) event["debug_meta"] = Json::object();
  // The module list is built only when the event brings no image array of its own.
  if (!event["debug_meta"]["images"].is_array()) {
    Json images = Json::array();
    for (const auto& m : loaded_modules()) images.push_back(debug_image(m));
    event["debug_meta"]["images"] = std::move(images);
  }

  // The captured stack goes in as the current thread only when the option is on, the event has no
  // stacktrace anywhere and the stack is a non-empty array.
  if (options_->attach_stacktrace && !has_stacktrace(event) && stack.is_array() && !stack.empty()) {
    event["threads"] = Json{{"values", Json::array({Json{{"id", static_cast<std::uint64_t>(gettid())},
                                                         {"current", true},
                                                         {"stacktrace", Json{{"frames", stack}}}}})}};
  }
  return event;
}

Envelope Client::event_envelope(const Json& event, const std::vector<Attachment>& attachments) const {
  Envelope envelope;
  envelope.headers = envelope_headers();
  // The header's event_id is copied from the event, so both carry the same id; attachments follow
  // the event item in order.
  envelope.headers["event_id"] = event["event_id"];
  envelope.items.push_back(EnvelopeItem::from_json("event", event));
  for (const auto& a : attachments) envelope.items.push_back(EnvelopeItem::from_attachment(a));
  return envelope;
}

void Client::send_envelope(Envelope envelope, Transport::Done done) const {
  // When there is no transport or send refuses the envelope, the callback hears false here.
  if (!transport_ || !transport_->send(std::move(envelope), done)) {
    if (done) done(false);
  }
}

// Without a transport nothing is queued, so the flush counts as done.
bool Client::flush(std::chrono::milliseconds timeout) const {
  return !transport_ || transport_->flush(timeout);
}

void Client::close(std::chrono::milliseconds timeout) const {
  if (transport_) transport_->close(timeout);
}

// ---- hub

Hub& Hub::main() {
  static Hub* hub = new Hub();  // never destroyed: fatal handlers may use it at any time
  return *hub;
}

void Hub::bind(std::shared_ptr<Client> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void Hub::add_breadcrumb(Json breadcrumb) {
  std::lock_guard lock(mutex_);
  // Breadcrumbs are dropped while no client is bound; the oldest are popped until the count fits
  // the limit.
  if (!client_ || !breadcrumb.is_object()) return;
  if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = rfc3339_now();
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > client_->options().max_breadcrumbs) breadcrumbs_.pop_front();
}

std::string Hub::capture_event(Json event, std::vector<Attachment> attachments) {
  return capture(std::move(event), std::move(attachments), current_stack_frames(1), false);
}

std::string Hub::capture_message(const std::string& message, const std::string& level) {
  Json event = {{"message", Json{{"formatted", message}}}, {"level", level}};
  return capture(std::move(event), {}, current_stack_frames(1), false);
}

void Hub::capture_fatal(Json event, std::size_t skip_frames) {
  if (!event.contains("level")) event["level"] = "fatal";
  capture(std::move(event), {}, current_stack_frames(skip_frames + 1), true);
  // Waits at most the shutdown timeout for the event to leave.
  if (auto c = client()) c->flush(c->options().shutdown_timeout);
}

std::string Hub::capture(Json event, std::vector<Attachment> attachments, const Json& stack, bool fatal) {
  std::shared_ptr<Client> client;
  std::deque<Json> breadcrumbs;
  {
    std::lock_guard lock(mutex_);
    client = client_;
    // Copies are taken so the lock is released before prepare_event runs.
    breadcrumbs = breadcrumbs_;
  }
  if (!client) return {};
  // A fatal error's stack belongs to its exception.
  if (fatal && stack.is_array() && !stack.empty() && event.is_object() && event.contains("exception") &&
      event["exception"].is_object()) {
    // The first exception value gets the stack only if it has none; has_stacktrace then sees it
    // and prepare_event adds no thread.
    Json& values = event["exception"]["values"];
    if (values.is_array() && !values.empty() && values[0].is_object() && !values[0].contains("stacktrace"))
      values[0]["stacktrace"] = Json{{"frames", stack}};
  }
  auto prepared = client->prepare_event(std::move(event), breadcrumbs, stack);
  if (!prepared) return {};
  Envelope envelope = client->event_envelope(*prepared, attachments);
  {
    std::lock_guard lock(mutex_);
    // Only an Ok session counts, and only error-level events; sampled-out events returned earlier
    // and are not counted.
    if (session_ && session_->status == SessionStatus::Ok && is_error_level(*prepared)) {
      ++session_->errors;
      if (fatal) {
        // Its end goes with this event: nothing is left open for the next start to close.
        session_->status = SessionStatus::Crashed;
        fatal_state::clear_session();
      } else {
        fatal_state::set_session_errors(*session_);
      }
      envelope.items.push_back(EnvelopeItem::from_json("session", session_->payload()));
      // Cleared after the payload is built, so later updates no longer carry the init flag.
      session_->init = false;
    }
  }
  // The id is read before the envelope and event are moved.
  std::string id = (*prepared)["event_id"].get<std::string>();
  if (fatal && client->sends()) {
    // Kept on disk until the service has it, so a send cut short by the process's end is
    // retried at the next start.
    auto path = outbox::keep(client->options().database_path, envelope);
    outbox::send_kept(*client, std::move(envelope), std::move(path));
  } else {
    client->send_envelope(std::move(envelope));
  }
  // An event prepared without a transport still returns "", as nothing was sent.
  return client->sends() ? id : std::string();
}

void Hub::start_session() {
  std::shared_ptr<Client> client;
  Json payload;
  {
    std::lock_guard lock(mutex_);
    // No session is made without a release.
    if (!client_ || client_->options().release.empty()) return;
    client = client_;
    Session s;
    s.sid = new_uuid();
    s.started = std::chrono::system_clock::now();
    s.started_steady = std::chrono::steady_clock::now();
    s.release = client->options().release;
    s.environment = client->options().environment;
    // The start payload is taken before init is cleared, and it is sent after the lock is
    // released.
    payload = s.payload();
    s.init = false;
    session_ = std::move(s);
    fatal_state::set_session(*session_);
  }
  Envelope envelope;
  envelope.headers = envelope_headers();
  envelope.items.push_back(EnvelopeItem::from_json("session", payload));
  client->send_envelope(std::move(envelope));
}

void Hub::end_session(SessionStatus status) {
  std::shared_ptr<Client> client;
  Json payload;
  {
    std::lock_guard lock(mutex_);
    if (!client_ || !session_) return;
    client = client_;
    // Only an Ok session sends an end update; the session is cleared in every case.
    if (session_->status == SessionStatus::Ok) {
      session_->status = status;
      payload = session_->payload();
    }
    session_.reset();
    fatal_state::clear_session();
  }
  if (payload.is_null()) return;  // already ended as crashed with its event
  Envelope envelope;
  envelope.headers = envelope_headers();
  envelope.items.push_back(EnvelopeItem::from_json("session", payload));
  client->send_envelope(std::move(envelope));
}

std::optional<Session> Hub::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

ClientGuard::~ClientGuard() {
  Hub& hub = Hub::main();
  // When another client is bound, this one is only closed and the hub is left alone.
  if (hub.client() != client_) {
    client_->close(client_->options().shutdown_timeout);
    return;
  }
  // The session ends before close, so the exit update is sent within the shutdown timeout;
  // unbinding comes last.
  hub.end_session(SessionStatus::Exited);
  client_->close(client_->options().shutdown_timeout);
  hub.bind(nullptr);
}

void ClientGuard::start() {
  if (started_) return;
  started_ = true;
  // What the process has loaded by now (the windowing and web libraries among them).
  refresh_module_list();
  // Leftovers from earlier runs are sent before the new session starts.
  outbox::send_pending(*client_);
  if (client_->options().auto_session_tracking) Hub::main().start_session();
}

std::unique_ptr<ClientGuard> init(Options options, Start when) {
  auto client = std::make_shared<Client>(std::move(options));
  Hub::main().bind(client);
  // fatal_state is configured before the handlers are installed.
  fatal_state::configure(client->options());
  if (client->options().fatal_error_handlers) install_fatal_handlers();
  auto guard = std::make_unique<ClientGuard>(client);
  if (when == Start::Now) guard->start();
  return guard;
}

}  // namespace harvelo::crash
