// The release-health session of the process: its updates as the protocol has them, and the
// record kept on disk while it is open so that the next start can close a session its run left
// open (killed) as abnormal.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "crash_client/envelope.hpp"

namespace harvelo::crash {

enum class SessionStatus { Ok, Exited, Crashed, Abnormal };

struct Session {
  std::string sid;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point started_steady;
  SessionStatus status = SessionStatus::Ok;
  unsigned errors = 0;
  bool init = true;  // the first update sent carries init
  std::string release;
  std::string environment;

  // The protocol's update of the session as it stands.
  Json payload() const;
  // What the open session's file holds.
  Json record() const;
};

// The update that closes, as abnormal, the session whose record is `text`; nullopt when it is
// not such a record.
std::optional<Envelope> abnormal_session_envelope(const std::string& text);

}  // namespace harvelo::crash
