// Crash files as the next start finds them in the crash-report folder: written by the signal
// handler of a crashed run (its header fields, frames and the module section of the objects it
// had loaded), or damaged, cut short, or written by another program. Nothing a crash file names
// is ever opened. A crash file that becomes an envelope must be written and parsed back to the
// same items, its event must carry the fatal exception, and every image of its module list must
// be one the file itself declared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crash_client/client.hpp"
#include "crash_client/fatal.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;
using crash::Json;

namespace {

const crash::Client& reader() {
  static const crash::Client client = [] {
    crash::Options options;
    options.release = "harvelo@0.1.13";
    return crash::Client(options);
  }();
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto envelope = crash::envelope_from_crash_file(text, reader());
  if (!envelope) return 0;

  auto parsed = crash::Envelope::parse(envelope->serialize());
  HARVELO_FUZZ_CHECK(parsed.has_value());
  HARVELO_FUZZ_CHECK(parsed->items.size() == envelope->items.size());
  for (std::size_t i = 0; i < parsed->items.size(); ++i)
    HARVELO_FUZZ_CHECK(parsed->items[i].payload == envelope->items[i].payload);

  auto event = parsed->event();
  HARVELO_FUZZ_CHECK(event.has_value() && (*event)["level"] == "fatal");
  const Json& values = (*event)["exception"]["values"];
  HARVELO_FUZZ_CHECK(values.is_array() && values.size() == 1 && values[0]["type"].is_string());
  HARVELO_FUZZ_CHECK(values[0]["stacktrace"]["frames"].size() <= 128);
  const Json& images = (*event)["debug_meta"]["images"];
  HARVELO_FUZZ_CHECK(images.is_array());
  // Each image comes from a module line of the file (the ones after an old file's memory map
  // are not read), never from what a file it names holds.
  std::size_t module_lines = 0;
  for (std::size_t at = 0; (at = text.find("\nmodule ", at)) != std::string::npos; ++at) ++module_lines;
  HARVELO_FUZZ_CHECK(images.size() <= module_lines);
  for (const auto& image : images) HARVELO_FUZZ_CHECK(image["type"] == "elf" && image["code_file"].is_string());
  for (const auto& item : parsed->items) {
    if (item.type() != "session") continue;
    auto session = item.json();
    HARVELO_FUZZ_CHECK(session && (*session)["status"] == "crashed" && (*session)["init"] == false);
    // Times the service can read: never a wrapped-around year.
    const std::string stamp = (*session)["timestamp"].get<std::string>();
    HARVELO_FUZZ_CHECK(stamp.size() == 24 && stamp[4] == '-' && stamp.back() == 'Z');
  }
  return 0;
}
