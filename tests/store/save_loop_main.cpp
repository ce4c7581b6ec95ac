// Usage: store_save_loop <folder>
// Saves "pip-state.json" in <folder> over and over through the store plugin, alternating two
// contents, and prints "ready" once the first save is done. For the kill test: it never ends
// by itself.
#include <cstdio>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "framework/plugins/store/store_plugin.hpp"
#include "tests/store/save_loop.hpp"

int main(int argc, char** argv) {
  using namespace harvelo::fw;
  if (argc != 2) return 2;
  auto backend = std::make_unique<test::TestBackend>();
  auto* tb = backend.get();
  Builder builder(std::move(backend));
  builder.plugin(store_plugin(argv[1]));
  Context context;
  context.identifier = "com.harvelo.killtest";
  context.acl = [](std::string_view, std::string_view, bool) { return true; };
  auto app = builder.build(std::move(context));
  if (!app || !tb->start()) return 3;
  Json rid = tb->invoke("pip", "plugin:store|load", {{"path", "pip-state.json"}}).value;
  for (unsigned long i = 0;; ++i) {
    tb->invoke("pip", "plugin:store|set",
               {{"rid", rid}, {"key", "geometry"}, {"value", harvelo::test::kill_test_value(i)}});
    if (!tb->invoke("pip", "plugin:store|save", {{"rid", rid}}).ok) return 4;
    if (i == 0) {
      std::puts("ready");
      std::fflush(stdout);
    }
  }
}
