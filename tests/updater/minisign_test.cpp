// Minisign files and semantic-version precedence, without a network.
#include "framework/plugins/updater/minisign.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "framework/semver.hpp"
#include "tests/updater/update_server.hpp"

namespace harvelo::testing {
namespace {

namespace ms = fw::minisign;

// Copies each char of the string into one byte, since verify takes the signed message as bytes
// rather than text.
std::vector<uint8_t> bytes_of(const std::string& s) {
  return {s.begin(), s.end()};
}

// Every test gets a fresh UpdateFixtures, so its keys, payloads and signatures sit in a temporary
// directory of their own that goes away with the fixture.
class MinisignTest : public ::testing::Test {
 protected:
  UpdateFixtures fixtures_;
};

TEST_F(MinisignTest, ReadsTheToolsFilesAndNamesTheKeyAsTheToolDoes) {
  MinisignKey key = fixtures_.make_key("k");
  std::string pub_text = read_file(key.public_file);
  auto parsed = ms::parse_public_key(pub_text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text;
  // "untrusted comment: minisign public key <ID>"
  EXPECT_NE(pub_text.find("minisign public key " + ms::key_id_text(parsed.value().key_id)), std::string::npos)
      << pub_text;
  // pubkey_setting is the base64 of the whole public key file, so decoding that form must give the
  // same key bytes as parsing the file's text.
  auto decoded = ms::decode_public_key(key.pubkey_setting());
  ASSERT_TRUE(decoded.ok()) << decoded.error().text;
  EXPECT_EQ(decoded.value().key, parsed.value().key);

  write_file(fixtures_.dir() / "f", "payload");
  // sign runs minisign without the legacy flag, which is why the signature is expected to be
  // prehashed below.
  std::string sig_text = fixtures_.sign(key, fixtures_.dir() / "f", "hello trusted");
  auto sig = ms::parse_signature(sig_text);
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  EXPECT_TRUE(sig.value().prehashed);
  EXPECT_EQ(sig.value().trusted_comment, "hello trusted");
  EXPECT_EQ(sig.value().key_id, parsed.value().key_id);
  EXPECT_TRUE(ms::verify(parsed.value(), sig.value(), bytes_of("payload")).ok());
  // One changed letter in the message must make verification fail with the same key and signature.
  EXPECT_FALSE(ms::verify(parsed.value(), sig.value(), bytes_of("payloaD")).ok());
  // The signature is also accepted as the base64 of the entire .minisig text, the form produced
  // for a manifest's signature member.
  EXPECT_TRUE(ms::decode_signature(base64(sig_text)).ok());
}

TEST_F(MinisignTest, DamagedFilesAreRefusedWithAReason) {
  MinisignKey key = fixtures_.make_key("k");
  std::string pub_text = read_file(key.public_file);
  write_file(fixtures_.dir() / "f", "payload");
  std::string sig_text = fixtures_.sign(key, fixtures_.dir() / "f", "c");
  // Returns line n counted from zero, without its newline: for n = 1 the loop steps once past the
  // first '\n', and the substring runs up to the next '\n'.
  auto line = [](const std::string& text, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  std::string key_line = line(pub_text, 1);
  std::string sig_line = line(sig_text, 1);

  // Each text breaks the public key file in one way, the last by being one byte over the size
  // limit; all must be refused.
  const std::string bad_keys[] = {
      "",
      key_line + "\n",                                           // no comment line
      "untrusted comment: x\n" + key_line.substr(4) + "\n",      // cut
      "untrusted comment: x\nRW" + key_line.substr(2) + "==\n",  // not base64 of 42 bytes
      "untrusted comment: x\n" + key_line + "\nextra line\n",    // three lines
      std::string(ms::kMaxFileBytes + 1, 'a'),
  };
  for (const auto& text : bad_keys) EXPECT_FALSE(ms::parse_public_key(text).ok()) << text;
  EXPECT_FALSE(ms::decode_public_key("***").ok());

  std::string not_ed = sig_line;
  not_ed[0] = 'A';  // the algorithm bytes no longer read "ED"/"Ed"
  // Signature files with the trusted comment and global signature lines missing, a mislabelled
  // third line, a cut signature line, a foreign algorithm, and a global signature that is not the
  // expected base64.
  const std::string bad_sigs[] = {
      "",
      "untrusted comment: x\n" + sig_line + "\n",  // two lines
      "untrusted comment: x\n" + sig_line + "\nnot trusted: c\n" + line(sig_text, 3) + "\n",
      "untrusted comment: x\n" + sig_line.substr(8) + "\ntrusted comment: c\n" + line(sig_text, 3) + "\n",
      "untrusted comment: x\n" + not_ed + "\ntrusted comment: c\n" + line(sig_text, 3) + "\n",
      "untrusted comment: x\n" + sig_line + "\ntrusted comment: c\nshort\n",
  };
  for (const auto& text : bad_sigs) EXPECT_FALSE(ms::parse_signature(text).ok()) << text;
  // Line ends of either kind are accepted.
  std::string crlf;
  // Every '\n' becomes "\r\n", so the whole file uses CRLF line ends.
  for (char c : sig_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(ms::parse_signature(crlf).ok());
}

// Adjacent pairs are compared both ways and each with itself, e.g. "0.1.13-beta.2" before
// "0.1.13-beta.11" because numeric identifiers compare as numbers, and "0.1.13-rc.1" before
// "0.1.13" because a prerelease ranks below its release.
TEST(SemVerPrecedence, FollowsTheOrderOfSemanticVersioning) {
  // Each version is lower than the next one.
  const char* ordered[] = {"0.1.12",      "0.1.13-alpha",  "0.1.13-alpha.1", "0.1.13-alpha.beta",
                           "0.1.13-beta", "0.1.13-beta.2", "0.1.13-beta.11", "0.1.13-rc.1",
                           "0.1.13",      "0.1.14",        "0.2.0",          "0.10.0",
                           "1.0.0",       "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = fw::parse_semver(ordered[i]).value();
    auto b = fw::parse_semver(ordered[i + 1]).value();
    EXPECT_LT(fw::compare_precedence(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(fw::compare_precedence(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_EQ(fw::compare_precedence(a, a), 0) << ordered[i];
  }
  // Build metadata after '+' plays no part in precedence, so these two compare equal.
  EXPECT_EQ(fw::compare_precedence(fw::parse_semver("1.0.0+a").value(), fw::parse_semver("1.0.0+b").value()), 0);
}

}  // namespace
}  // namespace harvelo::testing
