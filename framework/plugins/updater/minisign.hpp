// Minisign signatures, checked with libsodium.
//
// A public-key file is two lines: "untrusted comment: <text>" and the base64 of the algorithm
// "Ed" (2 bytes), the key id (8 bytes) and the Ed25519 public key (32 bytes).
// A signature file is four lines: "untrusted comment: <text>"; the base64 of the algorithm
// ("ED": Ed25519 over the BLAKE2b-512 hash of the file, "Ed": Ed25519 over the file itself),
// the key id (8 bytes) and the signature (64 bytes); "trusted comment: <text>"; the base64 of
// the global signature (64 bytes), an Ed25519 signature over the file signature followed by
// the trusted comment's text, which binds the comment to the signature.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.hpp"

namespace harvelo::fw::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global_signature{};
};

// Longest signature or public-key file accepted, in bytes.
inline constexpr size_t kMaxFileBytes = 4096;

Result<PublicKey> parse_public_key(std::string_view file_text);
// The form of the updater settings: the base64 of a public-key file.
Result<PublicKey> decode_public_key(std::string_view base64_of_file);

Result<Signature> parse_signature(std::string_view file_text);
// The form of an update manifest: the base64 of a signature file.
Result<Signature> decode_signature(std::string_view base64_of_file);

// Checks the key id, the signature of `data` and the global signature over the trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data);

// The same checks over a file given in pieces, without holding it: the "ED" hash is taken as the
// pieces come (a legacy "Ed" signature signs the file itself, whose pieces are then kept).
class StreamVerifier {
 public:
  StreamVerifier(PublicKey key, Signature signature);
  ~StreamVerifier();
  StreamVerifier(const StreamVerifier&) = delete;
  StreamVerifier& operator=(const StreamVerifier&) = delete;
  void update(std::span<const uint8_t> piece);
  // Once, after the last piece.
  Status finish();

 private:
  struct State;
  PublicKey key_;
  Signature signature_;
  std::unique_ptr<State> state_;
  std::vector<uint8_t> legacy_file_;
};

// The key id as minisign prints it (upper-case hex).
std::string key_id_text(const KeyId& id);

}  // namespace harvelo::fw::minisign
