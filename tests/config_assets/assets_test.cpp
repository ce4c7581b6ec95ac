/*
 * Checks how requested paths are turned into served assets and their policies. The Served fixture
 * writes a small built interface to a temporary folder once per suite, runs build_embed_model over
 * it and keeps the result in one shared ModelTable. Each test then calls serve_asset with the
 * production content_security_policy as the base, and compares the bytes, MIME type and policy it
 * gets back. The ServedDamaged tests build their own tables to show what happens when a stream is
 * cut or the start page is missing. The remaining tests call decompress_asset,
 * percent_decode_lossy, asset_content_type and html_page_policy directly.
 */
#include "config/assets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "config/app_config.hpp"
#include "config/tools/embed_assets_lib.hpp"
#include "fixture.hpp"
#include "framework/log.hpp"

namespace harvelo::config {
namespace {

using embed::ModelTable;
using test::bytes_of;
using test::parse_policy;
using test::text_of;

// The start page loads a module script through src, so that script's hash comes from the table's
// global script hashes and not from an inline body; it is also the page that unmatched requests
// fall back to.
constexpr std::string_view kIndex =
    "<!doctype html><html><head><script type=\"module\" src=\"/assets/index-abc.js\"></script>"
    "<link rel=\"stylesheet\" href=\"/assets/style.css\"></head><body><div id=\"root\"></div></body></html>";
constexpr std::string_view kAbout = "<!doctype html><title>about</title>";
constexpr std::string_view kDocs = "<!doctype html><title>docs</title>";
// Holds one inline script and one src script, so only the inline body adds a hash for this page.
constexpr std::string_view kInline = "<!doctype html><script>window.x = 1;</script><script src=\"/a.js\"></script>";

// A small built interface: pages, scripts of mixed case, a flag, pictures, odd names.
class Served : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test reads the same table. The TempDir removes its
  // folder when this function ends, yet the table stays usable because everything it serves is
  // held in the model.
  static void SetUpTestSuite() {
    test::TempDir dir;
    dir.write("index.html", kIndex);
    dir.write("about.html", kAbout);
    dir.write("docs/index.html", kDocs);
    dir.write("inline.html", kInline);
    // index-abc.js imports core-XYZ.js. Together with App-q.js and Documentation-d.js this makes
    // four scripts whose mixed-case names sort differently with case ignored than in byte order.
    dir.write("assets/index-abc.js", "import('./core-XYZ.js');\n");
    dir.write("assets/core-XYZ.js", "export const core = 1;\n");
    dir.write("assets/App-q.js", "export const app = 1;\n");
    dir.write("assets/Documentation-d.js", "export const docs = 1;\n");
    dir.write("assets/style.css", "body{margin:0}");
    dir.write("flags/fr.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    dir.write("favicon-32x32.png", test::tiny_png());
    // PNG bytes under an extension that names no type, so the type can only come from the content.
    dir.write("picture.dat", test::tiny_png());
    // A space and UTF-8 bytes in file names, reachable only through percent-encoded requests.
    dir.write("a b.txt", "space");
    dir.write("\xC3\xA9t\xC3\xA9.txt", "summer");
    dir.write("site.webmanifest", "{}");
    auto model = embed::build_embed_model(dir.path(), 5);
    ASSERT_TRUE(model.ok()) << model.error().text;
    // Heap-allocated so the static pointer outlives each test; TearDownTestSuite frees it and
    // resets it to null.
    table_ = new ModelTable(std::move(model.value()));
  }
  static void TearDownTestSuite() {
    delete table_;
    table_ = nullptr;
  }

  static const AssetTable& table() { return table_->table(); }
  // Every request in the fixture goes through serve_asset, with the production policy as the base
  // that HTML answers extend.
  static std::optional<fw::Asset> serve(std::string_view path) {
    return serve_asset(table(), path, content_security_policy);
  }
  // Builds the policy the start page should carry: each global hash, with a leading space, is
  // inserted straight after "script-src 'self'" in the production policy. For hashes H1 and H2
  // that part becomes "script-src 'self' H1 H2", and every other directive keeps its text.
  static std::string expected_index_policy() {
    std::string hashes;
    for (const auto& h : table().hashes) hashes += " " + std::string(h.value);
    std::string policy(content_security_policy);
    auto at = policy.find("script-src 'self'") + std::string_view("script-src 'self'").size();
    policy.insert(at, hashes);
    return policy;
  }

  static inline ModelTable* table_ = nullptr;
};

// One row of EdgeCases: the raw request, the bytes and MIME type expected back, and whether a
// policy must be attached.
struct ServeCase {
  std::string_view request;
  std::string_view body;  // expected bytes
  std::string_view type;
  bool has_policy;
};

TEST_F(Served, EdgeCases) {
  // Each row traces one rule of serve_asset. "/" and "" name the start page, and misses such as
  // "/feed/compact" or the wrong-case "/assets/CORE-XYZ.js" fall back to index.html as HTML. A
  // trailing slash, a query string and doubled slashes do not stop a match, and percent escapes,
  // %2F included, are decoded before lookup. Both ".." requests here end on the start page.
  const ServeCase cases[] = {
      {"/", kIndex, "text/html", true},
      {"", kIndex, "text/html", true},
      {"/index.html", kIndex, "text/html", true},
      {"/feed/compact", kIndex, "text/html", true},
      {"/login", kIndex, "text/html", true},
      {"/Index.html", kIndex, "text/html", true},  // keys are case-sensitive
      {"/INDEX.HTML", kIndex, "text/html", true},
      {"/assets/core-XYZ.js", "export const core = 1;\n", "text/javascript", false},
      {"/assets/core-XYZ.js/", "export const core = 1;\n", "text/javascript", false},
      {"/assets/core-XYZ.js?v=2", "export const core = 1;\n", "text/javascript", false},
      {"/assets/CORE-XYZ.js", kIndex, "text/html", true},
      {"/assets/style.css", "body{margin:0}", "text/css", false},
      {"/flags/fr.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", false},
      {"/about", kAbout, "text/html", true},  // + ".html"
      {"/docs", kDocs, "text/html", true},    // + "/index.html"
      {"/docs/", kDocs, "text/html", true},   // trailing "/" removed first
      {"//flags//fr.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", false},
      {"/a%20b.txt", "space", "text/plain", false},
      {"/%C3%A9t%C3%A9.txt", "summer", "text/plain", false},
      {"/%c3%a9t%c3%a9.txt", "summer", "text/plain", false},
      {"/%FFt%C3%A9.txt", kIndex, "text/html", true},  // invalid UTF-8 never names a key
      {"/flags%2Ffr.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", false},
      {"/../../etc/passwd", kIndex, "text/html", true},
      {"/..%2F..%2Findex.html", kIndex, "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto asset = serve(c.request);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(text_of(asset->bytes), c.body);
    EXPECT_EQ(asset->mime_type, c.type);
    // A non-empty csp means a policy was attached; only HTML answers have one, and scripts,
    // styles, images and text come back with it empty.
    EXPECT_EQ(!asset->csp.empty(), c.has_policy);
  }
}

// The favicon is typed by its .png name, while picture.dat, whose extension says nothing, is typed
// image/png from its bytes.
TEST_F(Served, PicturesByContentAndExtension) {
  auto png = serve("/favicon-32x32.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime_type, "image/png");
  EXPECT_EQ(png->bytes, test::tiny_png());
  auto sniffed = serve("/picture.dat");
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->mime_type, "image/png");
}

// The start page's policy must equal the production policy with the global script hashes inserted,
// with the directive order and every directive other than script-src left unchanged.
TEST_F(Served, IndexPolicyIsProductionPolicyWithTheScriptHashes) {
  auto page = serve("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->csp, expected_index_policy());

  auto served = parse_policy(page->csp);
  auto production = parse_policy(content_security_policy);
  EXPECT_EQ(served.order, production.order);
  for (const auto& name : production.order) {
    if (name == "script-src") continue;
    EXPECT_EQ(served.directives[name], production.directives[name]) << name;
  }
  EXPECT_EQ(served.directives["style-src"], production.directives["style-src"]);

  // "'self'" then one hash per script, each the SHA-256 of the decompressed script, ordered by
  // path without regard to case.
  const auto& sources = served.directives["script-src"];
  // Ignoring case gives app < core < documentation < index. Byte order would put App-q and
  // Documentation-d before core-XYZ, because capital letters sort before small ones, so this list
  // pins the case-insensitive comparison.
  const std::vector<std::string> scripts = {"/assets/App-q.js", "/assets/core-XYZ.js", "/assets/Documentation-d.js",
                                            "/assets/index-abc.js"};
  ASSERT_EQ(sources.size(), 1 + scripts.size());
  EXPECT_EQ(sources[0], "'self'");
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto bytes = table().get(scripts[i]);
    ASSERT_TRUE(bytes) << scripts[i];
    EXPECT_EQ(sources[i + 1], test::sha256_source(*bytes)) << scripts[i];
    // 53 characters: 8 for "'sha256-", 44 for the base64 of a 32-byte digest, and 1 for the
    // closing quote.
    EXPECT_EQ(sources[i + 1].size(), 53u);
  }
}

// Fallback answers, including the wrong-case index name, serve the same page as "/" and so must
// carry the same policy.
TEST_F(Served, EveryHtmlAnswerCarriesThePolicy) {
  for (std::string_view path : {"/feed/compact", "/login", "/Index.html"}) {
    auto page = serve(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->csp, expected_index_policy()) << path;
  }
}

TEST_F(Served, PageInlineScriptsAreAddedOnlyToTheirPage) {
  auto inline_page = serve("/inline.html");
  ASSERT_TRUE(inline_page);
  auto sources = parse_policy(inline_page->csp).directives["script-src"];
  // 'self', then every global script hash, then exactly one hash for the inline body; the src
  // script adds nothing.
  ASSERT_EQ(sources.size(), 1 + table().hashes.size() + 1);
  // The inline hash covers only the text between the script tags.
  EXPECT_EQ(sources.back(), test::sha256_source(bytes_of("window.x = 1;")));

  auto index = serve("/");
  ASSERT_TRUE(index);
  // Inline hashes belong to their page only: the start page's policy must not admit the other
  // page's script.
  EXPECT_EQ(index->csp.find(sources.back()), std::string::npos);
}

// A miss tries key + ".html", then key + "/index.html", then index.html. Each step is logged at
// Debug with the key written without its leading slash.
TEST_F(Served, FallbacksAreLoggedAtDebugLevel) {
  log::Capture capture;
  auto page = serve("/feed/compact");
  ASSERT_TRUE(page);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Asset `feed/compact` not found; fallback to feed/compact.html"));
  EXPECT_TRUE(
      capture.contains(log::Level::Debug, "Asset `feed/compact` not found; fallback to feed/compact/index.html"));
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Asset `feed/compact` not found; fallback to index.html"));
  // No record above Debug, so fallbacks stay out of normal logs.
  for (const auto& r : capture.records()) EXPECT_EQ(r.level, log::Level::Debug) << r.message;

  log::Capture quiet;
  ASSERT_TRUE(serve("/assets/core-XYZ.js"));
  EXPECT_TRUE(quiet.records().empty());
}

// find matches whole keys byte for byte, with no decoding, case folding, slash trimming or
// fallback; serve_asset does those.
TEST_F(Served, LookupIsExact) {
  EXPECT_NE(table().find("/index.html"), nullptr);
  EXPECT_EQ(table().find("/Index.html"), nullptr);
  EXPECT_EQ(table().find("index.html"), nullptr);
  EXPECT_EQ(table().find("/index.html/"), nullptr);
  EXPECT_EQ(table().find(""), nullptr);
  EXPECT_FALSE(table().get("/missing.js").has_value());
}

// policy_hashes returns the global script hashes plus the page's own inline hashes. The start page
// adds none, inline.html adds one, and an unknown page gets only the global ones.
TEST_F(Served, PolicyHashes) {
  auto index = table().policy_hashes("/index.html");
  ASSERT_EQ(index.size(), table().hashes.size());
  auto inline_page = table().policy_hashes("/inline.html");
  ASSERT_EQ(inline_page.size(), table().hashes.size() + 1);
  auto none = table().policy_hashes("/not-a-page.html");
  EXPECT_EQ(none.size(), table().hashes.size());
}

// A table whose stored stream is damaged answers as if the key were absent.
TEST(ServedDamaged, BadStreamIsTreatedAsAbsent) {
  test::TempDir dir;
  dir.write("index.html", kIndex);
  dir.write("about.html", kAbout);
  auto model = embed::build_embed_model(dir.path(), 5);
  ASSERT_TRUE(model.ok());
  for (auto& f : model.value().slots) {
    // Halving the stored stream keeps the key in the table but makes decompression fail.
    if (f.key == "/about.html") f.stored.resize(f.stored.size() / 2);
  }
  ModelTable damaged(std::move(model.value()));
  EXPECT_FALSE(damaged.table().get("/about.html").has_value());
  // find still sees the slot, and only get reports the failure; serve_asset then falls back to the
  // start page as it would for a missing key.
  EXPECT_NE(damaged.table().find("/about.html"), nullptr);
  auto page = serve_asset(damaged.table(), "/about.html", content_security_policy);
  ASSERT_TRUE(page);
  EXPECT_EQ(text_of(page->bytes), kIndex);
}

// Without index.html there is nothing to fall back to, so "/" gets no answer, while "/other" still
// resolves through the ".html" rule.
TEST(ServedDamaged, NoIndexMeansNoAnswer) {
  test::TempDir dir;
  dir.write("other.html", kAbout);
  auto model = embed::build_embed_model(dir.path(), 5);
  ASSERT_TRUE(model.ok());
  ModelTable table(std::move(model.value()));
  EXPECT_FALSE(serve_asset(table.table(), "/", content_security_policy).has_value());
  EXPECT_TRUE(serve_asset(table.table(), "/other", content_security_policy).has_value());
}

// 200000 bytes, where every 97th byte is random and the rest cycle through 0 to 12. The data
// compresses but is not uniform, and the size check confirms real compression before the round
// trip.
TEST(Decompress, RoundTripThroughSmallBuffers) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i % 97 == 0) ? rng() : i % 13);
  auto stored = embed::brotli_compress(data, 5);
  ASSERT_LT(stored.size(), data.size());
  auto back = decompress_asset(stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

// decompress_asset accepts only a complete stream. Empty input, a stream missing its last byte, a
// stream followed by one extra byte, and bytes that are not a stream all give nullopt.
TEST(Decompress, DamagedStreams) {
  auto stored = embed::brotli_compress(bytes_of("hello, hello, hello"), 5);
  EXPECT_TRUE(decompress_asset(stored).has_value());
  EXPECT_FALSE(decompress_asset({}).has_value());
  auto cut = stored;
  cut.pop_back();
  EXPECT_FALSE(decompress_asset(cut).has_value());
  auto trailing = stored;
  trailing.push_back(0x00);
  // Data after the end of the stream is rejected, not ignored.
  EXPECT_FALSE(decompress_asset(trailing).has_value());
  std::vector<uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decompress_asset(garbage).has_value());
}

// Escapes are decoded first and the result is then checked as UTF-8. A broken escape such as %4,
// %zz or a bare % is kept literally, and invalid UTF-8, whether escaped or raw, turns into U+FFFD
// (EF BF BD) in the counts the rows show.
TEST(PercentDecode, Cases) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%c3%a9", "\xC3\xA9"},
      {"%2F", "/"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%FFb",
       "a\xEF\xBF\xBD"
       "b"},
      {"%E2%82", "\xEF\xBF\xBD"},                             // truncated sequence: one replacement
      {"%E2%82%AC", "\xE2\x82\xAC"},                          // euro sign
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

// Most names decide the type by extension, case-insensitively. PNG bytes win over a .js or missing
// extension, but SVG goes by name even over PNG bytes. A name with no extension, or with only a
// leading dot, gives application/octet-stream when the content is not recognised.
TEST(ContentType, ByExtensionAndContent) {
  const std::tuple<std::string_view, std::vector<uint8_t>, std::string_view> cases[] = {
      {"/x.svg", test::tiny_png(), "image/svg+xml"},  // SVG goes by its name
      {"/x.html", bytes_of("<p>"), "text/html"},
      {"/x.js", bytes_of("1"), "text/javascript"},
      {"/x.css", bytes_of("a{}"), "text/css"},
      {"/X.CSS", bytes_of("a{}"), "text/css"},
      {"/x.json", bytes_of("{}"), "application/json"},
      {"/x.woff2", bytes_of("wOF2...."), "font/woff2"},
      {"/x", test::tiny_png(), "image/png"},
      {"/x.js", test::tiny_png(), "image/png"},
      {"/x.ico", std::vector<uint8_t>{0, 0, 1, 0}, "image/vnd.microsoft.icon"},
      {"/noext", bytes_of("text"), "application/octet-stream"},
      {"/.hidden", bytes_of("text"), "application/octet-stream"},
  };
  for (const auto& [key, bytes, type] : cases) EXPECT_EQ(asset_content_type(key, bytes), type) << key;
}

// html_page_policy adds script hashes, global then the page's, after script-src, and style hashes
// after style-src. When the base lacks those directives it appends them in that order, holding
// only the hashes.
TEST(HtmlPolicy, AppendsToScriptSrcOnly) {
  static const CspHash hashes[] = {{CspHash::Kind::Script, "'sha256-a'"}, {CspHash::Kind::Style, "'sha256-s'"}};
  static const CspHash page[] = {{CspHash::Kind::Script, "'sha256-p'"}};
  static const PageHashes pages[] = {{"/index.html", page}};
  // Fields in order: slots, displacements, global hashes, page hashes. Slots and displacements are
  // left empty, since the expected output depends only on the two hash lists.
  AssetTable table{{}, {}, hashes, pages};
  EXPECT_EQ(html_page_policy(table, "/index.html", "default-src 'self'; script-src 'self'; style-src 'self'"),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-p'; style-src 'self' 'sha256-s'");
  // /other.html has no page entry, so only the global hashes appear, each in a newly added
  // directive.
  EXPECT_EQ(html_page_policy(table, "/other.html", "default-src 'self'"),
            "default-src 'self'; script-src 'sha256-a'; style-src 'sha256-s'");
}

}  // namespace
}  // namespace harvelo::config
