// The service's envelope format: a header line (a JSON object), then items, each a header
// line (a JSON object with at least "type") followed by its payload. A payload is either
// exactly "length" bytes (then an optional newline) or, without "length", everything up to
// the next newline or the end.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harvelo::crash {

using Json = nlohmann::json;

// Bounds on what is read from outside (a page, a file).
inline constexpr std::size_t kMaxEnvelopeBytes = 20 * 1024 * 1024;
inline constexpr std::size_t kMaxEnvelopeItems = 100;
inline constexpr int kMaxJsonDepth = 64;

struct Attachment {
  std::string filename;
  std::string content_type;                          // empty when not given
  std::string attachment_type = "event.attachment";  // the service's kind of attachment
  std::string bytes;
};

struct EnvelopeItem {
  Json headers = Json::object();  // "type" always present; "length" is recomputed when written
  std::string payload;

  std::string type() const;
  // An item of a JSON kind (event, session, ...) with its payload parsed; nullopt otherwise.
  std::optional<Json> json() const;
  Attachment attachment() const;

  static EnvelopeItem from_json(std::string type, const Json& payload);
  static EnvelopeItem from_attachment(const Attachment& attachment);
};

struct Envelope {
  Json headers = Json::object();
  std::vector<EnvelopeItem> items;

  // nullopt when the bytes are not an envelope: bad framing, a header that is not a JSON
  // object, an item of a JSON kind whose payload is not a JSON object, or beyond the bounds.
  static std::optional<Envelope> parse(std::string_view bytes);
  std::string serialize() const;

  // The first "event" item's payload, if any.
  std::optional<Json> event() const;
  std::vector<Attachment> attachments() const;
};

// Whether the JSON text nests objects and arrays at most `max_depth` deep (strings are skipped).
bool json_depth_within(std::string_view text, int max_depth);
// Parses a JSON text within the depth bound; nullopt when it is not JSON or too deep.
std::optional<Json> parse_json_bounded(std::string_view text);

}  // namespace harvelo::crash
