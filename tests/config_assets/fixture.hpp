// Shared helpers: a temporary folder of files, policy parsing and hashing for the assertions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harvelo::config::test {

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(std::string_view relative, std::string_view bytes) const;
  void write(std::string_view relative, std::span<const uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

std::vector<uint8_t> bytes_of(std::string_view text);
std::string text_of(std::span<const uint8_t> bytes);

// "'sha256-<base64>'" computed independently of the generator.
std::string sha256_source(std::span<const uint8_t> bytes);

// Directive name -> sources, plus the order of the names.
struct Policy {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> directives;
};
Policy parse_policy(std::string_view text);

// A minimal PNG picture (signature, IHDR, IDAT, IEND).
std::vector<uint8_t> tiny_png();

}  // namespace harvelo::config::test
