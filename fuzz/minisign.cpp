// Minisign public keys and signatures as the updater settings and update manifests carry them,
// and the check of a downloaded file with them. The first byte chooses what the rest is:
//   0 a public-key file, 1 the base64 of one, 2 a signature file, 3 the base64 of one,
//   4 a public-key file, NUL, a signature file, NUL, the signed file.
// What parses must be written back into a file that parses to the same fields, both forms of a
// file must agree, and only the release key's own signatures of the release file may verify:
// nobody without its secret key can make another one.
#include "framework/plugins/updater/minisign.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"

using namespace harvelo;
namespace ms = harvelo::fw::minisign;

namespace {

// Made with `minisign -G -W`, then `minisign -S` (pre-hashed) and `minisign -S -l` (legacy).
constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key FC221E0C962C92BA\n"
    "RWS6kiyWDB4i/PvB6lGaT+aYFIMM/jVdv2fjqk+hKG4gX2dpNvm3fMfZ\n";
constexpr std::string_view kSignedFile = "harvelo-0.1.14-x86_64.AppImage contents\n";
constexpr std::array<std::string_view, 2> kSignatureFiles{
    "untrusted comment: signature from minisign secret key\n"
    "RUS6kiyWDB4i/CNpFxeJpoTtwSNdtF9zxUxLFTLEMQwxHB9hEaiTepgPyOId5NTRyiAWFnZcPai7eDt6Jw8YJZ/4jatH2BxCdA8=\n"
    "trusted comment: timestamp:1765886400\tfile:payload\thashed\n"
    "WEQ0PuvU3mGS+OCHg781PHBBf4MJwlyRxQwhGcb06KixpRwGso84aO0mhgfUfe6eVGTyrNifBFvLAYnrhQKUAA==\n",
    "untrusted comment: signature from minisign secret key\n"
    "RWS6kiyWDB4i/HeTpONO4UwgSOjQrqovl/ttkYVPQAe0h5hUWvkEkgdnid3qvLBIquJrIwtcfNIGRCCnxg6sQnNMN0BIowI/rQs=\n"
    "trusted comment: legacy\n"
    "TvZnSk9VVtFE6rcq4E1Fio7dEGEJvqEnZy8m+MYrqTJtgDt+2iNRndr+FCNUuI9NiV4l1Gi6TZ3zHWPcMmIICA==\n",
};

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

template <size_t N>
std::string_view bytes_of(const std::array<uint8_t, N>& array) {
  return {reinterpret_cast<const char*>(array.data()), N};
}

bool same(const ms::PublicKey& a, const ms::PublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}
bool same(const ms::Signature& a, const ms::Signature& b) {
  return a.prehashed == b.prehashed && a.key_id == b.key_id && a.signature == b.signature &&
         a.trusted_comment == b.trusted_comment && a.global_signature == b.global_signature;
}

// The files minisign would write for these fields ("\r\n" line ends, which keep a trusted
// comment's own trailing "\r").
std::string key_file(const ms::PublicKey& key) {
  return "untrusted comment: rewritten\r\n" +
         base64("Ed" + std::string(bytes_of(key.key_id)) + std::string(bytes_of(key.key))) + "\r\n";
}
std::string signature_file(const ms::Signature& sig) {
  std::string algorithm = sig.prehashed ? "ED" : "Ed";
  return "untrusted comment: rewritten\r\n" +
         base64(algorithm + std::string(bytes_of(sig.key_id)) + std::string(bytes_of(sig.signature))) +
         "\r\ntrusted comment: " + sig.trusted_comment + "\r\n" + base64(bytes_of(sig.global_signature)) + "\r\n";
}

std::span<const uint8_t> span_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct Known {
  ms::PublicKey key;
  std::vector<ms::Signature> signatures;
};

const Known& known() {
  static const Known k = [] {
    Known out{ms::parse_public_key(kKeyFile).value(), {}};
    for (auto file : kSignatureFiles) {
      out.signatures.push_back(ms::parse_signature(file).value());
      HARVELO_FUZZ_CHECK(ms::verify(out.key, out.signatures.back(), span_of(kSignedFile)).ok());
    }
    return out;
  }();
  return k;
}

// The signed parts of a signature: the key id is no part of what is signed (it only names the
// key), so a key and a signature whose ids were changed alike still verify, as with minisign.
bool same_signed_parts(const ms::Signature& a, const ms::Signature& b) {
  return a.prehashed == b.prehashed && a.signature == b.signature && a.trusted_comment == b.trusted_comment &&
         a.global_signature == b.global_signature;
}

// A signature that verifies: only the known ones of the known file under the known key, and any
// change undoes it.
void check_verified(const ms::PublicKey& key, const ms::Signature& sig, std::string_view file) {
  HARVELO_FUZZ_CHECK(key.key == known().key.key && key.key_id == sig.key_id && file == kSignedFile);
  bool is_known = false;
  for (const auto& k : known().signatures) is_known = is_known || same_signed_parts(sig, k);
  HARVELO_FUZZ_CHECK(is_known);

  HARVELO_FUZZ_CHECK(!ms::verify(key, sig, span_of(std::string(file) + '\n')).ok());
  ms::Signature changed = sig;
  changed.trusted_comment += ' ';
  HARVELO_FUZZ_CHECK(!ms::verify(key, changed, span_of(file)).ok());
  changed = sig;
  changed.prehashed = !changed.prehashed;
  HARVELO_FUZZ_CHECK(!ms::verify(key, changed, span_of(file)).ok());
  changed = sig;
  changed.global_signature[63] ^= 0x01;
  HARVELO_FUZZ_CHECK(!ms::verify(key, changed, span_of(file)).ok());
  ms::PublicKey other = key;
  other.key_id[0] ^= 0x01;
  HARVELO_FUZZ_CHECK(!ms::verify(other, sig, span_of(file)).ok());
}

void check_key(const ms::PublicKey& key) {
  auto again = ms::parse_public_key(key_file(key));
  HARVELO_FUZZ_CHECK(again.ok() && same(again.value(), key));
  auto id = ms::key_id_text(key.key_id);
  HARVELO_FUZZ_CHECK(!id.empty() && id.size() <= 16 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
}

void check_signature(const ms::Signature& sig) {
  auto again = ms::parse_signature(signature_file(sig));
  HARVELO_FUZZ_CHECK(again.ok() && same(again.value(), sig));
  if (ms::verify(known().key, sig, span_of(kSignedFile)).ok()) check_verified(known().key, sig, kSignedFile);
}

// A file and the base64 of the same file (the settings' and the manifests' form) read the same.
template <class Parse, class Decode, class Check>
void check_both_forms(std::string_view text, Parse parse, Decode decode, Check check) {
  auto parsed = parse(text);
  if (parsed.ok()) check(parsed.value());
  auto encoded = decode(base64(text));
  HARVELO_FUZZ_CHECK(encoded.ok() == (parsed.ok() && text.size() <= ms::kMaxFileBytes));
  if (encoded.ok()) HARVELO_FUZZ_CHECK(same(encoded.value(), parsed.value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.byte() % 5) {
    case 0: check_both_forms(input.rest(), ms::parse_public_key, ms::decode_public_key, check_key); break;
    case 1: {
      auto key = ms::decode_public_key(input.rest());
      if (key.ok()) check_key(key.value());
      break;
    }
    case 2: check_both_forms(input.rest(), ms::parse_signature, ms::decode_signature, check_signature); break;
    case 3: {
      auto sig = ms::decode_signature(input.rest());
      if (sig.ok()) check_signature(sig.value());
      break;
    }
    default: {
      auto key = ms::parse_public_key(input.until('\0'));
      auto sig = ms::parse_signature(input.until('\0'));
      std::string_view file = input.rest();
      if (!key.ok() || !sig.ok()) break;
      auto status = ms::verify(key.value(), sig.value(), span_of(file));
      if (status.ok()) check_verified(key.value(), sig.value(), file);
      // Fed in pieces, as a download hands it over, the file checks the same.
      ms::StreamVerifier stream(key.value(), sig.value());
      const size_t piece = 1 + file.size() % 61;
      for (size_t at = 0; at < file.size(); at += piece) stream.update(span_of(file.substr(at, piece)));
      auto streamed = stream.finish();
      HARVELO_FUZZ_CHECK(streamed.ok() == status.ok());
      if (!status.ok()) HARVELO_FUZZ_CHECK(streamed.error().text == status.error().text);
      break;
    }
  }
  return 0;
}
