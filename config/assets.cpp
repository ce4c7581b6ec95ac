/*
 * Answers web-view requests from the embedded asset table. A request path is cut to its path part,
 * percent-decoded and turned into a key. AssetTable::find resolves the key with one hash and one
 * comparison, and get decompresses the brotli stream on every call. serve_asset then sets the
 * content type and, for HTML, builds a content-security policy from the base policy plus the
 * table's hashes. The helpers keep no state and the table is only read, so the functions need no
 * call order.
 */
#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "config/app_config.hpp"
#include "config/asset_hash.hpp"
#include "framework/log.hpp"

namespace harvelo::config {
namespace {

constexpr std::string_view kLogTarget = "harvelo::assets";
// Size of the stack buffer that each decode step writes into; its contents are appended to the
// result after every step, so this limits only the output of one step, not the file size.
constexpr size_t kWorkBuffer = 4096;

// Case folding covers ASCII A–Z only, so "INDEX.HTML" ends with ".html", but other bytes must
// match exactly.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Takes the text after the last dot of the last path component: "/x.tar.gz" gives "gz", while
// "/a.b/c" and "/.hidden" give an empty extension, which matches no table entry.
std::string_view extension_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// -1 marks a non-hex digit, so the caller keeps the whole escape as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or, when it is ill-formed, the
// negated length of its maximal ill-formed prefix (at least 1): that prefix becomes one U+FFFD.
int utf8_sequence(std::string_view s) {
  // The caller must pass a non-empty view, because byte 0 is read unchecked.
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  int need;
  // lo/hi narrow only the second byte. E0 needs A0–BF (no overlong forms), ED needs 80–9F (no
  // surrogates), F0 needs 90–BF, and F4 needs 80–8F (nothing above U+10FFFF). C0, C1, F5–FF and
  // stray continuation bytes fall to -1.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  // Returning -i when byte i is missing or out of range marks bytes 0..i-1 as the maximal prefix.
  // "\xE2\x82" at the end gives -2 and one U+FFFD, while "\xE2A" gives -1, so the "A" is kept on
  // the next round.
  for (int i = 1; i <= need; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -i;
    uint8_t x = b(static_cast<size_t>(i));
    if (i == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return -i;
  }
  return need + 1;
}

// Output can be longer than the input, because one bad byte becomes the three bytes of U+FFFD. The
// reserve is only a first guess.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<size_t>(n)));
      bytes.remove_prefix(static_cast<size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<size_t>(-n));
    }
  }
  return out;
}

// "/" + the path's components joined by "/"; empty and "." components are dropped.
std::string key_of(std::string_view path) {
  std::string key;
  size_t pos = 0;
  // Using <= lets the text after the final slash be visited. "a//./b/" gives "/a/b", and an empty
  // path gives "/".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    pos = next + 1;
  }
  return key.empty() ? std::string("/") : key;
}

bool starts_with_bytes(std::span<const uint8_t> bytes, std::string_view magic, size_t offset = 0) {
  // The size check comes before the compare, so "WEBP" at offset 8 is tested only on inputs of at
  // least 12 bytes.
  if (bytes.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; });
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ';' and then on spaces or tabs. A segment with no token, such as a trailing ';', is
// dropped, and repeated directive names stay as separate entries.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= policy.size()) {
    size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    auto text = policy.substr(pos, end - pos);
    Directive d;
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
      if (j > i) {
        if (d.name.empty()) {
          d.name = std::string(text.substr(i, j - i));
        } else {
          d.sources.emplace_back(text.substr(i, j - i));
        }
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    pos = end + 1;
  }
  return out;
}

// Returns the first directive with this name, or appends an empty one. A later append can move the
// vector, so the reference must be used before the next call.
Directive& directive(std::vector<Directive>& policy, std::string_view name) {
  for (auto& d : policy) {
    if (d.name == name) return d;
  }
  policy.push_back(Directive{std::string(name), {}});
  return policy.back();
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  // An empty table would make the bucket and slot modulo divide by zero.
  if (slots.empty() || displacements.empty()) return nullptr;
  uint64_t h = asset_key_hash(key);
  const AssetEntry& entry = slots[asset_slot(h, displacements[asset_bucket(h, displacements.size())], slots.size())];
  // An unknown key also hashes to some slot, so only this comparison with the stored key rejects
  // it.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<uint8_t>> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress_asset({entry->data, entry->size});
}

