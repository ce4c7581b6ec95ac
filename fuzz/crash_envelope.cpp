// Crash-report envelopes as a page hands them over (and as they wait on disk), and the bounded
// JSON reading they rest on. An envelope that parses must be written and parsed back to the same
// headers and items, and written the same way again; its event and attachments must be readable.
// Bounded JSON must take every JSON text within the depth bound, as it is, and nothing deeper.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crash_client/envelope.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;
using crash::Json;

namespace {

int depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

void check_bounded_json(std::string_view text) {
  auto bounded = crash::parse_json_bounded(text);
  Json plain = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (bounded) {
    HARVELO_FUZZ_CHECK(!plain.is_discarded() && *bounded == plain && depth_of(plain) <= crash::kMaxJsonDepth);
    auto again = crash::parse_json_bounded(bounded->dump(-1, ' ', false, Json::error_handler_t::replace));
    HARVELO_FUZZ_CHECK(again && *again == *bounded);
  } else if (text.find('\0') == std::string_view::npos) {
    // (The JSON reader stops at a NUL byte; the depth bound also counts what follows it.)
    HARVELO_FUZZ_CHECK(plain.is_discarded() || depth_of(plain) > crash::kMaxJsonDepth);
  }
}

bool same_items(const crash::Envelope& a, const crash::Envelope& b) {
  if (a.headers != b.headers || a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i)
    if (a.items[i].headers != b.items[i].headers || a.items[i].payload != b.items[i].payload) return false;
  return true;
}

void check_envelope(std::string_view bytes) {
  auto envelope = crash::Envelope::parse(bytes);
  if (!envelope) return;
  HARVELO_FUZZ_CHECK(envelope->headers.is_object() && envelope->items.size() <= crash::kMaxEnvelopeItems);

  size_t attachments = 0;
  for (const auto& item : envelope->items) {
    HARVELO_FUZZ_CHECK(item.headers.at("type").is_string());
    HARVELO_FUZZ_CHECK(!item.headers.contains("length"));
    if (auto json = item.json()) HARVELO_FUZZ_CHECK(json->is_object());
    if (item.type() == "attachment") {
      ++attachments;
      HARVELO_FUZZ_CHECK(item.attachment().bytes == item.payload);
    }
  }
  HARVELO_FUZZ_CHECK(envelope->attachments().size() == attachments);
  if (auto event = envelope->event()) HARVELO_FUZZ_CHECK(event->is_object());

  std::string written = envelope->serialize();
  auto again = crash::Envelope::parse(written);
  HARVELO_FUZZ_CHECK(again.has_value());
  HARVELO_FUZZ_CHECK(same_items(*envelope, *again));
  HARVELO_FUZZ_CHECK(again->serialize() == written);

  // An attachment made from what was read goes through the same way.
  for (const auto& attachment : envelope->attachments()) {
    crash::Envelope carrier;
    carrier.items.push_back(crash::EnvelopeItem::from_attachment(attachment));
    auto read = crash::Envelope::parse(carrier.serialize());
    HARVELO_FUZZ_CHECK(read.has_value());
    auto read_back = read->attachments();
    HARVELO_FUZZ_CHECK(read_back.size() == 1);
    const auto& back = read_back.front();
    HARVELO_FUZZ_CHECK(back.filename == attachment.filename && back.content_type == attachment.content_type &&
                       back.attachment_type == attachment.attachment_type && back.bytes == attachment.bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_envelope(bytes);
  // The first line on its own, as an envelope's header or an item's JSON payload is read.
  check_bounded_json(bytes.substr(0, bytes.find('\n')));
  return 0;
}
