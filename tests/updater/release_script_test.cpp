// scripts/release.sh publishes only versions that the application itself reads as semantic
// versions: a release the updater could never compare must not be signed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "framework/semver.hpp"

namespace harvelo::fw {
namespace {

// What the script says about `version` before it needs a signing key (none is given).
std::string release_script_says(const std::string& version) {
  const std::string command = "env -u MINISIGN_SECRET_KEY " HARVELO_SOURCE_DIR "/scripts/release.sh '" + version +
                              "' https://updates.example 2>&1 >/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

TEST(ReleaseScript, AcceptsExactlyTheVersionsTheApplicationReads) {
  for (const char* version : {"0.1.14",
                              "0.1.14-01",
                              "01.2.3",
                              "1.02.3",
                              "1.2.03",
                              "1.2.3-rc.1+build.7",
                              "1.2.3-0a",
                              "1.2.3-0",
                              "1.2.3-",
                              "1.2.3+",
                              "1.2.3-a..b",
                              "1.2.3+b..c",
                              "1.2.3-alpha-1+x-y.001",
                              "1.2",
                              "1.2.3.4",
                              "v1.2.3",
                              "1.2.3-é",
                              "18446744073709551615.0.0",
                              "18446744073709551616.0.0",
                              "0.99999999999999999999.0"}) {
    const bool app_reads = parse_semver(version).ok();
    const std::string said = release_script_says(version);
    const bool refused = said.find("is not a semantic version") != std::string::npos;
    EXPECT_EQ(refused, !app_reads) << version << ": " << said;
    if (app_reads) {
      EXPECT_NE(said.find("MINISIGN_SECRET_KEY"), std::string::npos) << version << ": " << said;
    }
  }
}

}  // namespace
}  // namespace harvelo::fw
