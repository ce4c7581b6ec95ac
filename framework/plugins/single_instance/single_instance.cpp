/*
 * Decides whether this process is the user's first running instance of an application, or hands
 * its launch over to the one already running. acquire prepares a private directory and then loops.
 * Taking an exclusive flock on the lock file makes this process the first instance, which binds a
 * Unix socket and starts a listener thread. Finding the lock held, it connects instead, sends a
 * length-prefixed JSON message and waits for a one-byte acknowledgement, retrying within a window.
 * The listener thread shares the socket, wake pipe and callback with the object; the destructor
 * stops it through the pipe before removing the socket.
 */
#include "framework/plugins/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "framework/json.hpp"
#include "framework/log.hpp"

namespace harvelo::fw {
namespace {

constexpr std::string_view kTarget = "harvelo::single_instance";
// The byte serve sends once a message decodes, and the one hand_over expects back; any other byte
// counts as no acknowledgement.
constexpr char kAck = 0x01;
// Pause between passes of acquire's loop: a busy or starting instance is tried about twenty times
// a second rather than spun on.
constexpr std::chrono::milliseconds kRetryPause{50};

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline makes poll return at once instead of getting a negative,
// unlimited timeout.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Allows 1 to 200 letters, digits, '.', '-' and '_', but not "." or "..". With no '/' allowed, the
// identifier stays a single path component under the base.
bool valid_identifier(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The override wins, then XDG_RUNTIME_DIR when it starts with '/'. Otherwise /tmp is used, with
// the effective uid appended, e.g. "app-1000" for uid 1000.
std::filesystem::path instance_dir(std::string_view identifier, const std::filesystem::path& override_base) {
  if (!override_base.empty()) return override_base / std::string(identifier);
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(identifier);
  return std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::geteuid());
}

// Creates the directory if needed, then insists that it is a real directory owned by us with no
// group/other access: anyone else able to write there could impersonate the running instance.
// A folder of ours with a wider mode (left so by hand or by an older tool) is tightened; one of
// anybody else's is refused with what to do about it.
Status prepare_dir(const std::filesystem::path& dir) {
  // EEXIST is accepted because the checks below apply to an existing directory as well as to a new
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(fmt::format("cannot create the instance directory {}: {}", dir.string(), errno_text(errno)));
  }
  const std::string fix = fmt::format(
      "remove it (rm -r {}) or set XDG_RUNTIME_DIR to a private folder of yours, "
      "then start again",
      dir.string());
  // O_NOFOLLOW makes a symlink fail with ELOOP, and O_DIRECTORY makes another non-directory fail
  // with ENOTDIR. The later checks use this descriptor, so they see the object actually opened.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return make_error(fmt::format("the instance directory {} is not a directory: {}", dir.string(), fix));
    }
    return make_error(fmt::format("cannot open the instance directory {}: {}", dir.string(), errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return make_error(fmt::format("cannot inspect the instance directory {}: {}", dir.string(), errno_text(errno)));
  }
  if (st.st_uid != ::geteuid()) {
    return make_error(fmt::format("the instance directory {} belongs to uid {}, not to you (uid {}): {}", dir.string(),
                                  st.st_uid, ::geteuid(), fix));
  }
  // Any group or other bit leads to a chmod to 0700 through the same descriptor. Mode 755, for
  // example, is tightened and logged, while a failed chmod refuses the directory.
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd.get(), 0700) != 0) {
      return make_error(
          fmt::format("the instance directory {} is accessible to others (mode {:o}) and cannot be "
                      "made private: {}",
                      dir.string(), st.st_mode & 07777, errno_text(errno)));
    }
    log::warn(kTarget, "the instance directory {} was accessible to others (mode {:o}); made it private (0700)",
              dir.string(), st.st_mode & 07777);
  }
  return {};
}

Result<UniqueFd> open_lock(const std::filesystem::path& path) {
  // Created with mode 0600 when missing; a symlink fails to open, and the fstat check refuses
  // anything not a regular file owned by the effective uid.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return make_error(fmt::format("cannot open the lock file {}: {}", path.string(), errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return make_error(fmt::format("the lock file {} is not a regular file of ours", path.string()));
  }
  return fd;
}

