/*
 * Helpers shared by the asset tests. TempDir makes a uniquely named folder under the system
 * temporary directory, writes files into it by relative path, and removes it on destruction.
 * bytes_of and text_of convert between text and byte vectors, and sha256_source gives a SHA-256
 * digest in policy source form. parse_policy splits a policy string into ordered directives, and
 * tiny_png supplies fixed image bytes.
 */
#include "fixture.hpp"

#include <sodium.h>

#include <atomic>
#include <fstream>
#include <random>
#include <stdexcept>

namespace harvelo::config::test {

namespace fs = std::filesystem;

// A random number plus a process-wide counter keeps names apart both across processes and across
// TempDirs made in one process.
TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("harvelo-config-test-" + std::to_string(rd()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::create_directories(path_);
}

// The error_code overload stops a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::write(std::string_view relative, std::string_view bytes) const {
  write(relative, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

void TempDir::write(std::string_view relative, std::span<const uint8_t> bytes) const {
  // Going through u8string makes the relative name read as UTF-8, so non-ASCII names land as those
  // bytes; create_directories makes any folders a nested name such as docs/index.html needs.
  fs::path p = path_ / fs::path(std::u8string(relative.begin(), relative.end()));
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Throws when opening or writing failed, so a test never runs against a missing or partial file.
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string text_of(std::span<const uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

std::string sha256_source(std::span<const uint8_t> bytes) {
  // sodium_init may be called again and again; only a negative result means failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  // Sized by libsodium for the encoded text plus its terminator. The original base64 alphabet with
  // padding gives 44 characters, so the returned source is 53 characters long.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Splits on "; " into directives, then each directive on single spaces: the first word is the
// name, kept in order, and the rest are its sources. "default-src 'self'; script-src 'self' H"
// yields the order {default-src, script-src}, with script-src sources {'self', H}.
Policy parse_policy(std::string_view text) {
  Policy policy;
  size_t pos = 0;
  // The loop uses <= so the last directive, which ends at the end of the text, is still read; pos
  // then jumps two past the end and the loop stops.
  while (pos <= text.size()) {
    size_t end = text.find("; ", pos);
    if (end == std::string_view::npos) end = text.size();
    auto part = text.substr(pos, end - pos);
    std::vector<std::string> words;
    size_t i = 0;
    while (i <= part.size()) {
      size_t sp = part.find(' ', i);
      if (sp == std::string_view::npos) sp = part.size();
      words.emplace_back(part.substr(i, sp - i));
      i = sp + 1;
    }
    std::string name = words.front();
    policy.order.push_back(name);
    policy.directives[name] = std::vector<std::string>(words.begin() + 1, words.end());
    pos = end + 2;
  }
  return policy;
}

std::vector<uint8_t> tiny_png() {
  // 1x1 opaque pixel.
  static const uint8_t png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                                0x9c, 0x63, 0x60, 0x68, 0x60, 0xf8, 0x0f, 0x00, 0x01, 0x04, 0x01, 0x00, 0x83, 0xc6,
                                0x5d, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return {std::begin(png), std::end(png)};
}

}  // namespace harvelo::config::test
