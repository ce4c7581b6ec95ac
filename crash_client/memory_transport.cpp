/*
 * Records envelopes under one mutex. After close, send returns false without storing anything or
 * calling `done`. flush and close ignore their timeouts, because nothing is ever in flight.
 */
#include "crash_client/memory_transport.hpp"

namespace harvelo::crash {

void MemoryTransport::set_delivering(bool delivering) {
  std::lock_guard lock(mutex_);
  delivering_ = delivering;
}

std::vector<Envelope> MemoryTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool MemoryTransport::send(Envelope envelope, Done done) {
  bool delivered = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    sent_.push_back(std::move(envelope));
    delivered = delivering_;
  }
  // Called after the lock is released, so a callback that calls sent() or send() does not deadlock
  // on the non-recursive mutex.
  if (done) done(delivered);
  return true;
}

bool MemoryTransport::flush(std::chrono::milliseconds) {
  return true;
}

void MemoryTransport::close(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace harvelo::crash
