// Serving a page out of the embedded table, and a command's round trip through the invoke
// path, the dispatcher and the relay.
#include <benchmark/benchmark.h>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "src/commands/dispatcher.hpp"
#include "src/lib.hpp"
#include "src/state.hpp"

namespace {

using namespace harvelo;

// The resolver is built once outside the loop, so each iteration times only serving the root path.
void ServeIndexHtml(benchmark::State& state) {
  auto serve = config::asset_resolver(config::embedded_asset_table());
  for (auto _ : state) benchmark::DoNotOptimize(serve("/"));
}
BENCHMARK(ServeIndexHtml);

// Before timing, picks the ".js" entry with the largest size; ties keep the first found. Without
// any script, largest stays empty and the loop serves "".
void ServeLargestScript(benchmark::State& state) {
  const auto& table = config::embedded_asset_table();
  auto serve = config::asset_resolver(table);
  std::string largest;
  size_t size = 0;
  for (const auto& entry : table.slots) {
    if (entry.key.ends_with(".js") && entry.size > size) {
      size = entry.size;
      largest = std::string(entry.key);
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(serve(largest));
  state.SetLabel(largest);
}
BENCHMARK(ServeLargestScript);

// A full application on the test backend with the shell's state and handlers. It is started with
// pip opened and marked ready, so each broadcast has a ready pip page to reach.
struct Shell {
  Shell() {
    auto b = std::make_unique<fw::test::TestBackend>();
    backend = b.get();
    fw::Builder builder(std::move(b));
    builder.manage(std::make_shared<AppState>());
    builder.invoke_handler(invoke_handler);
    builder.on_window_event(on_window_event);
    fw::Context context;
    context.windows = {config::main_window_config()};
    // Assumes the build succeeds, since its result is unwrapped with value().
    app.emplace(std::move(builder.build(std::move(context)).value()));
    (void)backend->start();
    (void)backend->invoke("main", "open_pip_window");
    (void)backend->invoke("pip", "pip_ready");
  }
  fw::test::TestBackend* backend;
  std::optional<fw::App> app;
};

void BroadcastAlertToReadyPage(benchmark::State& state) {
  Shell shell;
  fw::Json alert = {{"id", "a1"}, {"symbol", "ES"}, {"type", "proximity"}, {"created_at", "2026-12-16T10:00:00Z"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell.backend->invoke("main", "broadcast_alert", {{"alert", alert}}));
    // Recorded events are cleared past 10000 to bound memory; the clearing is part of the timed
    // loop.
    if (shell.backend->all_events().size() > 10000) shell.backend->clear_events();
  }
}
BENCHMARK(BroadcastAlertToReadyPage);

}  // namespace

BENCHMARK_MAIN();