// Table-wide hashes come first, then the hashes of every page entry equal to page_key, in table
// order.
std::vector<CspHash> AssetTable::policy_hashes(std::string_view page_key) const {
  std::vector<CspHash> out(hashes.begin(), hashes.end());
  for (const auto& page : page_hashes) {
    if (page.page == page_key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

std::optional<std::vector<uint8_t>> decompress_asset(std::span<const uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) throw std::bad_alloc();
  std::vector<uint8_t> out;
  // Reserving the stored size is only a lower guess; decompressed data usually grows the vector
  // further.
  out.reserve(stored.size());
  std::array<uint8_t, kWorkBuffer> buffer{};
  const uint8_t* next_in = stored.data();
  size_t avail_in = stored.size();
  for (;;) {
    uint8_t* next_out = buffer.data();
    size_t avail_out = buffer.size();
    auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appending before the switch keeps the output of the step that reports SUCCESS.
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_ERROR:
        // Running out of memory is not a damaged file: it ends the process like any other.
        if (BrotliDecoderGetErrorCode(decoder.get()) <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
            BrotliDecoderGetErrorCode(decoder.get()) >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
          throw std::bad_alloc();
        return std::nullopt;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream is cut short
      default: return std::nullopt;
    }
  }
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist. "%4" at the end and "%zz" stay as text, and "%4A" gives 4*16+10
    // = 74.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // The UTF-8 repair runs after all escapes are decoded, so "%C3%A9" joins into one "é" while a
  // lone "%FF" becomes U+FFFD. "%2F" yields a '/' that key_of then treats as a separator.
  return utf8_lossy(bytes);
}

std::string asset_content_type(std::string_view key, std::span<const uint8_t> bytes) {
  auto ext = extension_of(key);
  // Equal length plus a case-insensitive suffix match is case-insensitive equality: "MJS" matches
  // "mjs", but "xjpg" does not match "jpg".
  auto is = [&](std::string_view e) { return ext.size() == e.size() && ends_with_ci(ext, e); };
  if (is("svg")) return "image/svg+xml";

  // File content beats the extension from here on: a ".txt" file that starts with the PNG
  // signature is served as image/png.
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) return "image/webp";
  if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
  if (starts_with_bytes(bytes, "wOFF")) return "font/woff";

  struct ByExtension {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr ByExtension kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
  };
  // Linear scan; the first matching entry wins.
  for (const auto& t : kTypes) {
    if (is(t.ext)) return std::string(t.type);
  }
  return "application/octet-stream";
}

std::string html_page_policy(const AssetTable& table, std::string_view page_key, std::string_view base_policy) {
  auto policy = parse_policy(base_policy);
  for (const auto& hash : table.policy_hashes(page_key)) {
    // Each hash goes to script-src or style-src. If the base has no such directive, a new one
    // holding only hashes is appended at the end.
    auto& d = directive(policy, hash.kind == CspHash::Kind::Script ? "script-src" : "style-src");
    d.sources.emplace_back(hash.value);
  }
  std::string out;
  // Rejoining normalises the base's whitespace: "default-src 'self'; script-src 'self'" with one
  // hash H gives "default-src 'self'; script-src 'self' H".
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::optional<fw::Asset> serve_asset(const AssetTable& table, std::string_view request_path,
                                     std::string_view base_policy) {
  // The path only: a query or fragment never names a file.
  if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos) {
    request_path = request_path.substr(0, cut);
  }
  // Only one slash is removed. "/docs/" becomes "/docs", which can then fall back to
  // "/docs/index.html".
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  // Reached for "" and "/".
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  std::string key = key_of(path);
  auto bytes = table.get(key);
  if (!bytes) {
    // For "/login" the keys tried are "/login", "/login.html", "/login/index.html" and finally
    // "/index.html".
    std::string candidate = key_of(path + ".html");
    log::debug(kLogTarget, "Asset `{}` not found; fallback to {}.html", path, path);
    bytes = table.get(candidate);
    if (bytes) {
      key = std::move(candidate);
    } else {
      candidate = key_of(path + "/index.html");
      log::debug(kLogTarget, "Asset `{}` not found; fallback to {}/index.html", path, path);
      bytes = table.get(candidate);
      if (bytes) {
        key = std::move(candidate);
      } else {
        log::debug(kLogTarget, "Asset `{}` not found; fallback to index.html", path);
        key = "/index.html";
        bytes = table.get(key);
      }
    }
  }
  // get also fails on a damaged stream, so a present but undecodable index.html gives none too.
  if (!bytes) return std::nullopt;

  fw::Asset asset;
  // The type follows the key actually served, so a fallback to index.html is typed as HTML even
  // when the request named "/x.png".
  asset.mime_type = asset_content_type(key, *bytes);
  if (ends_with_ci(key, ".html")) asset.csp = html_page_policy(table, key, base_policy);
  // The bytes are moved only after asset_content_type has read them.
  asset.bytes = std::move(*bytes);
  return asset;
}

std::function<std::optional<fw::Asset>(std::string_view)> asset_resolver(const AssetTable& table) {
  // Copying an AssetTable copies only its spans, so the resolver still points at the data behind
  // `table`.
  return [table](std::string_view path) { return serve_asset(table, path, content_security_policy); };
}

}  // namespace harvelo::config