enum class LockOutcome { Taken, Busy, Failed };

// Non-blocking, so acquire can go on to connecting. EINTR retries, EWOULDBLOCK means another
// process holds the lock, and any other error is Failed with errno left for the caller.
LockOutcome try_lock(int fd) {
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::Taken;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockOutcome::Busy : LockOutcome::Failed;
  }
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy includes the terminating NUL; acquire refuses paths whose length is not below
  // sun_path's size.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);  // length checked by acquire
  return addr;
}

enum class Io { Ok, Closed, TimedOut, Stopped, Failed };

// Waits for `events` on `fd`, or for the wake pipe (when given), or for the deadline.
Io wait_for(int fd, short events, int wake_fd, Clock::time_point deadline) {
  while (true) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // A wake_fd of -1 polls only the first entry.
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Io::Failed;
    }
    if (n == 0) return Io::TimedOut;
    // A wake-up wins over readiness. Ok also covers error and hang-up events on fd, which the
    // caller's next recv or send then reports.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) return Io::Stopped;
    return Io::Ok;
  }
}

// Reads exactly n bytes from a non-blocking socket, waiting whenever it would block. End of stream
// before n bytes is Closed, and a timeout or wake ends it with that outcome.
Io read_exact(int fd, char* buf, std::size_t n, int wake_fd, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return Io::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    if (Io w = wait_for(fd, POLLIN, wake_fd, deadline); w != Io::Ok) return w;
  }
  return Io::Ok;
}

// Sends all of data, waiting for room when the socket buffer is full. MSG_NOSIGNAL turns a closed
// peer into an EPIPE error, and so Failed, rather than a SIGPIPE.
Io write_all(int fd, std::string_view data, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r >= 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
    if (Io w = wait_for(fd, POLLOUT, -1, deadline); w != Io::Ok) return w;
  }
  return Io::Ok;
}

enum class ConnectOutcome { Connected, NotListening, Failed };

// On Connected the non-blocking socket moves into out. On Failed, error holds the message.
// NotListening leaves both untouched, so acquire can retry.
ConnectOutcome try_connect(const std::filesystem::path& socket_path, UniqueFd& out, std::string& error) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    error = fmt::format("cannot create a socket: {}", errno_text(errno));
    return ConnectOutcome::Failed;
  }
  sockaddr_un addr = socket_address(socket_path);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    out = std::move(fd);
    return ConnectOutcome::Connected;
  }
  // Missing socket, nobody listening yet, or a full backlog: the running instance may still be
  // starting up or busy.
  if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return ConnectOutcome::NotListening;
  error = fmt::format("cannot connect to {}: {}", socket_path.string(), errno_text(errno));
  return ConnectOutcome::Failed;
}

// Encodes self, or an argument-free body when over the limit, then frames and sends it under one
// deadline. That deadline is the later of the retry deadline and now plus kAckTimeout, so with 1 s
// of the window left it still waits 3 s.
Status hand_over(int fd, const HandOver& self, Clock::time_point retry_deadline) {
  std::string body = encode_hand_over(self);
  if (body.size() > kMaxHandOverBytes) {
    // The running instance would refuse the message; the launch still has to reach it.
    log::warn(kTarget, "hand-over of {} bytes exceeds {} bytes; sending it without arguments", body.size(),
              kMaxHandOverBytes);
    body = encode_hand_over(HandOver{{}, self.cwd});
  }
  std::string frame = frame_hand_over(body);
  // Within the retry window, but always long enough for a busy instance to answer.
  auto deadline = std::max(retry_deadline, Clock::now() + SingleInstance::kAckTimeout);
  if (write_all(fd, frame, deadline) != Io::Ok) return make_error("cannot send the launch to the running instance");
  char ack = 0;
  // The reply is one byte, read with no wake pipe. A close, a timeout or a wrong byte all become
  // the same error, which acquire retries while its window lasts.
  Io r = read_exact(fd, &ack, 1, -1, deadline);
  if (r != Io::Ok || ack != kAck) return make_error("the running instance did not acknowledge the launch");
  return {};
}

}  // namespace

