// An application on the test backend, as the tests of the framework, its plugins and the shell
// build it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"

namespace harvelo::testing {

// Builds the application from `context` with what `configure` adds (plugins, state, handlers)
// on a new test backend and starts the backend: the calling thread is then the event-loop
// thread. On success `app` holds the application and `backend` points at its backend.
inline ::testing::AssertionResult start_test_app(fw::Context context,
                                                 const std::function<void(fw::Builder&)>& configure,
                                                 std::optional<fw::App>& app, fw::test::TestBackend*& backend) {
  auto owned = std::make_unique<fw::test::TestBackend>();
  backend = owned.get();
  fw::Builder builder(std::move(owned));
  configure(builder);
  auto built = builder.build(std::move(context));
  if (!built.ok()) return ::testing::AssertionFailure() << built.error().text;
  app.emplace(std::move(built.value()));
  if (auto started = backend->start(); !started.ok()) return ::testing::AssertionFailure() << started.error().text;
  return ::testing::AssertionSuccess();
}

// The end of such an application: its runtime shut down, then the application let go.
inline void stop_test_app(std::optional<fw::App>& app) {
  if (app) app->handle().runtime().shutdown();
  app.reset();
}

}  // namespace harvelo::testing
