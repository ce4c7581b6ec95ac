#include "src/fatal.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace harvelo {
namespace {
std::atomic<std::thread::id> loop_thread{};
}

void mark_event_loop_thread() {
  loop_thread = std::this_thread::get_id();
}

void fatal(const std::string& message) {
  if (std::this_thread::get_id() == loop_thread.load()) {
    std::fprintf(stderr, "fatal error on the main thread: %s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  throw FatalError(message);
}

}  // namespace harvelo
