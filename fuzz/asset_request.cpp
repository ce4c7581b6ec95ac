// A request of a web view to the application's origin, as the backend receives its URI: the path
// is cut out of the URI, then looked up in the embedded table with its fallbacks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "framework/backends/gtk/ipc.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view uri(reinterpret_cast<const char*>(data), size);
  const auto& table = config::embedded_asset_table();

  std::string decoded = config::percent_decode_lossy(uri);
  HARVELO_FUZZ_CHECK(decoded.size() <= uri.size() * 3);

  auto path = fw::gtk::app_request_path(uri);
  HARVELO_FUZZ_CHECK(path.has_value() == fw::gtk::is_app_origin(uri));
  if (!path) return 0;
  HARVELO_FUZZ_CHECK(!path->empty() && path->front() == '/');
  auto asset = config::serve_asset(table, *path, config::content_security_policy);
  // "index.html" is always in the table, so every request is answered.
  HARVELO_FUZZ_CHECK(asset.has_value());
  HARVELO_FUZZ_CHECK(!asset->mime_type.empty());
  HARVELO_FUZZ_CHECK(asset->csp.empty() == (asset->mime_type != "text/html"));
  return 0;
}