std::string encode_hand_over(const HandOver& hand_over) {
  nlohmann::json j = {{"args", hand_over.args}, {"cwd", hand_over.cwd}};
  // Compact output without ASCII escaping; invalid UTF-8 is replaced rather than thrown on, so
  // encoding does not fail on odd arguments.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HandOver> decode_hand_over(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::nullopt;
  const nlohmann::json& j = parsed.value();
  if (!j.is_object()) return std::nullopt;
  auto args = j.find("args");
  auto cwd = j.find("cwd");
  // Both keys are required with the right types; extra keys are ignored.
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  HandOver out;
  out.args.reserve(args->size());
  for (const auto& a : *args) {
    // A single non-string argument rejects the whole message.
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

std::string frame_hand_over(std::string_view body) {
  // The length goes out as four big-endian bytes: a 300-byte body is prefixed 00 00 01 2C, which
  // read_peer rebuilds by shifting in the same order.
  auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame.append(body);
  return frame;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string_view identifier, const HandOver& self,
                                                                std::function<void(HandOver)> on_second_instance,
                                                                std::filesystem::path runtime_dir_override) {
  if (!valid_identifier(identifier)) {
    return make_error(fmt::format("invalid application identifier \"{}\"", identifier));
  }
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->dir_ = instance_dir(identifier, runtime_dir_override);
  si->socket_path_ = si->dir_ / "instance.sock";
  // Checked before anything is created, since socket_address copies the path and its NUL into the
  // fixed sun_path.
  if (si->socket_path_.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return make_error(fmt::format("the socket path {} is longer than the {} bytes a Unix socket address holds",
                                  si->socket_path_.string(), sizeof(sockaddr_un::sun_path) - 1));
  }
  if (Status s = prepare_dir(si->dir_); !s) return s.error();

  auto lock = open_lock(si->dir_ / "instance.lock");
  if (!lock) return lock.error();
  UniqueFd lock_fd = std::move(lock).value();

  // One deadline covers every retry of this launch, whether the socket is missing or refusing, or
  // the hand-over fails.
  auto deadline = Clock::now() + kConnectRetryWindow;
  while (true) {
    // The lock is tried again on each pass, so if the running instance exits within the window,
    // this process becomes the first instance.
    LockOutcome l = try_lock(lock_fd.get());
    if (l == LockOutcome::Failed) {
      // errno is saved before the message is built, since formatting could overwrite it.
      int err = errno;
      return make_error(fmt::format("cannot lock {}: {}", (si->dir_ / "instance.lock").string(), errno_text(err)));
    }
    if (l == LockOutcome::Taken) {
      // The lock and the callback are stored before start_listening, whose thread reads the
      // callback.
      si->lock_fd_ = std::move(lock_fd);
      si->on_second_instance_ = std::move(on_second_instance);
      if (Status s = si->start_listening(); !s) return s.error();
      log::debug(kTarget, "running as the first instance, listening on {}", si->socket_path_.string());
      return si;
    }

    UniqueFd conn;
    std::string error;
    ConnectOutcome c = try_connect(si->socket_path_, conn, error);
    if (c == ConnectOutcome::Failed) return make_error(std::move(error));
    if (c == ConnectOutcome::Connected) {
      Status s = hand_over(conn.get(), self, deadline);
      if (s) {
        log::debug(kTarget, "launch handed over to the running instance");
        // Only the first instance keeps the lock, so here the local lock descriptor closes on
        // return and lock_fd_ stays empty.
        si->handed_over_ = true;
        return si;
      }
      // A busy instance may have dropped this connection: try again while there is time.
      if (Clock::now() >= deadline) return s.error();
    } else if (Clock::now() >= deadline) {
      return make_error(
          fmt::format("another instance holds the lock but does not listen on {}", si->socket_path_.string()));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

Status SingleInstance::start_listening() {
  // We hold the lock, so whatever socket file is there was left by a dead instance.
  if (::unlink(socket_path_.c_str()) != 0 && errno != ENOENT) {
    return make_error(fmt::format("cannot remove the stale socket {}: {}", socket_path_.string(), errno_text(errno)));
  }
  // Non-blocking, so accept4 in accept_peers can drain the backlog and stop on EAGAIN.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return make_error(fmt::format("cannot create a socket: {}", errno_text(errno)));
  sockaddr_un addr = socket_address(socket_path_);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return make_error(fmt::format("cannot bind {}: {}", socket_path_.string(), errno_text(errno)));
  }
  // On the failures after bind, the socket file is unlinked, so none is left behind that nobody
  // listens on.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(socket_path_.c_str());
    return make_error(fmt::format("cannot listen on {}: {}", socket_path_.string(), errno_text(err)));
  }
  int pipe_fds[2];
  // The pipe lets the destructor wake the listener out of poll.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::unlink(socket_path_.c_str());
    return make_error(fmt::format("cannot create the listener's wake pipe: {}", errno_text(err)));
  }
  // All members are set before the thread starts. The thread captures this, which stays valid
  // because the destructor joins it first.
  listen_fd_ = std::move(fd);
  wake_read_fd_.reset(pipe_fds[0]);
  wake_write_fd_.reset(pipe_fds[1]);
  listener_ = std::thread([this] { listen_loop(); });
  return {};
}

// One connection of the listener: its frame as received so far and when it must be complete.
struct SingleInstance::Peer {
  UniqueFd fd;
  // Set when the peer is accepted to now plus kPeerReadTimeout; the whole frame must arrive before
  // it.
  Clock::time_point deadline;
  // The bytes so far, including the 4-byte length prefix.
  std::string received;
};

void SingleInstance::listen_loop() {
  // Peers are served side by side, each with its own deadline, so no connection, however slow
  // or silent, holds up a real launch; past kMaxPeers the oldest is dropped.
  std::vector<Peer> peers;
  // Entry 0 is the listening socket, entry 1 the wake pipe, and entry i + 2 is peers[i]; the list
  // is rebuilt on every pass.
  std::vector<pollfd> fds;
  while (true) {
    fds.assign({{listen_fd_.get(), POLLIN, 0}, {wake_read_fd_.get(), POLLIN, 0}});
    auto next = Clock::time_point::max();
    for (const auto& peer : peers) {
      fds.push_back({peer.fd.get(), POLLIN, 0});
      next = std::min(next, peer.deadline);
    }
    // With no peers waiting, it blocks without limit. Otherwise it waits until the earliest
    // deadline, at least 1 ms: peers due in 120 ms and 400 ms give 120.
    int timeout = peers.empty() ? -1 : std::max(1, remaining_ms(next));
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "listener stopped: poll failed: {}", errno_text(errno));
      return;
    }
    // A stop request wins; returning closes every pending peer along with the vector.
    if ((fds[1].revents & POLLIN) != 0) return;
    // Readable peers first: their slots are known by position.
    std::vector<bool> done(peers.size(), false);
    for (size_t i = 0; i < peers.size(); ++i) {
      if (fds[i + 2].revents != 0) done[i] = read_peer(peers[i]);
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!done[i] && peers[i].deadline <= now) {
        log::warn(kTarget, "ignoring an incomplete hand-over message");
        done[i] = true;
      }
    }
    size_t kept = 0;
    // Compaction keeps the order, so peers.front() stays the oldest, which accept_peers drops
    // first.
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!done[i]) peers[kept++] = std::move(peers[i]);
    }
    peers.resize(kept);
    // Accepting comes last because the positions in fds match only the peers that existed at poll
    // time.
    if ((fds[0].revents & POLLIN) != 0) accept_peers(peers);
  }
}

