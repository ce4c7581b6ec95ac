#include "config/tools/embed_assets_lib.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <numeric>
#include <unordered_set>

#include "config/asset_hash.hpp"

namespace harvelo::config::embed {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMaxDisplacement = 1u << 24;

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (lower_ascii(text[text.size() - suffix.size() + i]) != lower_ascii(suffix[i])) return false;
  }
  return true;
}

bool is_script(std::string_view key) {
  return ends_with_ignoring_case(key, ".js") || ends_with_ignoring_case(key, ".mjs");
}

bool is_html(std::string_view key) {
  return ends_with_ignoring_case(key, ".html") || ends_with_ignoring_case(key, ".htm");
}

// A C++ string literal of `text`; octal escapes keep every byte exact.
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto b = static_cast<uint8_t>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += fmt::format("\\{:03o}", b);
    }
  }
  out += '"';
  return out;
}

void append_bytes(std::string& out, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n   ";
    out += fmt::format(" 0x{:02x},", bytes[i]);
  }
  out += '\n';
}

std::optional<std::vector<uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

size_t find_ignoring_case(std::string_view text, std::string_view needle, size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    bool match = true;
    for (size_t j = 0; j < needle.size() && match; ++j) match = lower_ascii(text[i + j]) == lower_ascii(needle[j]);
    if (match) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool path_less_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
    return out;
  };
  auto la = lower(a), lb = lower(b);
  if (la != lb) return la < lb;
  return a < b;
}

fw::Result<PerfectHash> build_perfect_hash(std::span<const std::string> keys) {
  PerfectHash ph;
  const size_t n = keys.size();
  if (n == 0) return ph;
  const size_t bucket_count = std::max<size_t>(1, n / 2);
  std::vector<uint64_t> hashes(n);
  std::vector<std::vector<size_t>> buckets(bucket_count);
  std::unordered_set<uint64_t> seen;
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = asset_key_hash(keys[i]);
    if (!seen.insert(hashes[i]).second) return fw::make_error(fmt::format("hash collision on key {}", keys[i]));
    buckets[asset_bucket(hashes[i], bucket_count)].push_back(i);
  }
  std::vector<size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

  ph.displacements.assign(bucket_count, 0);
  ph.slot_of.assign(n, 0);
  std::vector<bool> taken(n, false);
  std::vector<size_t> slots;
  for (size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (uint32_t d = 0; d < kMaxDisplacement && !placed; ++d) {
      slots.clear();
      bool ok = true;
      for (size_t i : members) {
        size_t s = asset_slot(hashes[i], d, n);
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (size_t k = 0; k < members.size(); ++k) {
        taken[slots[k]] = true;
        ph.slot_of[members[k]] = slots[k];
      }
      ph.displacements[b] = d;
      placed = true;
    }
    if (!placed) return fw::make_error("no displacement places every key; table not built");
  }
  return ph;
}

std::vector<uint8_t> brotli_compress(std::span<const uint8_t> bytes, int quality, int lgwin) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (enc == nullptr) throw std::bad_alloc();
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, static_cast<uint32_t>(lgwin));
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_MODE, BROTLI_MODE_GENERIC);
  std::vector<uint8_t> out;
  const uint8_t* next_in = bytes.data();
  size_t avail_in = bytes.size();
  uint8_t buffer[65536];
  for (;;) {
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out, &next_out,
                                     nullptr)) {
      BrotliEncoderDestroyInstance(enc);
      throw std::runtime_error("brotli compression failed");
    }
    out.insert(out.end(), buffer, next_out);
    if (BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  return out;
}

std::string csp_sha256(std::span<const uint8_t> bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", b64);
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = find_ignoring_case(html, "<script", pos)) != std::string_view::npos) {
    size_t i = pos + 7;
    if (i < html.size() && html[i] != '>' && html[i] != '/' && html[i] != ' ' && html[i] != '\t' && html[i] != '\n' &&
        html[i] != '\r' && html[i] != '\f') {
      pos = i;  // "<scripts", "<script-x": another element
      continue;
    }
    // Walk the attributes up to the tag's end, minding quoted values.
    bool has_src = false;
    char quote = 0;
    size_t name_start = std::string_view::npos;
    for (; i < html.size(); ++i) {
      char c = html[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        continue;
      }
      bool name_char =
          !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '=' || c == '>' || c == '/');
      if (name_char && name_start == std::string_view::npos) name_start = i;
      if (!name_char && name_start != std::string_view::npos) {
        auto name = html.substr(name_start, i - name_start);
        if (name.size() == 3 && find_ignoring_case(name, "src", 0) == 0) has_src = true;
        name_start = std::string_view::npos;
      }
      if (c == '>') break;
    }
    if (i >= html.size()) break;
    size_t body = i + 1;
    size_t end = find_ignoring_case(html, "</script", body);
    if (end == std::string_view::npos) break;
    if (!has_src) out.push_back(normalize_newlines(html.substr(body, end - body)));
    pos = end + 8;
  }
  return out;
}

