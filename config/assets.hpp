// The web interface's built files, compiled into the program as one read-only table, and the
// function that answers the web views' requests to the application's origin from it.
//
// Every file is stored brotli-compressed and decompressed again on each request; the table keeps
// no decompressed copy and no mutable state, so any thread may serve from it. Keys are the
// files' paths inside the built folder, beginning with "/"; only those keys can ever be named by
// a request, and nothing is read from the file system at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"

namespace harvelo::config {

struct AssetEntry {
  std::string_view key;           // "/index.html", "/assets/core-DhEqZVGG.js"
  const uint8_t* data = nullptr;  // brotli stream
  size_t size = 0;
};

// A content-security hash in policy form: "'sha256-<base64>'" (53 characters).
struct CspHash {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string_view value;
};

// The hashes of one page's own inline scripts.
struct PageHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

struct AssetTable {
  // One entry per key, at the slot the perfect hash gives it (see config/asset_hash.hpp).
  std::span<const AssetEntry> slots;
  // One displacement per bucket of the perfect hash.
  std::span<const uint32_t> displacements;
  // Hashes of every script file of the table, ordered by path without regard to case.
  std::span<const CspHash> hashes;
  std::span<const PageHashes> page_hashes;

  size_t size() const { return slots.size(); }
  // Exact, case-sensitive match on the whole key.
  const AssetEntry* find(std::string_view key) const;
  // The decompressed bytes of the file under `key`; none when absent or when its stream is bad.
  std::optional<std::vector<uint8_t>> get(std::string_view key) const;
  // The table's hashes followed by the page's own inline-script hashes.
  std::vector<CspHash> policy_hashes(std::string_view page_key) const;
};

// The table generated at build time from the built web interface.
const AssetTable& embedded_asset_table();

// Decompresses one stored stream through 4 KiB working buffers into a buffer reserved at the
// stored size. None when the stream is damaged or incomplete.
std::optional<std::vector<uint8_t>> decompress_asset(std::span<const uint8_t> stored);

// Percent-decodes `text`; byte sequences that are not valid UTF-8 become U+FFFD. Malformed
// escapes ("%4", "%zz") are kept as they are.
std::string percent_decode_lossy(std::string_view text);

// The content type of a file: SVG by extension, then by recognisable content (PNG, JPEG, GIF,
// WebP, fonts), then by extension; "application/octet-stream" when nothing fits.
std::string asset_content_type(std::string_view key, std::span<const uint8_t> bytes);

// The Content-Security-Policy of a served HTML page: `base_policy` with the page's policy hashes
// appended to "script-src" (style hashes to "style-src").
std::string html_page_policy(const AssetTable& table, std::string_view page_key, std::string_view base_policy);

// Answers a request path of the application's origin ("/", "/login", "/assets/x.js"):
//  1. drops a query or fragment, removes one trailing "/", percent-decodes;
//  2. "" becomes "index.html", otherwise one leading "/" is removed;
//  3. looks the path up as "/" + its components joined by "/";
//  4. then falls back to path + ".html", path + "/index.html" and "index.html" (debug logs);
//  5. sets the content type; 6. HTML answers carry the policy built from `base_policy`.
// None only when not even "index.html" is in the table.
std::optional<fw::Asset> serve_asset(const AssetTable& table, std::string_view request_path,
                                     std::string_view base_policy);

// The resolver for fw::Context::assets, serving with the production policy. `table` must
// outlive the resolver (the generated table lives for the whole process).
std::function<std::optional<fw::Asset>(std::string_view)> asset_resolver(const AssetTable& table);

}  // namespace harvelo::config
