/*
 * Builds the JSON of the process's release-health session: the protocol update sent while the
 * session runs, and the smaller record kept on disk while it is open. abnormal_session_envelope
 * turns such a record from an earlier run into a closing "abnormal" update, wrapped in a one-item
 * envelope.
 */
#include "crash_client/session.hpp"

#include "crash_client/client.hpp"

namespace harvelo::crash {
namespace {

// The fallback after the switch covers a value outside the four enumerators, which is reported as
// "ok".
const char* status_name(SessionStatus s) {
  switch (s) {
    case SessionStatus::Ok: return "ok";
    case SessionStatus::Exited: return "exited";
    case SessionStatus::Crashed: return "crashed";
    case SessionStatus::Abnormal: return "abnormal";
  }
  return "ok";
}

}  // namespace

// Each call stamps the current wall time as the timestamp, so two payloads of one session differ
// in that field.
Json Session::payload() const {
  Json p = {{"sid", sid},
            {"init", init},
            {"started", rfc3339(started)},
            {"timestamp", rfc3339_now()},
            {"status", status_name(status)},
            {"errors", errors},
            {"attrs", Json{{"release", release}, {"environment", environment}}}};
  // Duration is measured on the steady clock from started_steady, so wall-clock changes do not
  // distort it; it is sent only once the session is no longer Ok.
  if (status != SessionStatus::Ok)
    p["duration"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady).count();
  return p;
}

// The record leaves out status, init and timestamp, which the closing update fills in itself.
Json Session::record() const {
  return Json{{"sid", sid},
              {"started", rfc3339(started)},
              {"errors", errors},
              {"release", release},
              {"environment", environment}};
}

std::optional<Envelope> abnormal_session_envelope(const std::string& text) {
  auto session = parse_json_bounded(text);
  if (!session || !session->is_object()) return std::nullopt;
  // A record lacking any of these three keys, or holding a non-string or empty string for one, is
  // not closed.
  for (const char* key : {"sid", "started", "release"}) {
    auto it = session->find(key);
    if (it == session->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  }
  auto environment = session->find("environment");
  auto errors = session->find("errors");
  // init is false because this update closes the recorded session rather than starting it. errors
  // counts only when stored as an unsigned number, otherwise 0, and a missing or non-string
  // environment becomes "production".
  Json update = {
      {"sid", (*session)["sid"]},
      {"init", false},
      {"started", (*session)["started"]},
      {"timestamp", rfc3339_now()},
      {"status", "abnormal"},
      {"errors", errors != session->end() && errors->is_number_unsigned() ? errors->get<std::uint32_t>() : 0},
      {"attrs", Json{{"release", (*session)["release"]},
                     {"environment",
                      environment != session->end() && environment->is_string() ? *environment : Json("production")}}}};
  Envelope envelope;
  envelope.headers =
      Json{{"sent_at", rfc3339_now()}, {"sdk", Json{{"name", kClientName}, {"version", kClientVersion}}}};
  envelope.items.push_back(EnvelopeItem::from_json("session", update));
  return envelope;
}

}  // namespace harvelo::crash
