// Generator of the embedded asset table: reads the built web interface, compresses every file,
// hashes the scripts, builds the perfect-hash key table and writes it all as a C++ source file.
// Kept as a library so that the tests can run it in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/assets.hpp"
#include "framework/result.hpp"

namespace harvelo::config::embed {

inline constexpr int kBrotliQuality = 11;
inline constexpr int kBrotliWindowBits = 22;

struct EmbeddedFile {
  std::string key;  // "/" + path inside the folder, "/" as separator
  std::vector<uint8_t> stored;
  size_t original_size = 0;
};

struct EmbedModel {
  std::vector<EmbeddedFile> slots;  // in perfect-hash slot order
  std::vector<uint32_t> displacements;
  std::vector<std::string> script_hashes;                                     // ordered by path without regard to case
  std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;  // by page key
};

struct PerfectHash {
  std::vector<uint32_t> displacements;  // one per bucket
  std::vector<size_t> slot_of;          // slot of keys[i]
};

// Every key must be distinct. Fails only when no displacement places a bucket.
fw::Result<PerfectHash> build_perfect_hash(std::span<const std::string> keys);

// A brotli stream of `bytes` with a window of `lgwin` bits, whatever the input size.
std::vector<uint8_t> brotli_compress(std::span<const uint8_t> bytes, int quality = kBrotliQuality,
                                     int lgwin = kBrotliWindowBits);

// "'sha256-<standard base64 of the SHA-256 digest>'".
std::string csp_sha256(std::span<const uint8_t> bytes);

// CR LF and lone CR as LF, as the engine's HTML parser reads a page before it hashes a script.
std::string normalize_newlines(std::string_view text);

// The texts of the inline script elements of an HTML page (elements without a "src" attribute),
// newlines normalized, so their hashes are those the engine computes.
std::vector<std::string> inline_scripts(std::string_view html);

// True when `a` sorts before `b` by path without regard to (ASCII) case; byte order breaks ties.
bool path_less_ignoring_case(std::string_view a, std::string_view b);

fw::Result<EmbedModel> build_embed_model(const std::filesystem::path& dir, int quality = kBrotliQuality);

// The generated source: defines harvelo::config::embedded_asset_table().
std::string render_embed_source(const EmbedModel& model, std::string_view origin_note);

// The generated source of the default window icon: the 4,096 bytes given, or the placeholder.
std::string render_icon_source(const std::optional<std::vector<uint8_t>>& rgba);
std::vector<uint8_t> placeholder_icon_rgba();

// An AssetTable over a model held in memory, for tests and tools.
class ModelTable {
 public:
  explicit ModelTable(EmbedModel model);
  ModelTable(const ModelTable&) = delete;
  ModelTable& operator=(const ModelTable&) = delete;

  const AssetTable& table() const { return table_; }
  const EmbedModel& model() const { return model_; }

 private:
  EmbedModel model_;
  std::vector<AssetEntry> entries_;
  std::vector<CspHash> hashes_;
  std::vector<std::vector<CspHash>> page_lists_;
  std::vector<PageHashes> pages_;
  AssetTable table_;
};

}  // namespace harvelo::config::embed
