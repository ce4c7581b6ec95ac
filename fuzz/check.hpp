// What every fuzz target may use: checks of properties that end the run like a sanitizer does,
// a reader of the input bytes, and a private scratch folder.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace harvelo::fuzz {

// Ends the run the way a sanitizer does, so that libFuzzer keeps the input: for properties the
// code under test must keep (an answer for every call, errors as JSON strings...).
[[noreturn]] inline void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}
#define HARVELO_FUZZ_CHECK(condition)                        \
  do {                                                       \
    if (!(condition)) ::harvelo::fuzz::violated(#condition); \
  } while (false)

// Reads an input front to back; reading past the end yields zeros and empty texts.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The bytes up to the next `separator` (dropped) or to the end.
  std::string_view until(char separator) {
    auto at = rest_.find(separator);
    std::string_view part = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return part;
  }
  std::string_view rest() {
    std::string_view all = rest_;
    rest_ = {};
    return all;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A folder of this process alone (on a memory file system when there is one), created on first
// use and removed at exit. Also points XDG_DATA_HOME and XDG_RUNTIME_DIR into it, so nothing a
// target runs touches the user's own folders, and sends the chime to no audio device.
inline const std::filesystem::path& scratch_dir() {
  namespace fs = std::filesystem;
  struct Scratch {
    Scratch() {
      std::error_code ec;
      fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
      path = base / ("harvelo-fuzz-" + std::to_string(::getpid()));
      fs::remove_all(path, ec);
      fs::create_directories(path / "data", ec);
      fs::create_directories(path / "runtime", ec);
      fs::permissions(path / "runtime", fs::perms::owner_all, ec);
      ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (path / "runtime").c_str(), 1);
      ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    ~Scratch() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    fs::path path;
  };
  static Scratch scratch;
  return scratch.path;
}

}  // namespace harvelo::fuzz
