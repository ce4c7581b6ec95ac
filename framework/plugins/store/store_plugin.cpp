#include "framework/plugins/store/store_plugin.hpp"

namespace harvelo::fw {
namespace {
class StorePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "store"; }
  Status setup(const AppHandle&) override { return {}; }
};
}  // namespace

std::unique_ptr<Plugin> store_plugin() { return std::make_unique<StorePlugin>(); }

}  // namespace harvelo::fw
