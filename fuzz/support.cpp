#include "fuzz/support.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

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
  const fs::path& scratch = scratch_dir();
  std::error_code ec;
  // Each shell starts from empty folders, so an input replays the same way every time.
  fs::remove_all(scratch / "data", ec);
  fs::create_directories(scratch / "data", ec);
  // Each shell ends completely (its single-instance lock and socket with it), so the next one
  // becomes the running instance in the same folder.
  fs::path runtime = scratch / "runtime";
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, ec);
  // Set once: the C library keeps every value it was given, which would count as a leak per input.
  static const bool runtime_set = ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) == 0;
  (void)runtime_set;

  auto backend = std::make_unique<fw::test::TestBackend>();
  backend_ = backend.get();
  fw::Builder builder = assemble_app(std::move(backend), nullptr, AppThreads::Joinable);
  auto context = config::build_app_context(config::embedded_asset_table());
  if (!context) violated("the application context builds");
  auto built = builder.build(std::move(context).value());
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
