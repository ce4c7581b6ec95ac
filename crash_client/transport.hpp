// How envelopes reach the service: queued, sent from elsewhere, each one's outcome reported.
// The client sends through libcurl (curl_transport.hpp); tests may keep envelopes in memory
// (memory_transport.hpp).
#pragma once

#include <chrono>
#include <functional>

#include "crash_client/envelope.hpp"

namespace harvelo::crash {

class Transport {
 public:
  // Called once per envelope taken: true when the service accepted it.
  using Done = std::function<void(bool delivered)>;

  virtual ~Transport() = default;

  // False (and `done(false)` not called) when the envelope is not taken.
  virtual bool send(Envelope envelope, Done done = {}) = 0;
  // Waits until everything taken has been handled or `timeout` passed; true when drained.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // flush(timeout), then takes nothing more.
  virtual void close(std::chrono::milliseconds timeout) = 0;
};

}  // namespace harvelo::crash
