// A process that sets up the crash-report client the way the application does and then ends
// as told:
//   crash_child <endpoint> <database folder> segv|abort|terminate|kill|start
// "start" only starts (sending what an earlier run left behind) and ends normally; "kill" ends
// with SIGKILL, which no handler sees.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crash_client/client.hpp"
#include "harvelo/version.hpp"

// Under AddressSanitizer the fatal signals stay with the crash-report client's handlers, which
// are what this child exercises.
extern "C" const char* __asan_default_options() {
  return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}

namespace {

// The fault itself, not the sanitizer's report of it, is what this child is for.
[[gnu::noinline, gnu::no_sanitize("null")]] void write_through_null(volatile int* target) {
  *target = 42;
}

[[gnu::noinline]] void crash_in_a_nested_call(int depth) {
  if (depth > 0) return crash_in_a_nested_call(depth - 1);
  write_through_null(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  harvelo::crash::Options options;
  options.dsn = harvelo::crash::parse_dsn(argv[1]);
  options.release = "harvelo@" + std::string(harvelo::kVersion);
  options.database_path = argv[2];
  auto guard = harvelo::crash::init(options);
  // Let the session at start go out before the end.
  guard->client()->flush(std::chrono::seconds(5));
  std::string what = argv[3];
  if (what == "segv") crash_in_a_nested_call(3);
  if (what == "abort") std::abort();
  if (what == "kill") ::raise(SIGKILL);
  if (what == "terminate") throw std::runtime_error("nobody catches this");
  guard.reset();
  return 0;
}
