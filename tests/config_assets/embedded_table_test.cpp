// The table compiled into this build, whichever web interface it came from.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/tools/embed_assets_lib.hpp"
#include "fixture.hpp"

namespace harvelo::config {
namespace {

// Counts .mjs as well as .js, so the scripts found here can be matched one for one against
// table.hashes.
bool is_script(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

// Runs on whatever table is compiled in, so it checks properties only. Every key starts with '/',
// find returns the very entry stored in its slot, and every stream is non-empty and decompresses.
TEST(EmbeddedTable, EveryKeyIsFoundAndDecompresses) {
  const auto& table = embedded_asset_table();
  ASSERT_GT(table.size(), 0u);
  ASSERT_NE(table.find("/index.html"), nullptr);
  for (const auto& entry : table.slots) {
    SCOPED_TRACE(std::string(entry.key));
    EXPECT_EQ(entry.key.front(), '/');
    // Pointer identity: the lookup lands on the slot the entry occupies, not just on an equal key.
    EXPECT_EQ(table.find(entry.key), &entry);
    ASSERT_GT(entry.size, 0u);
    EXPECT_EQ(entry.data[0] & 0x0F, 0x0B);  // 22-bit window
    EXPECT_TRUE(table.get(entry.key).has_value());
  }
}

TEST(EmbeddedTable, ScriptHashesMatchTheScriptsInCaseInsensitiveOrder) {
  const auto& table = embedded_asset_table();
  std::vector<std::string> scripts;
  for (const auto& entry : table.slots) {
    if (is_script(entry.key)) scripts.emplace_back(entry.key);
  }
  // Sorted with the generator's own comparator, so position i lines up with hashes[i].
  std::sort(scripts.begin(), scripts.end(), embed::path_less_ignoring_case);
  ASSERT_EQ(table.hashes.size(), scripts.size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto bytes = table.get(scripts[i]);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(table.hashes[i].kind, CspHash::Kind::Script);
    EXPECT_EQ(table.hashes[i].value, test::sha256_source(*bytes)) << scripts[i];
  }
}

TEST(EmbeddedTable, IndexPageHasNoInlineScriptEntry) {
  const auto& table = embedded_asset_table();
  auto it = std::find_if(table.page_hashes.begin(), table.page_hashes.end(),
                         [](const PageHashes& p) { return p.page == "/index.html"; });
  ASSERT_NE(it, table.page_hashes.end());
  EXPECT_TRUE(it->hashes.empty());
}

// asset_resolver turns the table into the request handler. The start page and its fallbacks must
// serve the index.html bytes with 'self' and then the table hashes in script-src, while scripts
// come back as text/javascript with no policy.
TEST(EmbeddedTable, ServedStartPage) {
  const auto& table = embedded_asset_table();
  auto resolver = asset_resolver(table);
  for (std::string_view path : {"/", "/feed/compact", "/login", "/Index.html"}) {
    SCOPED_TRACE(std::string(path));
    auto page = resolver(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    EXPECT_EQ(page->bytes, *table.get("/index.html"));
    auto policy = test::parse_policy(page->csp);
    auto production = test::parse_policy(content_security_policy);
    EXPECT_EQ(policy.order, production.order);
    const auto& sources = policy.directives["script-src"];
    ASSERT_EQ(sources.size(), 1 + table.hashes.size());
    EXPECT_EQ(sources[0], "'self'");
    for (size_t i = 0; i < table.hashes.size(); ++i) EXPECT_EQ(sources[i + 1], table.hashes[i].value);
    EXPECT_EQ(policy.directives["style-src"], production.directives["style-src"]);
  }
  for (const auto& entry : table.slots) {
    if (!is_script(entry.key)) continue;
    auto script = resolver(entry.key);
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime_type, "text/javascript");
    EXPECT_TRUE(script->csp.empty());
  }
}

}  // namespace
}  // namespace harvelo::config
