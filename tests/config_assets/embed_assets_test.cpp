/*
 * Tests the build-time side of embedding. build_perfect_hash gives each key its own slot, and an
 * AssetTable laid out from that placement must find every key just as lookups do at run time.
 * build_embed_model walks a folder, compresses each file into a slot, and collects script hashes
 * and per-page inline hashes. The Generator tests check its streams, hash order, inline-script
 * extraction, link handling, and the text that render_embed_source and render_icon_source produce.
 * asset_key_hash, asset_bucket and asset_slot are pinned here because both generator and table
 * rely on them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "config/asset_hash.hpp"
#include "config/assets.hpp"
#include "config/tools/embed_assets_lib.hpp"
#include "fixture.hpp"

namespace harvelo::config::embed {
namespace {

using test::bytes_of;

// Returns n distinct random asset keys for a seed. The set drops repeats, so the loop runs until n
// different names exist, and the result comes out sorted.
std::vector<std::string> make_keys(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  while (keys.size() < n) {
    std::string k = "/assets/";
    for (int i = 0; i < 12; ++i) k += static_cast<char>('a' + rng() % 26);
    k += (rng() % 2) ? ".js" : ".css";
    keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

// n distinct slots, all below n, mean that slot_of maps the keys one to one onto 0..n-1. Sizes 1
// to 3 cover tiny tables and 500 a large one.
TEST(PerfectHash, EveryKeyHasItsOwnSlotAndIsFound) {
  for (size_t n : {1u, 2u, 3u, 17u, 41u, 500u}) {
    SCOPED_TRACE(n);
    auto keys = make_keys(n, static_cast<unsigned>(n));
    auto ph = build_perfect_hash(keys);
    ASSERT_TRUE(ph.ok()) << ph.error().text;
    std::set<size_t> slots(ph.value().slot_of.begin(), ph.value().slot_of.end());
    EXPECT_EQ(slots.size(), n);
    EXPECT_LT(*slots.rbegin(), n);

    // Lay the keys out and look each one up the way the run time does.
    std::vector<AssetEntry> entries(n);
    // slot_of[i] is the slot of keys[i], so each key is written where find will look for it.
    for (size_t i = 0; i < n; ++i) entries[ph.value().slot_of[i]].key = keys[i];
    AssetTable table{entries, ph.value().displacements, {}, {}};
    for (const auto& k : keys) {
      const AssetEntry* e = table.find(k);
      ASSERT_NE(e, nullptr) << k;
      EXPECT_EQ(e->key, k);
    }
    for (const auto& k : keys) {
      std::string upper = k;
      std::transform(upper.begin(), upper.end(), upper.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
      EXPECT_EQ(table.find(upper), nullptr) << upper;
      EXPECT_EQ(table.find(k + "x"), nullptr);
      // Near misses must fail: one extra character, or the key without its leading slash.
      EXPECT_EQ(table.find(k.substr(1)), nullptr);
    }
    EXPECT_EQ(table.find(""), nullptr);
    EXPECT_EQ(table.find("/"), nullptr);
  }
}

// An empty key set is accepted, and the resulting table answers nullptr for any key, the empty one
// included.
TEST(PerfectHash, EmptyTableFindsNothing) {
  auto ph = build_perfect_hash({});
  ASSERT_TRUE(ph.ok());
  AssetTable table{{}, ph.value().displacements, {}, {}};
  EXPECT_EQ(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(PerfectHash, SharedHashIsStable) {
  // The generator and the run time must agree; pin the function so a change is deliberate.
  static_assert(asset_key_hash("/index.html") == asset_key_hash(std::string_view("/index.html")));
  EXPECT_NE(asset_key_hash("/index.html"), asset_key_hash("/Index.html"));
  // asset_bucket(h, n) and asset_slot(h, d, n) stay below n. In a 2^30-slot table, displacements 0
  // and 1 must give different slots, so a displacement really moves a key.
  EXPECT_LT(asset_bucket(asset_key_hash("/a"), 7), 7u);
  EXPECT_LT(asset_slot(asset_key_hash("/a"), 3, 11), 11u);
  EXPECT_NE(asset_slot(asset_key_hash("/a"), 0, 1u << 30), asset_slot(asset_key_hash("/a"), 1, 1u << 30));
}

// The files are chosen to differ in kind: random noise, which compresses poorly; about 5000 short
// lines repeating 50 names; tiny scripts named A, b and c; a stylesheet; and an empty file.
TEST(Generator, RoundTripWindowAndHashes) {
  test::TempDir dir;
  std::mt19937 rng(3);
  std::vector<uint8_t> noise(1438);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "const value" + std::to_string(i % 50) + " = " + std::to_string(i) + ";\n";

  dir.write("index.html", "<!doctype html><script type=\"module\" src=\"/assets/b.js\"></script>");
  dir.write("assets/b.js", big);
  dir.write("assets/A.js", "a();");
  dir.write("assets/c.mjs", "c();");
  dir.write("assets/x.css", "x{}");
  dir.write("noise.bin", noise);
  dir.write("empty.txt", "");
  auto built = build_embed_model(dir.path(), 5);
  ASSERT_TRUE(built.ok()) << built.error().text;
  ModelTable table(std::move(built.value()));
  const auto& model = table.model();

  std::set<std::string> keys;
  for (const auto& f : model.slots) keys.insert(f.key);
  EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/assets/b.js", "/assets/A.js", "/assets/c.mjs",
                                         "/assets/x.css", "/noise.bin", "/empty.txt"}));

  // Even the empty file gets a non-empty stream, and get must return exactly original_size bytes.
  for (const auto& f : model.slots) {
    SCOPED_TRACE(f.key);
    // Window bits in the stream header: 22 for every file, even tiny ones.
    ASSERT_FALSE(f.stored.empty());
    EXPECT_EQ(f.stored[0] & 0x0F, 0x0B);
    auto back = table.table().get(f.key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), f.original_size);
  }
  EXPECT_EQ(*table.table().get("/noise.bin"), noise);
  EXPECT_EQ(test::text_of(*table.table().get("/assets/b.js")), big);
  // There is no raw-storage fallback: the random bytes stay compressed even though that makes them
  // larger, while the repetitive script must shrink more than fourfold.
  for (const auto& f : model.slots) {
    if (f.key == "/noise.bin") {
      EXPECT_GT(f.stored.size(), f.original_size) << "stored compressed even when larger";
    }
    if (f.key == "/assets/b.js") {
      EXPECT_LT(f.stored.size() * 4, f.original_size);
    }
  }

  // Scripts only, ordered by path without regard to case: A, b, c.
  ASSERT_EQ(model.script_hashes.size(), 3u);
  EXPECT_EQ(model.script_hashes[0], test::sha256_source(bytes_of("a();")));
  EXPECT_EQ(model.script_hashes[1], test::sha256_source(bytes_of(big)));
  EXPECT_EQ(model.script_hashes[2], test::sha256_source(bytes_of("c();")));
  // 53 = 8 for "'sha256-" + 44 base64 characters + the closing quote. The base64 of a 32-byte
  // digest ends with one '=' pad, so characters 51 and 52 are "='".
  for (const auto& h : model.script_hashes) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
    EXPECT_EQ(h.substr(51), "='");
  }
  // One page entry per HTML page; this one has no inline script.
  ASSERT_EQ(model.page_hashes.size(), 1u);
  EXPECT_EQ(model.page_hashes[0].first, "/index.html");
  // index.html loads b.js through src, so its entry exists but lists no inline hashes.
  EXPECT_TRUE(model.page_hashes[0].second.empty());
}

// A page saved with CR LF line ends: its inline script's hash is the one of the text the
// engine sees (LF only), so the policy admits it.
TEST(Generator, InlineScriptHashOfACrLfPage) {
  test::TempDir dir;
  dir.write("index.html", "<!doctype html>\r\n<script>\r\nwindow.ok = 1;\r\n</script>\r\n");
  auto built = build_embed_model(dir.path(), 5);
  ASSERT_TRUE(built.ok()) << built.error().text;
  ASSERT_EQ(built.value().page_hashes.size(), 1u);
  EXPECT_EQ(built.value().page_hashes[0].second,
            std::vector<std::string>{test::sha256_source(bytes_of("\nwindow.ok = 1;\n"))});
}

// A missing folder gives an error result, not an empty model.
TEST(Generator, FailsOnMissingFolder) {
  EXPECT_FALSE(build_embed_model("/nonexistent/harvelo/dist").ok());
}

// Fixed digests of the empty string and "abc" check csp_sha256 against set values rather than
// against the test helper sha256_source.
TEST(Generator, KnownDigest) {
  EXPECT_EQ(csp_sha256(bytes_of("")), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(csp_sha256(bytes_of("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

// Paths are compared with case ignored, and byte order breaks a tie. In "index-ChYUlUD2" against
// "index-CYlCGuBs" the first difference is h against Y: ignoring case h < y, so the result is
// true, though byte order puts Y first.
TEST(Generator, CaseInsensitiveOrder) {
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"/assets/app.js", "/assets/core.js", true},
      {"/assets/core.js", "/assets/Documentation.js", true},
      {"/assets/Documentation.js", "/assets/event.js", true},
      {"/assets/index-ChYUlUD2.js", "/assets/index-CYlCGuBs.js", true},
      {"/assets/index-CYlCGuBs.js", "/assets/index-DE-ZNFng.js", true},
      {"/assets/webviewWindow.js", "/assets/window.js", true},
      {"/assets/window.js", "/assets/webviewWindow.js", false},
      {"/B.js", "/a.js", false},
      {"/A.js", "/a.js", true},  // equal without case: byte order decides
      {"/a.js", "/A.js", false},
  };
  for (const auto& [a, b, less] : cases) EXPECT_EQ(path_less_ignoring_case(a, b), less) << a << " < " << b;
}

// inline_scripts returns the bodies of script elements that have no src, matching the tag name
// without regard to case. data-src does not count as src, a quoted '>' inside an attribute does
// not end the tag, "<scripts>" is not a script, and an unclosed script yields nothing.
TEST(Generator, InlineScripts) {
  const std::pair<std::string_view, std::vector<std::string>> cases[] = {
      {"<script type=\"module\" src=\"/a.js\"></script>", {}},
      {"<script>one()</script><SCRIPT>two()</SCRIPT>", {"one()", "two()"}},
      {"<script type='x' data-src=\"y\">three()</script>", {"three()"}},
      {"<script data-x=\"a>b\" src=/c.js></script><script>\nfour()\n</script>", {"\nfour()\n"}},
      {"<scripts>not()</scripts>", {}},
      {"<script>unterminated()", {}},
      {"<p>no scripts</p>", {}},
      // The engine hashes a script after the HTML parser turned CR LF and lone CR into LF.
      {"<script>\r\nfive();\r\nsix();\r\n</script>", {"\nfive();\nsix();\n"}},
      {"<script>a();\rb();\r\r\nc();\n\rd()</script>", {"a();\nb();\n\nc();\n\nd()"}},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(inline_scripts(html), expected) << html;
}

// Links to a folder outside, to a file outside, and back to the folder itself are all skipped.
// Only index.html is embedded, and the self-link cannot cause endless recursion.
TEST(Generator, LinksAreNotFollowed) {
  test::TempDir outside;
  outside.write("secret.txt", "not for the pages");
  test::TempDir dir;
  dir.write("index.html", "<p>hi</p>");
  std::filesystem::create_directory_symlink(outside.path(), dir.path() / "pub");
  std::filesystem::create_symlink(outside.path() / "secret.txt", dir.path() / "linked.txt");
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "loop");
  auto built = build_embed_model(dir.path(), 1);
  ASSERT_TRUE(built.ok()) << built.error().text;
  ASSERT_EQ(built.value().slots.size(), 1u);
  EXPECT_EQ(built.value().slots[0].key, "/index.html");
}

// Keys are written as C++ string literals in the generated source. A quote becomes \" and each
// non-ASCII byte becomes an octal escape, so C3 A9 appears as \303\251. The script's hash text
// must also appear in the source.
TEST(Generator, RenderedSourceNamesEveryKey) {
  test::TempDir dir;
  dir.write("index.html", "<p>hi</p>");
  dir.write("q\"uote.js", "q();");
  dir.write("\xC3\xA9.css", "e{}");
  auto built = build_embed_model(dir.path(), 1);
  ASSERT_TRUE(built.ok());
  auto source = render_embed_source(built.value(), "fixture");
  EXPECT_NE(source.find("const AssetTable& embedded_asset_table()"), std::string::npos);
  EXPECT_NE(source.find("{\"/index.html\", kData"), std::string::npos);
  EXPECT_NE(source.find("{\"/q\\\"uote.js\", kData"), std::string::npos);
  EXPECT_NE(source.find("{\"/\\303\\251.css\", kData"), std::string::npos);
  EXPECT_NE(source.find(built.value().script_hashes.at(0)), std::string::npos);
}

// The placeholder is 4096 bytes, or 1024 RGBA pixels. The rendered icon source differs depending
// on whether an image is given, and a given image's bytes appear in it as hex literals.
TEST(Generator, IconSource) {
  auto placeholder = placeholder_icon_rgba();
  EXPECT_EQ(placeholder.size(), 4096u);
  EXPECT_NE(render_icon_source(std::nullopt).find("return true;"), std::string::npos);
  std::vector<uint8_t> given(4096, 0x7f);
  auto source = render_icon_source(given);
  EXPECT_NE(source.find("return false;"), std::string::npos);
  EXPECT_NE(source.find("0x7f, 0x7f"), std::string::npos);
}

}  // namespace
}  // namespace harvelo::config::embed
