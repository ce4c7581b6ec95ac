// The shell as a page meets it, for the fuzz targets that call commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "fuzz/check.hpp"

namespace harvelo::fuzz {

// The application on the test backend, assembled and configured as it is at start-up (without
// crash reporting, and as AppThreads::Fleeting: without the keep-alive, the update schedule and
// the single-instance listener, which no input reaches), its per-user folders under
// scratch_dir(), emptied for each new shell. Log records go where the log plugin sends them
// (scripts/fuzz.sh closes standard output). A shell ends completely: every thread its
// application started is joined when it goes.
class Shell {
 public:
  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // One call as a page makes it; pumps the event loop until the answer arrives. Checks that
  // every call is answered, and that an error reaches the page as a JSON string.
  fw::InvokeAnswer call(fw::InvokeRequest request);
  fw::InvokeAnswer call(std::string_view label, std::string command, fw::Json args);

  fw::test::TestBackend& backend() { return *backend_; }
  fw::AppHandle app() const { return app_->handle(); }

 private:
  fw::test::TestBackend* backend_ = nullptr;
  std::optional<fw::App> app_;
};

}  // namespace harvelo::fuzz
