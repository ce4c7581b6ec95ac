// harvelo_embed_assets <folder> <out.cpp>        the embedded asset table of a built web interface
// harvelo_embed_assets --icon <file.rgba> <out.cpp>  the default window icon (placeholder when absent)
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "config/tools/embed_assets_lib.hpp"

namespace {

namespace fs = std::filesystem;
namespace embed = harvelo::config::embed;

// Writes through a temporary file and leaves an unchanged output untouched.
bool write_if_changed(const fs::path& out, const std::string& text) {
  {
    // An output that is byte-identical is left alone, so its modification time does not change and
    // builds that depend on it are not redone.
    std::ifstream in(out, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return true;
    }
  }
  std::error_code ec;
  // Errors are ignored here; a missing folder surfaces when the temporary file fails to flush.
  fs::create_directories(out.parent_path(), ec);
  fs::path tmp = out;
  // Writing to "<out>.tmp" and renaming over the output means a reader never sees a half-written
  // file.
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
    if (!o.flush()) return false;
  }
  fs::rename(tmp, out, ec);
  return !ec;
}

int icon_main(const fs::path& icon, const fs::path& out) {
  std::optional<std::vector<uint8_t>> rgba;
  std::error_code ec;
  // If existence cannot be checked, ec is set and the result is false, so the placeholder is used.
  if (fs::exists(icon, ec)) {
    std::ifstream in(icon, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 32 × 32 pixels × 4 bytes = 4096; any other size fails rather than falling back to the
    // placeholder.
    if (bytes.size() != 32 * 32 * 4) {
      fmt::print(stderr, "harvelo_embed_assets: {} holds {} bytes; a 32x32 RGBA picture has 4096\n", icon.string(),
                 bytes.size());
      return 1;
    }
    rgba = std::move(bytes);
  } else {
    fmt::print(stderr, "harvelo_embed_assets: {} not found; using the placeholder icon\n", icon.string());
  }
  if (!write_if_changed(out, embed::render_icon_source(rgba))) {
    fmt::print(stderr, "harvelo_embed_assets: cannot write {}\n", out.string());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // "--icon" is recognised only with exactly four arguments.
  if (argc == 4 && std::string(argv[1]) == "--icon") return icon_main(argv[2], argv[3]);
  if (argc != 3) {
    fmt::print(
        stderr,
        "usage: harvelo_embed_assets <folder> <out.cpp>\n       harvelo_embed_assets --icon <file.rgba> <out.cpp>\n");
    // Usage errors return 2; every other failure returns 1.
    return 2;
  }
  fs::path dir = argv[1];
  auto model = embed::build_embed_model(dir);
  if (!model) {
    fmt::print(stderr, "harvelo_embed_assets: {}\n", model.error().text);
    return 1;
  }
  bool has_index = false;
  // index.html is required because serve_asset's last fallback is "/index.html".
  for (const auto& f : model.value().slots) has_index = has_index || f.key == "/index.html";
  if (!has_index) {
    fmt::print(stderr, "harvelo_embed_assets: {} has no index.html\n", dir.string());
    return 1;
  }
  if (!write_if_changed(argv[2], embed::render_embed_source(model.value(), dir.filename().string()))) {
    fmt::print(stderr, "harvelo_embed_assets: cannot write {}\n", argv[2]);
    return 1;
  }
  // Sums the input sizes and the compressed sizes over all slots for the summary line.
  size_t original = 0, stored = 0;
  for (const auto& f : model.value().slots) {
    original += f.original_size;
    stored += f.stored.size();
  }
  fmt::print("harvelo_embed_assets: {} files, {} bytes, {} stored, {} script hashes\n", model.value().slots.size(),
             original, stored, model.value().script_hashes.size());
  return 0;
}
