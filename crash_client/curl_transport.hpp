// Sends envelopes to the project's envelope URL with libcurl from a thread of its own. The queue is
// bounded (a full queue drops the newest envelope); the service's rate-limit answers hold
// later sends of the limited categories; closing waits for the queue at most the given time
// and then abandons what is still in flight, so a silent endpoint never holds the caller up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "crash_client/dsn.hpp"
#include "crash_client/envelope.hpp"
#include "crash_client/rate_limits.hpp"
#include "crash_client/transport.hpp"

namespace harvelo::crash {

struct TransportOptions {
  std::string user_agent;   // also the client name of the authentication header
  std::string http_proxy;   // empty: none
  std::string https_proxy;  // empty: the plain proxy
  bool accept_invalid_certs = false;
  std::string ca_file;  // extra trust anchors (tests); empty: the system's
  std::size_t queue_capacity = 30;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds request_timeout{30000};
};

// `done` is called on the transport thread.
class CurlTransport final : public Transport {
 public:
  CurlTransport(Dsn dsn, TransportOptions options);
  ~CurlTransport() override;  // close(0)
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Refused when the queue is full or the transport closed.
  bool send(Envelope envelope, Done done = {}) override;
  bool flush(std::chrono::milliseconds timeout) override;
  // flush(timeout), then stops the thread, abandoning a request still in flight.
  void close(std::chrono::milliseconds timeout) override;

 private:
  struct Job {
    Envelope envelope;
    Done done;
  };
  void run();
  bool post(const std::string& body, long& status, std::string& rate_limits, std::string& retry_after);
  bool stopping() const;

  Dsn dsn_;
  TransportOptions options_;
  std::string url_;
  std::string auth_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // work arrived or stop
  std::condition_variable drained_;  // queue empty and nothing in flight
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stop_ = false;
  RateLimits limits_;  // transport thread only

  struct Multi;
  std::unique_ptr<Multi> multi_;
  std::thread thread_;
};

}  // namespace harvelo::crash