fw::Result<EmbedModel> build_embed_model(const fs::path& dir, int quality) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return fw::make_error(fmt::format("not a folder: {}", dir.string()));

  struct Source {
    std::string key;
    std::vector<uint8_t> bytes;
  };
  std::vector<Source> sources;
  // Links are not followed: every key names a file that really lies inside the folder.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    auto relative = it->path().lexically_relative(dir);
    if (relative.empty() || *relative.begin() == "..")
      return fw::make_error(fmt::format("{} lies outside {}", it->path().string(), dir.string()));
    auto bytes = read_file(it->path());
    if (!bytes) return fw::make_error(fmt::format("cannot read {}", it->path().string()));
    sources.push_back(Source{"/" + relative.generic_string(), std::move(*bytes)});
  }
  if (ec) return fw::make_error(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.key < b.key; });

  std::vector<std::string> keys;
  for (const auto& s : sources) keys.push_back(s.key);
  auto ph = build_perfect_hash(keys);
  if (!ph) return ph.error();

  // Quality 11 is slow on the larger bundles; the files compress independently.
  std::vector<std::future<std::vector<uint8_t>>> compressed;
  for (const auto& s : sources) {
    compressed.push_back(std::async(std::launch::async, [&s, quality] { return brotli_compress(s.bytes, quality); }));
  }

  EmbedModel model;
  model.displacements = ph.value().displacements;
  model.slots.resize(sources.size());
  std::vector<const Source*> scripts;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto& slot = model.slots[ph.value().slot_of[i]];
    slot.key = sources[i].key;
    slot.stored = compressed[i].get();
    slot.original_size = sources[i].bytes.size();
    if (is_script(sources[i].key)) scripts.push_back(&sources[i]);
    if (is_html(sources[i].key)) {
      std::vector<std::string> page;
      std::string_view text(reinterpret_cast<const char*>(sources[i].bytes.data()), sources[i].bytes.size());
      for (const auto& script : inline_scripts(text)) {
        page.push_back(csp_sha256({reinterpret_cast<const uint8_t*>(script.data()), script.size()}));
      }
      model.page_hashes.emplace_back(sources[i].key, std::move(page));
    }
  }
  std::sort(scripts.begin(), scripts.end(),
            [](const Source* a, const Source* b) { return path_less_ignoring_case(a->key, b->key); });
  for (const Source* s : scripts) model.script_hashes.push_back(csp_sha256(s->bytes));
  return model;
}

