/*
 * Reads and writes the newline-framed envelope format, within bounds on total size, item count and
 * JSON nesting. parse() splits header lines from payloads, checks each JSON-kind payload by
 * parsing it, and drops the length header. serialize() writes fresh lengths, so a parsed envelope
 * can be written back out. EnvelopeItem converts between raw items and JSON payloads or
 * attachments.
 */
#include "crash_client/envelope.hpp"

#include <array>

namespace harvelo::crash {
namespace {

// Item kinds whose payload is a JSON object.
bool is_json_kind(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kinds{"event",         "transaction", "session", "sessions",
                                                         "client_report", "user_report", "check_in"};
  for (auto k : kinds)
    if (k == type) return true;
  return false;
}

std::optional<Json> parse_object(std::string_view text) {
  auto value = parse_json_bounded(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Returns the text before the next '\n' and moves rest past it; with no newline the whole
// remainder is returned and rest becomes empty.
std::string_view take_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

}  // namespace

// A bracket counter that skips string contents; inside a string a backslash skips the next
// character, so an escaped quote does not end it. For {"a":[1,{"b":"]"}]} the deepest level is 3
// and the quoted ']' is not counted. Invalid JSON can still pass here; the parse decides that.
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> parse_json_bounded(std::string_view text) {
  // The depth test runs first, so deeply nested text is refused before the parser sees it; with
  // exceptions off, a syntax error comes back as a discarded value.
  if (!json_depth_within(text, kMaxJsonDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string EnvelopeItem::type() const {
  auto it = headers.find("type");
  // A missing or non-string type gives an empty string, which matches no kind.
  return it != headers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Json> EnvelopeItem::json() const {
  if (!is_json_kind(type())) return std::nullopt;
  return parse_object(payload);
}

Attachment EnvelopeItem::attachment() const {
  // Headers come from outside: a member of another type counts as absent.
  auto text = [&](const char* key, std::string fallback) {
    auto it = headers.find(key);
    return it != headers.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  Attachment a;
  a.filename = text("filename", std::string());
  a.content_type = text("content_type", std::string());
  a.attachment_type = text("attachment_type", "event.attachment");
  a.bytes = payload;
  return a;
}

EnvelopeItem EnvelopeItem::from_json(std::string type, const Json& payload) {
  EnvelopeItem item;
  item.headers["type"] = std::move(type);
  // Invalid UTF-8 in strings is replaced instead of making dump throw.
  item.payload = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  return item;
}

EnvelopeItem EnvelopeItem::from_attachment(const Attachment& attachment) {
  EnvelopeItem item;
  item.headers["type"] = "attachment";
  item.headers["filename"] = attachment.filename;
  // An empty content type is left out, and attachment() reads a missing one back as empty.
  if (!attachment.content_type.empty()) item.headers["content_type"] = attachment.content_type;
  item.headers["attachment_type"] = attachment.attachment_type;
  item.payload = attachment.bytes;
  return item;
}

std::optional<Envelope> Envelope::parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxEnvelopeBytes) return std::nullopt;
  std::string_view rest = bytes;
  Envelope envelope;
  auto header = parse_object(take_line(rest));
  if (!header) return std::nullopt;
  envelope.headers = std::move(*header);

  while (!rest.empty()) {
    // Checked before each further item, so text remaining after the hundredth item refuses the
    // envelope.
    if (envelope.items.size() == kMaxEnvelopeItems) return std::nullopt;
    std::string_view header_line = take_line(rest);
    // Trailing blank lines after the last item.
    if (header_line.empty() && rest.find_first_not_of('\n') == std::string_view::npos) break;
    auto item_header = parse_object(header_line);
    if (!item_header) return std::nullopt;
    auto type = item_header->find("type");
    if (type == item_header->end() || !type->is_string()) return std::nullopt;
    EnvelopeItem item;
    if (auto length = item_header->find("length"); length != item_header->end()) {
      // The length must be an unsigned integer no larger than the bytes left. Such a payload may
      // contain newlines; after it only the end of input or a single '\n' may follow.
      if (!length->is_number_unsigned() || length->get<std::uint64_t>() > rest.size()) return std::nullopt;
      auto n = static_cast<std::size_t>(length->get<std::uint64_t>());
      item.payload = rest.substr(0, n);
      rest = rest.substr(n);
      if (!rest.empty()) {
        if (rest.front() != '\n') return std::nullopt;
        rest = rest.substr(1);
      }
    } else {
      item.payload = take_line(rest);
    }
    // Dropped because serialize() recomputes it from the payload.
    item_header->erase("length");
    item.headers = std::move(*item_header);
    // A JSON-kind item whose payload is not a JSON object fails the whole envelope, not just the
    // item.
    if (is_json_kind(item.type()) && !parse_object(item.payload)) return std::nullopt;
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

std::string Envelope::serialize() const {
  std::string out = headers.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
  for (const auto& item : items) {
    Json h = item.headers;
    // A payload "abc" of type "x" is written as {"type":"x","length":3}, a newline, abc and a
    // newline, which parse() reads back through its length branch.
    h["length"] = item.payload.size();
    out += h.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += '\n';
    out += item.payload;
    out += '\n';
  }
  return out;
}

std::optional<Json> Envelope::event() const {
  for (const auto& item : items)
    if (item.type() == "event") return item.json();
  return std::nullopt;
}

std::vector<Attachment> Envelope::attachments() const {
  std::vector<Attachment> out;
  for (const auto& item : items)
    if (item.type() == "attachment") out.push_back(item.attachment());
  return out;
}

}  // namespace harvelo::crash
