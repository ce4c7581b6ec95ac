// The message a page posts for every call (`{"cmd": ..., "args": ...}` or `{"cmd": ..., "bytes":
// "<base64>"}`), and the texts that go back to the page from what it sent: the reply carrying a
// value and the event delivery script carrying a payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/backends/gtk/event_batch.hpp"
#include "framework/backends/gtk/ipc.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto call = fw::gtk::parse_call(message);
  if (!call) {
    HARVELO_FUZZ_CHECK(!call.error().text.empty());
    return 0;
  }
  HARVELO_FUZZ_CHECK(!call.value().command.empty());
  const fw::Json* args = std::get_if<fw::Json>(&call.value().body);
  if (args == nullptr) return 0;

  // Whatever a page sent comes back to a page as valid JSON inside a script.
  std::string reply = fw::gtk::reply_text(fw::InvokeAnswer::success(*args));
  fw::Json parsed = fw::Json::parse(reply, nullptr, false);
  HARVELO_FUZZ_CHECK(parsed.is_object() && parsed.contains("ok"));
  for (char c : reply) HARVELO_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);

  std::string failure = fw::gtk::reply_text(fw::InvokeAnswer::failure(call.value().command));
  parsed = fw::Json::parse(failure, nullptr, false);
  HARVELO_FUZZ_CHECK(parsed.is_object() && parsed.contains("err") && parsed["err"].is_string());

  fw::gtk::EventBatch batch;
  batch.add({{1, 1}}, call.value().command, *args);
  std::string script = batch.take();
  for (char c : script) HARVELO_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
  return 0;
}
