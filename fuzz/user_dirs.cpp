// The user-folder file `$XDG_CONFIG_HOME/user-dirs.dirs` as the path commands read it: written by
// the desktop, hand-edited or damaged. Every user folder is looked up in it; a folder that is found
// is an absolute path, and one that is not gets its "not set" answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "framework/dirs.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;
namespace fs = std::filesystem;

namespace {

const fs::path& config_dir() {
  static const fs::path dir = fuzz::scratch_dir() / "config";
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path& scratch = fuzz::scratch_dir();
  fs::create_directories(config_dir());
  fs::create_directories(scratch / "home");
  ::setenv("HOME", (scratch / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_dir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(config_dir() / "user-dirs.dirs", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  static constexpr std::pair<fw::BaseDir, std::string_view> kFolders[] = {
      {fw::BaseDir::Desktop, "desktop"}, {fw::BaseDir::Document, "document"}, {fw::BaseDir::Download, "download"},
      {fw::BaseDir::Picture, "picture"}, {fw::BaseDir::Audio, "audio"},       {fw::BaseDir::Video, "video"},
      {fw::BaseDir::Public, "public"},   {fw::BaseDir::Template, "template"},
  };
  for (const auto& [folder, shown] : kFolders) {
    auto found = fw::base_dir(folder, "com.harvelo.app");
    if (found) {
      HARVELO_FUZZ_CHECK(found.value().is_absolute());
    } else {
      HARVELO_FUZZ_CHECK(found.error().text == "the " + std::string(shown) + " folder is not set");
    }
  }
  return 0;
}
