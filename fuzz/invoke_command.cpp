// Calls as pages make them, through the whole path a call takes in the application: the posted
// message is parsed, the framework routes it (permission check, its own commands, the plugins)
// or hands it to the shell's dispatcher, the command reads its arguments and runs, and the answer
// goes back as the reply text. One input is a flags byte, then up to eight messages separated by
// NUL bytes (a NUL cannot occur inside a JSON text), so sequences such as load, set, save reach
// the later steps.
//
// Flags: bits 0-1 the calling window ("main", "pip", "other"), bit 2 a page of another origin,
// bit 3 the compact window is opened first, bit 4 its page has announced itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/backends/gtk/ipc.hpp"
#include "fuzz/support.hpp"

using namespace harvelo;

namespace {

constexpr int kMaxCalls = 8;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t flags = input.byte();
  static constexpr std::string_view kLabels[] = {"main", "pip", "other", "main"};
  std::string label(kLabels[flags & 3]);
  bool local = (flags & 4) == 0;

  fuzz::Shell shell;
  if ((flags & 8) != 0) (void)shell.call("main", "open_pip_window", fw::Json::object());
  if ((flags & 16) != 0) (void)shell.call("pip", "pip_ready", fw::Json::object());

  for (int i = 0; i < kMaxCalls && !input.empty(); ++i) {
    auto call = fw::gtk::parse_call(input.until('\0'));
    if (!call) continue;
    fw::InvokeAnswer answer =
        shell.call(fw::InvokeRequest{call.value().command, std::move(call.value().body), label, local});
    if (!local) HARVELO_FUZZ_CHECK(!answer.ok);
    fw::Json reply = fw::Json::parse(fw::gtk::reply_text(answer), nullptr, false);
    HARVELO_FUZZ_CHECK(reply.is_object() && (reply.contains("ok") || reply.contains("err")));
  }
  return 0;
}
