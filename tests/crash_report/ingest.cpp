/*
 * Runs the Node.js ingest server and helper scripts as child processes and turns the server's
 * output into JSON records the tests can wait on. The constructor spawns the server with pipes on
 * its input and output, reads one line for the port, then starts a reader thread that appends each
 * later line that parses as JSON under the mutex and wakes waiters. The destructor closes the
 * server's input and terminates it before joining the reader.
 */
#include "tests/crash_report/ingest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

extern char** environ;

namespace harvelo::testing {
namespace {

std::string script_path(const std::string& name) {
  return std::string(HARVELO_INGEST_DIR) + "/" + name;
}

// Runs node found on PATH, in the ingest folder. Output always goes to out_fd; input is redirected
// only when in_fd is not negative. Returns -1 when the spawn fails.
pid_t spawn_node(const std::vector<std::string>& args, int in_fd, int out_fd) {
  std::vector<std::string> argv_text{"node"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addchdir_np(&actions, HARVELO_INGEST_DIR);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

IngestServer::IngestServer(std::vector<std::string> args) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children, while dup2 gives the server copies
  // without the flag. On failure port_ stays 0, so started() is false.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  args.insert(args.begin(), script_path("server.mjs"));
  pid_ = spawn_node(args, in[0], out[1]);
  // The parent drops the server's ends, so the reader sees end of file once the server exits.
  close(in[0]);
  close(out[1]);
  to_server_ = in[1];
  from_server_ = out[0];
  if (pid_ < 0) return;
  // The first line names the port.
  std::string line;
  char c;
  while (read(from_server_, &c, 1) == 1 && c != '\n') line += c;
  // A prefix test: "port 41234" gives 41234. Any other first line leaves port_ at 0.
  if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
  reader_ = std::thread([this] { read_output(); });
}

IngestServer::~IngestServer() {
  if (to_server_ >= 0) close(to_server_);
  // The server must exit before the join, because its exit closes the write end the reader is
  // blocked on.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (from_server_ >= 0) close(from_server_);
}

void IngestServer::read_output() {
  std::string pending;
  std::array<char, 65536> buf;
  ssize_t n;
  // One read may hold part of a line or several lines; pending keeps the unfinished tail until its
  // newline arrives.
  while ((n = read(from_server_, buf.data(), buf.size())) > 0) {
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      // Parsing without exceptions: a line that is not JSON comes back discarded and is skipped.
      Json record = Json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (record.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(record));
      arrived_.notify_all();
    }
  }
}

std::string IngestServer::dsn(const std::string& project) const {
  return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

std::vector<Json> IngestServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// Returns everything received so far, even after a timeout, so callers must check the size.
std::vector<Json> IngestServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  return received_;
}

Json IngestServer::wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  Json found;
  // Each wake-up rescans the whole list, so records that arrived before the call also match. The
  // first match in arrival order wins, and found stays null on timeout.
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& r : received_)
      if (match(r)) return found = r, true;
    return false;
  });
  return found;
}

std::vector<Json> items_of(const Json& envelope, const std::string& type) {
  std::vector<Json> out;
  if (!envelope.contains("items")) return out;
  for (const auto& item : envelope["items"])
    if (item["headers"].value("type", "") == type) out.push_back(item);
  return out;
}

std::string run_node_script(const std::string& script, const std::vector<std::string>& args) {
  int out[2];
  // Reads until end of file; a failed spawn leaves no writer, so the result is empty.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> all{script_path(script)};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = spawn_node(all, -1, out[1]);
  close(out[1]);
  std::string text;
  std::array<char, 4096> buf;
  ssize_t n;
  while ((n = read(out[0], buf.data(), buf.size())) > 0) text.append(buf.data(), static_cast<std::size_t>(n));
  close(out[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace harvelo::testing
