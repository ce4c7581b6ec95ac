// Single-instance guard for Linux.
//
// The first process of a user takes an exclusive flock on "instance.lock" and listens on the
// Unix-domain socket "instance.sock", both in a private directory named after the application
// identifier:
//   $XDG_RUNTIME_DIR/<identifier>/        (when XDG_RUNTIME_DIR is an absolute path)
//   /tmp/<identifier>-<uid>/              (otherwise)
//   <runtime_dir_override>/<identifier>/  (when an override is given; tests use it)
// The directory must be ours and carry no group/other permission bits; anything else is refused.
//
// A later launch finds the lock taken, connects to the socket, sends its arguments and working
// directory as one framed message and waits for a one-byte acknowledgement, trying again for a
// few seconds when the instance is busy (a flood of connections delays a launch but does not
// fail it). The caller then ends that process with exit code 0. The kernel drops the flock when a process dies, so a
// socket file left behind by a killed instance is simply replaced by the next first instance.
//
// Wire format: a 4-byte big-endian body length, then a JSON body {"args":[...],"cwd":"..."}.
// Bodies above `kMaxHandOverBytes` are refused by the listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/posix.hpp"
#include "framework/result.hpp"

namespace harvelo::fw {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;

  bool operator==(const HandOver&) const = default;
};

inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

// The JSON body of a hand-over message (no length prefix). Bytes that are not valid UTF-8 are
// replaced by U+FFFD so that any argument list can be encoded.
std::string encode_hand_over(const HandOver& hand_over);
// Parses a JSON body; nullopt unless it is an object with "args" (array of strings) and "cwd"
// (string).
std::optional<HandOver> decode_hand_over(std::string_view body);
// Length prefix + body, as sent on the socket.
std::string frame_hand_over(std::string_view body);

class SingleInstance {
 public:
  // How long the listener waits for a connected peer to deliver its whole message. Peers are
  // served side by side, at most kMaxPeers waiting at once (the oldest is dropped past that).
  static constexpr std::chrono::milliseconds kPeerReadTimeout{500};
  static constexpr int kMaxPeers = 64;
  // How long a later launch keeps trying to reach a running instance that holds the lock (a
  // connection refused, dropped or not acknowledged is tried again within it).
  static constexpr std::chrono::milliseconds kConnectRetryWindow{5000};
  // How long a later launch waits for the acknowledgement once its message is sent.
  static constexpr std::chrono::milliseconds kAckTimeout{3000};

  // Either makes this process the running instance (handed_over() == false; the listener
  // thread calls `on_second_instance` for each later launch, on that thread), or hands `self`
  // over to the running instance (handed_over() == true; the caller should exit with code 0).
  // Errors: unusable identifier, directory or socket path; lock or socket failures; a running
  // instance that holds the lock but cannot be reached or does not acknowledge.
  static Result<std::unique_ptr<SingleInstance>> acquire(std::string_view identifier, const HandOver& self,
                                                         std::function<void(HandOver)> on_second_instance,
                                                         std::filesystem::path runtime_dir_override = {});

  ~SingleInstance();  // stops the listener, removes the socket, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process handed its launch over to an already running instance.
  bool handed_over() const { return handed_over_; }
  const std::filesystem::path& directory() const { return dir_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  Status start_listening();
  struct Peer;
  void listen_loop();
  void accept_peers(std::vector<Peer>& peers);
  bool read_peer(Peer& peer);
  void serve(int conn_fd, std::string_view body);

  bool handed_over_ = false;
  std::filesystem::path dir_;
  std::filesystem::path socket_path_;
  std::function<void(HandOver)> on_second_instance_;
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  UniqueFd wake_read_fd_;
  UniqueFd wake_write_fd_;
  std::thread listener_;
};

}  // namespace harvelo::fw
