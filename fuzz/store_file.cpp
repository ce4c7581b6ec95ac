// A key-value store file as the store plugin finds it on disk ("pip-state.json" of the compact
// window's geometry): damaged, hand-edited or written by another program. The compact page's
// sequence runs on it: load, read the geometry and the entries, set a new geometry, save, reload.
// Whatever loads must save and reload to the same entries.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "framework/plugins/log/log_plugin.hpp"
#include "fuzz/support.hpp"

using namespace harvelo;

namespace {

// The entries' answer ([[key, value], ...]) as an object.
fw::Json as_object(const fw::Json& entries) {
  fw::Json out = fw::Json::object();
  if (!entries.is_array()) fuzz::violated("entries answers an array");
  for (const auto& pair : entries) out[pair.at(0).get<std::string>()] = pair.at(1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzz::scratch_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Shell shell;
  auto dir = fw::logplugin::app_data_dir(config::app_identifier);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "pip-state.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  auto loaded = shell.call("pip", "plugin:store|load", {{"path", "pip-state.json"}});
  if (!loaded.ok) return 0;
  fw::Json rid = loaded.value;
  auto with_rid = [&](fw::Json args) {
    args["rid"] = rid;
    return args;
  };
  (void)shell.call("pip", "plugin:store|get", with_rid({{"key", "geometry"}}));
  (void)shell.call("pip", "plugin:store|keys", with_rid({}));
  (void)shell.call("pip", "plugin:store|values", with_rid({}));
  auto entries = shell.call("pip", "plugin:store|entries", with_rid({}));
  HARVELO_FUZZ_CHECK(entries.ok);

  fw::Json geometry = {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 400}, {"monitor", "fuzz"}};
  fw::Json expected = as_object(entries.value);
  expected["geometry"] = geometry;
  HARVELO_FUZZ_CHECK(shell.call("pip", "plugin:store|set", with_rid({{"key", "geometry"}, {"value", geometry}})).ok);
  HARVELO_FUZZ_CHECK(shell.call("pip", "plugin:store|save", with_rid({})).ok);
  HARVELO_FUZZ_CHECK(shell.call("pip", "plugin:store|reload", with_rid({})).ok);
  auto reloaded = shell.call("pip", "plugin:store|entries", with_rid({}));
  HARVELO_FUZZ_CHECK(reloaded.ok && as_object(reloaded.value) == expected);
  return 0;
}
