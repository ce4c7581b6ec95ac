#include "fuzz/support.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "config/app_config.hpp"
#include "framework/log.hpp"
#include "src/lib.hpp"

namespace harvelo::fuzz {
namespace fs = std::filesystem;

Shell::Shell() {
  // Every shell starts and joins the threads of a whole application. With small stacks the C
  // library keeps the stacks of ended threads for the next ones instead of mapping new ones each
  // time.
  static const bool small_stacks = [] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    bool done = pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
    return done;
  }();
  (void)small_stacks;
  // Each shell starts from an empty data folder, so an input replays the same way every time.
  // The folder itself stays: only what the previous input left in it goes.
  const fs::path data = scratch_dir() / "data";
  std::error_code ec;
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(data, ec)) left.push_back(entry.path());
  for (const auto& path : left) fs::remove_all(path, ec);

  // What the program compiles in (windows, permissions, served files) is the same for every
  // input: built once, each application gets its own copy.
  static const fw::Context context = [] {
    auto built = config::build_app_context(config::embedded_asset_table());
    if (!built) violated("the application context builds");
    return std::move(built).value();
  }();

  auto backend = std::make_unique<fw::test::TestBackend>();
  backend_ = backend.get();
  fw::Builder builder = assemble_app(std::move(backend), nullptr, AppThreads::Fleeting);
  auto built = builder.build(fw::Context(context));
  if (!built) violated("the application builds");
  app_.emplace(std::move(built).value());
  if (!backend_->start()) violated("the configured windows are created");
}

Shell::~Shell() {
  end_app_threads(app_->handle());
  backend_->pump();
  app_.reset();
  log::uninstall();
}

fw::InvokeAnswer Shell::call(fw::InvokeRequest request) {
  auto slot = backend_->invoke_async(std::move(request));
  if (!backend_->pump_until([&] { return slot->has_value(); }, std::chrono::seconds(10)))
    violated("every call is answered");
  fw::InvokeAnswer answer = std::move(**slot);
  HARVELO_FUZZ_CHECK(answer.ok || answer.value.is_string());
  return answer;
}

fw::InvokeAnswer Shell::call(std::string_view label, std::string command, fw::Json args) {
  return call(fw::InvokeRequest{std::move(command), std::move(args), std::string(label), true});
}

}  // namespace harvelo::fuzz
