// The local ingest server (ingest/server.mjs, run with Node.js) as the tests see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace harvelo::testing {

using Json = nlohmann::json;

class IngestServer {
 public:
  // `args` go to the server (e.g. {"--mode", "429", "--retry-after", "1"}).
  explicit IngestServer(std::vector<std::string> args = {});
  ~IngestServer();
  IngestServer(const IngestServer&) = delete;
  IngestServer& operator=(const IngestServer&) = delete;

  bool started() const { return port_ != 0; }
  int port() const { return port_; }
  // An endpoint address of this server for `project`.
  std::string dsn(const std::string& project = "42") const;

  std::vector<Json> received() const;
  // Waits until at least `count` envelopes arrived; returns what arrived.
  std::vector<Json> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // Waits for an envelope that satisfies `match`; null when none came in time.
  Json wait_for(const std::function<bool(const Json&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  void read_output();

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Json> received_;
  std::thread reader_;
};

// The items of a received envelope of the given type.
std::vector<Json> items_of(const Json& envelope, const std::string& type);
// Runs a Node.js script of tests/crash_report/ingest with arguments; its standard output.
std::string run_node_script(const std::string& script, const std::vector<std::string>& args = {});

}  // namespace harvelo::testing
