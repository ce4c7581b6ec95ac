// Real fatal errors of a child process that sets the client up as the application does: the
// fatal event with the crashing thread's stack reaches the ingest server, at once (uncaught
// exception) or at the next start (fatal signal).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "crash_client/client.hpp"
#include "harvelo/version.hpp"
#include "tests/crash_report/ingest.hpp"

extern char** environ;

namespace harvelo {
namespace {

using testing::IngestServer;
using testing::items_of;
using Json = nlohmann::json;

// Runs the crash child; its wait status.
int run_child(const std::string& dsn, const std::filesystem::path& folder, const std::string& what) {
  std::vector<std::string> args{HARVELO_CRASH_CHILD, dsn, folder.string(), what};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, HARVELO_CRASH_CHILD, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::filesystem::path temp_folder() {
  auto dir = std::filesystem::temp_directory_path() / ("harvelo-fatal-" + crash::new_event_id().substr(0, 12));
  std::filesystem::create_directories(dir);
  return dir;
}

std::size_t files_in(const std::filesystem::path& dir, const std::string& extension = "") {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.is_regular_file() && (extension.empty() || e.path().extension() == extension);
  return n;
}

Json session_of(const Json& envelope) {
  auto items = items_of(envelope, "session");
  return items.empty() ? Json() : items[0]["json"];
}

TEST(Fatal, SegmentationFaultIsSentAtTheNextStart) {
  IngestServer server;
  ASSERT_TRUE(server.started()) << "the ingest server did not start (Node.js and scripts/install-deps.sh)";
  auto folder = temp_folder();
  int status = run_child(server.dsn(), folder, "segv");
  // Ended by the signal (or by the sanitizer's report of it).
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
      << status;
  auto started = server.wait_for(1);
  ASSERT_EQ(started.size(), 1u);
  std::string crashed_sid = session_of(started[0])["sid"];
  ASSERT_EQ(files_in(folder, ".crash"), 1u) << "no crash file was written";

  // The next start sends it, then the file goes.
  EXPECT_TRUE(WIFEXITED(run_child(server.dsn(), folder, "start")));
  auto record = server.wait_for([](const Json& r) { return !items_of(r, "event").empty(); });
  ASSERT_FALSE(record.is_null());
  const Json event = items_of(record, "event")[0]["json"];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "harvelo@" + std::string(kVersion));
  const auto& ex = event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "SIGSEGV");
  EXPECT_EQ(ex["value"], "Segmentation fault at 0x0");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  const auto& frames = ex["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 5u) << ex.dump();  // main, the nested calls, the write
  EXPECT_EQ(frames.back()["package"], HARVELO_CRASH_CHILD);
  bool child_image = false;
  for (const auto& image : event["debug_meta"]["images"])
    child_image |= image["code_file"] == HARVELO_CRASH_CHILD && image["code_id"].is_string();
  EXPECT_TRUE(child_image);
  // The crashed run's session ends as crashed, and only so.
  EXPECT_EQ(session_of(record)["sid"], crashed_sid);
  EXPECT_EQ(session_of(record)["status"], "crashed");
  server.wait_for(3);  // the second start's own session and the crash
  for (const auto& r : server.received()) EXPECT_NE(session_of(r)["status"], "abnormal") << r.dump();
  EXPECT_EQ(files_in(folder), 0u);
  std::filesystem::remove_all(folder);
}

// A run killed outright leaves its session open; the next start closes it as abnormal.
TEST(Fatal, SessionOfAKilledRunIsClosedAsAbnormal) {
  IngestServer server;
  ASSERT_TRUE(server.started()) << "the ingest server did not start (Node.js and scripts/install-deps.sh)";
  auto folder = temp_folder();
  int status = run_child(server.dsn(), folder, "kill");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto started = server.wait_for(1);
  ASSERT_EQ(started.size(), 1u);
  std::string killed_sid = session_of(started[0])["sid"];

  EXPECT_TRUE(WIFEXITED(run_child(server.dsn(), folder, "start")));
  auto record = server.wait_for([&](const Json& r) { return session_of(r)["sid"] == killed_sid && r != started[0]; });
  ASSERT_FALSE(record.is_null());
  const Json closed = session_of(record);
  EXPECT_EQ(closed["status"], "abnormal");
  EXPECT_EQ(closed["init"], false);
  EXPECT_EQ(closed["started"], session_of(started[0])["started"]);
  EXPECT_EQ(closed["attrs"], session_of(started[0])["attrs"]);
  // Closed once: a third start sends nothing more for it.
  EXPECT_TRUE(WIFEXITED(run_child(server.dsn(), folder, "start")));
  server.wait_for(5);  // three starts, two exits, the abnormal end
  int closings = 0;
  for (const auto& r : server.received()) closings += session_of(r)["sid"] == killed_sid;
  EXPECT_EQ(closings, 2);
  EXPECT_EQ(files_in(folder), 0u);
  std::filesystem::remove_all(folder);
}

// Without a valid endpoint nothing is captured: no crash file waits for a later run that has one.
TEST(Fatal, NoEndpointKeepsNothingForLater) {
  auto folder = temp_folder();
  int status = run_child("not an endpoint address", folder, "segv");
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
      << status;
  EXPECT_EQ(files_in(folder), 0u);
  std::filesystem::remove_all(folder);
}

TEST(Fatal, UncaughtExceptionIsSentAtOnce) {
  IngestServer server;
  ASSERT_TRUE(server.started()) << "the ingest server did not start (Node.js and scripts/install-deps.sh)";
  auto folder = temp_folder();
  int status = run_child(server.dsn(), folder, "terminate");
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto record = server.wait_for([](const Json& r) { return !items_of(r, "event").empty(); });
  ASSERT_FALSE(record.is_null());
  const Json event = items_of(record, "event")[0]["json"];
  EXPECT_EQ(event["level"], "fatal");
  const auto& ex = event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "std::runtime_error");
  EXPECT_EQ(ex["value"], "nobody catches this");
  EXPECT_GE(ex["stacktrace"]["frames"].size(), 1u);
  EXPECT_EQ(session_of(record)["status"], "crashed");
  // Delivered: nothing waits for the next start, and the abort that followed wrote nothing.
  EXPECT_EQ(files_in(folder), 0u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace harvelo