void SingleInstance::accept_peers(std::vector<Peer>& peers) {
  // At most kMaxPeers accepts per pass, so a flood still returns to poll, where the wake pipe and
  // pending peers are checked. The listening socket stays readable, so the rest are taken on the
  // next pass.
  for (int accepted = 0; accepted < kMaxPeers; ++accepted) {
    UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        log::warn(kTarget, "accept failed: {}", errno_text(errno));
      }
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // A connection whose credentials cannot be read, or whose uid differs from ours, is closed
    // unread.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      log::warn(kTarget, "ignoring a hand-over from another user (uid {})", cred.uid);
      continue;
    }
    Peer peer{std::move(conn), Clock::now() + kPeerReadTimeout, {}};
    // A launch writes its whole frame right after connecting: most are served here at once.
    if (read_peer(peer)) continue;
    // Only a peer still waiting is kept; with kMaxPeers already waiting, the oldest is closed to
    // make room.
    if (peers.size() >= static_cast<size_t>(kMaxPeers)) {
      log::warn(kTarget, "too many pending hand-over connections; dropping the oldest");
      peers.erase(peers.begin());
    }
    peers.push_back(std::move(peer));
  }
}

// Reads what the peer has sent; true when the peer is finished with (served or refused).
bool SingleInstance::read_peer(Peer& peer) {
  char buf[4096];
  while (true) {
    // Drains the socket until it would block, so one call can complete a frame split over several
    // sends.
    ssize_t r = ::recv(peer.fd.get(), buf, sizeof buf, 0);
    if (r > 0) {
      peer.received.append(buf, static_cast<std::size_t>(r));
      if (peer.received.size() >= 4) {
        std::uint32_t n = 0;
        // Rebuilds the big-endian length from the first four bytes each time data arrives: 00 00
        // 01 2C gives 300, so 304 bytes in all must be received.
        for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(peer.received[static_cast<size_t>(i)]);
        // Zero, or more than kMaxHandOverBytes (65536), is refused as soon as the prefix is in,
        // without waiting for the body.
        if (n == 0 || n > kMaxHandOverBytes) {
          log::warn(kTarget, "ignoring a hand-over message of {} bytes (limit {})", n, kMaxHandOverBytes);
          return true;
        }
        if (peer.received.size() >= 4 + static_cast<std::size_t>(n)) {
          // Bytes past the frame are ignored; one connection carries one launch.
          serve(peer.fd.get(), std::string_view(peer.received).substr(4, n));
          return true;
        }
      }
      continue;
    }
    if (r == 0) {
      log::warn(kTarget, "ignoring an incomplete hand-over message");
      return true;
    }
    if (errno == EINTR) continue;
    // It would block: the peer stays pending, and its caller keeps it until its deadline.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    log::warn(kTarget, "ignoring an incomplete hand-over message");
    return true;
  }
}

