// A transport that keeps what it is given in memory, for tests: every envelope is taken at once
// and its outcome reported on the caller's thread.
#pragma once

#include <mutex>
#include <vector>

#include "crash_client/transport.hpp"

namespace harvelo::crash {

class MemoryTransport final : public Transport {
 public:
  // The outcome reported for the envelopes sent from now on.
  void set_delivering(bool delivering);
  // What it was given, in order.
  std::vector<Envelope> sent() const;

  // Refused once closed.
  bool send(Envelope envelope, Done done = {}) override;
  bool flush(std::chrono::milliseconds timeout) override;
  void close(std::chrono::milliseconds timeout) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Envelope> sent_;
  bool delivering_ = true;
  bool closed_ = false;
};

}  // namespace harvelo::crash
