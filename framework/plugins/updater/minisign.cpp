/*
 * Parses minisign public-key and signature files, plain or wrapped in base64, into fixed-size
 * arrays, and checks signatures with libsodium's Ed25519. Parsing checks only layout, lengths and
 * algorithm tags. verify and StreamVerifier::finish both compare key ids first, then run
 * check_signatures, which tests the file signature and the global signature over signature plus
 * trusted comment. For "ED" the signed message is the 64-byte unkeyed BLAKE2b hash of the data,
 * which StreamVerifier builds piece by piece; for "Ed" it is the data itself.
 */
#include "framework/plugins/updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace harvelo::fw::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // Thread-safe and idempotent; a failure leaves the functions below unusable, which the
  // verification reports as a failed check.
  static const int ready = sodium_init();
  (void)ready;
}

// Decodes into a buffer of max_bytes, then shrinks it to the decoded length. libsodium fails when
// the output would not fit. Requiring end to reach the last character refuses trailing text, so a
// partly decodable string gives nullopt and never a prefix.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, size_t max_bytes) {
  init_sodium();
  std::vector<uint8_t> out(max_bytes);
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines of a small text file: "\n" or "\r\n" separated, one final line break allowed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // "a\r\nb\n" gives two lines, "a" and "b", because the text becomes empty after the last break;
  // "a\nb\n\n" gives three, the last one empty, which the exact line counts of the parsers then
  // refuse.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Copies exactly N bytes; callers have already checked the decoded length, so from + N stays
// inside the buffer.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  // minisign shows the id as a little-endian 64-bit number in hex, without leading zeros.
  uint64_t value = 0;
  // Walks from the last byte to the first, so byte 0 ends up lowest: bytes 01 02 00 00 00 00 00 00
  // give 0x0201, printed as "201".
  for (size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  return fmt::format("{:X}", value);
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  if (file_text.size() > kMaxFileBytes) return Error{"the public key is too long"};
  auto lines = lines_of(file_text);
  // Exactly two lines are required, with one final line break allowed; the untrusted comment's
  // text is not kept.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return Error{"the public key is not a minisign public-key file (an untrusted comment line, then the key)"};
  // 64 is only the decode bound; the exact 42 bytes are the 2-byte tag, the 8-byte id at offset 2
  // and the 32-byte key at offset 10.
  auto raw = base64_decode(lines[1], 64);
  if (!raw || raw->size() != 42) return Error{"the public key's key line is not the base64 of a minisign key"};
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error{"the public key is not an Ed25519 minisign key"};
  PublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  // Decodes the outer base64 up to kMaxFileBytes, then parses the result as a key file, which
  // applies the same size cap again.
  auto text = base64_decode(base64_of_file, kMaxFileBytes);
  if (!text) return Error{"the public key is not valid base64"};
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  if (file_text.size() > kMaxFileBytes) return Error{"the signature is too long"};
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error{
        "the signature is not a minisign signature file (untrusted comment, signature, trusted comment, global "
        "signature)"};
  // The 74 bytes are the 2-byte tag, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  auto raw = base64_decode(lines[1], 128);
  if (!raw || raw->size() != 74) return Error{"the signature line is not the base64 of a minisign signature"};
  Signature sig;
  // Only these two tags are accepted; "ED" makes both verify and StreamVerifier hash the data
  // before the Ed25519 check.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return Error{"the signature uses an algorithm other than Ed25519"};
  }
  copy_into(sig.key_id, raw->data() + 2);
  copy_into(sig.signature, raw->data() + 10);
  // Kept byte for byte after the prefix, because the global signature covers exactly these bytes
  // and the updater compares them with its expected text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3], 128);
  if (!global || global->size() != 64) return Error{"the global signature line is not the base64 of a signature"};
  copy_into(sig.global_signature, global->data());
  return sig;
}

Result<Signature> decode_signature(std::string_view base64_of_file) {
  auto text = base64_decode(base64_of_file, kMaxFileBytes);
  if (!text) return Error{"the signature is not valid base64"};
  return parse_signature(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

namespace {

Status check_key_id(const PublicKey& key, const Signature& signature) {
  // Reported as an error here, because init_sodium ignores the result of sodium_init and the
  // checks below need an initialised library.
  if (sodium_init() < 0) return Error{"the signature cannot be checked: libsodium is unusable"};
  if (signature.key_id != key.key_id)
    return Error{fmt::format("the signature was made with the key {}, not with the trusted key {}",
                             key_id_text(signature.key_id), key_id_text(key.key_id))};
  return {};
}

// `signed_message`: the file's BLAKE2b-512 hash ("ED"), or the file itself (legacy "Ed").
Status check_signatures(const PublicKey& key, const Signature& signature, std::span<const uint8_t> signed_message) {
  if (crypto_sign_verify_detached(signature.signature.data(), signed_message.data(), signed_message.size(),
                                  key.key.data()) != 0)
    return Error{"the signature does not match the file"};
  // The global message is the 64 signature bytes followed directly by the comment's bytes, with no
  // separator.
  std::vector<uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return Error{"the trusted comment of the signature has been altered"};
  return {};
}

}  // namespace

Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> data) {
  if (auto known = check_key_id(key, signature); !known) return known;
  // Key ids are compared first, so a signature made by another key is reported with both ids
  // rather than as a plain mismatch.
  if (!signature.prehashed) return check_signatures(key, signature, data);
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
  return check_signatures(key, signature, hash);
}

// Holds the libsodium hash state, so the header needs no libsodium types.
struct StreamVerifier::State {
  crypto_generichash_state hash;
};

StreamVerifier::StreamVerifier(PublicKey key, Signature signature)
    : key_(std::move(key)), signature_(std::move(signature)), state_(std::make_unique<State>()) {
  init_sodium();
  // Output length 64 and no key, the same as the one-shot hash in verify, so both paths give the
  // same message for "ED" signatures.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

StreamVerifier::~StreamVerifier() = default;

void StreamVerifier::update(std::span<const uint8_t> piece) {
  if (signature_.prehashed) {
    crypto_generichash_update(&state_->hash, piece.data(), piece.size());
  } else {
    // Legacy signatures sign the whole file, so every piece is appended and kept until finish.
    legacy_file_.insert(legacy_file_.end(), piece.begin(), piece.end());
  }
}

Status StreamVerifier::finish() {
  if (auto known = check_key_id(key_, signature_); !known) return known;
  if (!signature_.prehashed) return check_signatures(key_, signature_, legacy_file_);
  std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
  // Finalizing consumes the hash state, which is why finish must be called once, after the last
  // update.
  crypto_generichash_final(&state_->hash, hash.data(), hash.size());
  return check_signatures(key_, signature_, hash);
}

}  // namespace harvelo::fw::minisign