std::string render_embed_source(const EmbedModel& model, std::string_view origin_note) {
  std::string out;
  out += fmt::format("// Generated by harvelo_embed_assets from {}. Do not edit.\n", origin_note);
  out += "#include <cstdint>\n#include <span>\n\n#include \"config/assets.hpp\"\n\n";
  out += "namespace harvelo::config {\nnamespace {\n\n";
  for (size_t i = 0; i < model.slots.size(); ++i) {
    const auto& f = model.slots[i];
    out += fmt::format("// {} ({} bytes, {} stored)\nconstexpr uint8_t kData{}[] = {{", f.key, f.original_size,
                       f.stored.size(), i);
    append_bytes(out, f.stored);
    out += "};\n\n";
  }
  auto span_of = [](bool empty, std::string_view type, std::string_view name) {
    return empty ? fmt::format("std::span<const {}>()", type) : fmt::format("std::span<const {}>({})", type, name);
  };
  if (!model.slots.empty()) {
    out += "constexpr AssetEntry kSlots[] = {\n";
    for (size_t i = 0; i < model.slots.size(); ++i) {
      out += fmt::format("    {{{}, kData{}, sizeof(kData{})}},\n", cpp_literal(model.slots[i].key), i, i);
    }
    out += "};\n\n";
  }
  if (!model.displacements.empty()) {
    out += "constexpr uint32_t kDisplacements[] = {";
    for (size_t i = 0; i < model.displacements.size(); ++i) {
      out += (i % 12 == 0) ? "\n   " : "";
      out += fmt::format(" {}u,", model.displacements[i]);
    }
    out += "\n};\n\n";
  }
  if (!model.script_hashes.empty()) {
    out += "constexpr CspHash kHashes[] = {\n";
    for (const auto& h : model.script_hashes) {
      out += fmt::format("    {{CspHash::Kind::Script, {}}},\n", cpp_literal(h));
    }
    out += "};\n\n";
  }
  for (size_t p = 0; p < model.page_hashes.size(); ++p) {
    if (model.page_hashes[p].second.empty()) continue;
    out += fmt::format("constexpr CspHash kPage{}[] = {{\n", p);
    for (const auto& h : model.page_hashes[p].second) {
      out += fmt::format("    {{CspHash::Kind::Script, {}}},\n", cpp_literal(h));
    }
    out += "};\n\n";
  }
  if (!model.page_hashes.empty()) {
    out += "constexpr PageHashes kPages[] = {\n";
    for (size_t p = 0; p < model.page_hashes.size(); ++p) {
      const auto& [page, hashes] = model.page_hashes[p];
      out += fmt::format("    {{{}, {}}},\n", cpp_literal(page),
                         span_of(hashes.empty(), "CspHash", fmt::format("kPage{}", p)));
    }
    out += "};\n\n";
  }
  out += "constexpr AssetTable kTable{\n";
  out += fmt::format("    {},\n", span_of(model.slots.empty(), "AssetEntry", "kSlots"));
  out += fmt::format("    {},\n", span_of(model.displacements.empty(), "uint32_t", "kDisplacements"));
  out += fmt::format("    {},\n", span_of(model.script_hashes.empty(), "CspHash", "kHashes"));
  out += fmt::format("    {},\n", span_of(model.page_hashes.empty(), "PageHashes", "kPages"));
  out += "};\n\n}  // namespace\n\nconst AssetTable& embedded_asset_table() { return kTable; }\n\n";
  out += "}  // namespace harvelo::config\n";
  return out;
}

std::vector<uint8_t> placeholder_icon_rgba() {
  // A green rounded square with a white "H".
  constexpr int n = 32;
  std::vector<uint8_t> rgba(n * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      int dx = std::max({0, 5 - x, x - (n - 6)});
      int dy = std::max({0, 5 - y, y - (n - 6)});
      if (dx * dx + dy * dy > 25) continue;
      bool letter = (y >= 8 && y <= 23) &&
                    ((x >= 9 && x <= 12) || (x >= 19 && x <= 22) || (y >= 14 && y <= 17 && x > 12 && x < 19));
      auto* p = &rgba[static_cast<size_t>((y * n + x) * 4)];
      p[0] = letter ? 255 : 0x16;
      p[1] = letter ? 255 : 0xA3;
      p[2] = letter ? 255 : 0x4A;
      p[3] = 255;
    }
  }
  return rgba;
}

std::string render_icon_source(const std::optional<std::vector<uint8_t>>& rgba) {
  std::vector<uint8_t> pixels = rgba ? *rgba : placeholder_icon_rgba();
  std::string out = "// Generated by harvelo_embed_assets. Do not edit.\n";
  out += "#include <cstdint>\n#include <span>\n\n#include \"config/app_config.hpp\"\n\n";
  out += "namespace harvelo::config {\nnamespace {\n\nconstexpr uint8_t kIcon[] = {";
  append_bytes(out, pixels);
  out += "};\nstatic_assert(sizeof(kIcon) == 32 * 32 * 4);\n\n}  // namespace\n\n";
  out += "std::span<const uint8_t> default_window_icon_rgba() { return kIcon; }\n";
  out += fmt::format("bool default_window_icon_is_placeholder() {{ return {}; }}\n\n", rgba ? "false" : "true");
  out += "}  // namespace harvelo::config\n";
  return out;
}

ModelTable::ModelTable(EmbedModel model) : model_(std::move(model)) {
  for (const auto& f : model_.slots) entries_.push_back(AssetEntry{f.key, f.stored.data(), f.stored.size()});
  for (const auto& h : model_.script_hashes) hashes_.push_back(CspHash{CspHash::Kind::Script, h});
  for (const auto& [page, list] : model_.page_hashes) {
    auto& converted = page_lists_.emplace_back();
    for (const auto& h : list) converted.push_back(CspHash{CspHash::Kind::Script, h});
  }
  for (size_t p = 0; p < model_.page_hashes.size(); ++p) {
    pages_.push_back(PageHashes{model_.page_hashes[p].first, page_lists_[p]});
  }
  table_ = AssetTable{entries_, model_.displacements, hashes_, pages_};
}

}  // namespace harvelo::config::embed