void SingleInstance::serve(int conn_fd, std::string_view body) {
  // A body that does not decode gets no acknowledgement, so the sender's hand_over fails and
  // acquire retries while its window lasts.
  std::optional<HandOver> launch = decode_hand_over(body);
  if (!launch) {
    log::warn(kTarget, "ignoring a malformed hand-over message");
    return;
  }
  // The acknowledgement only tells the new process it may exit; a lost one changes nothing here.
  (void)::send(conn_fd, &kAck, 1, MSG_NOSIGNAL);
  log::debug(kTarget, "second launch handed over ({} arguments, cwd {})", launch->args.size(), launch->cwd);
  if (!on_second_instance_) return;
  try {
    // Runs on the listener thread, so no other connection is read while it runs. Exceptions are
    // caught, so a failing callback does not end the listener.
    on_second_instance_(std::move(*launch));
  } catch (const std::exception& e) {
    log::error(kTarget, "second-instance callback failed: {}", e.what());
  } catch (...) {
    log::error(kTarget, "second-instance callback failed");
  }
}

SingleInstance::~SingleInstance() {
  // Joinable only when start_listening got as far as starting the thread, which happens only in
  // the first instance.
  if (listener_.joinable()) {
    char wake = 1;
    // One byte on the wake pipe makes listen_loop return; EINTR retries the write.
    while (::write(wake_write_fd_.get(), &wake, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  // Only the first instance owns a listening socket, so a process that handed over never unlinks
  // the running instance's socket. The lock is released afterwards, when lock_fd_ is destroyed.
  if (listen_fd_.valid()) {
    listen_fd_.reset();
    ::unlink(socket_path_.c_str());
  }
  // The lock file stays: removing it would let a racing launch lock a file nobody else sees.
}

}  // namespace harvelo::fw
