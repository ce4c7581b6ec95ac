// The hand-over message of a second launch, as any local program of the user can send it to the
// running instance: a 4-byte big-endian length, then the JSON body. The body is decoded directly,
// and the whole frame is also sent to a real listener, which must acknowledge exactly the well-
// formed launches and stay up for the next one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "framework/plugins/single_instance/single_instance.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;

namespace {

fw::SingleInstance& running_instance() {
  static std::unique_ptr<fw::SingleInstance> instance = [] {
    auto acquired = fw::SingleInstance::acquire(
        "com.harvelo.fuzz", fw::HandOver{{"harvelo"}, "/"}, [](fw::HandOver) {}, fuzz::scratch_dir() / "runtime");
    if (!acquired || acquired.value()->handed_over()) fuzz::violated("the fuzzing process runs the instance");
    return std::move(acquired).value();
  }();
  return *instance;
}

// Sends `frame`, ends the sending side and returns whether the one-byte acknowledgement came.
bool send_to_listener(const std::filesystem::path& socket_path, std::string_view frame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::violated("a socket can be created");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fuzz::violated("the listener is up");
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may close early on a frame it refuses
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  bool acknowledged = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;  // a signal (libFuzzer's own timers) is no answer
    if (ready <= 0) fuzz::violated("the listener closes every connection in time");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    acknowledged = acknowledged || buf[0] == 0x01;
  }
  ::close(fd);
  return acknowledged;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)running_instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);

  std::optional<fw::HandOver> launch;
  if (frame.size() >= 4) {
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(frame[static_cast<size_t>(i)]);
    std::string_view body = frame.substr(4);
    if (length != 0 && length <= fw::kMaxHandOverBytes && body.size() >= length)
      launch = fw::decode_hand_over(body.substr(0, length));
  }
  if (launch) {
    // What decodes encodes back to the same launch.
    auto again = fw::decode_hand_over(fw::encode_hand_over(*launch));
    HARVELO_FUZZ_CHECK(again.has_value() && *again == *launch);
    HARVELO_FUZZ_CHECK(fw::frame_hand_over(fw::encode_hand_over(*launch)).size() >= 4);
  }

  bool acknowledged = send_to_listener(running_instance().socket_path(), frame);
  HARVELO_FUZZ_CHECK(acknowledged == launch.has_value());
  return 0;
}
