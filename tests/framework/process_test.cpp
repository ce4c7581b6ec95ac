// Starting a program for a restart: what the new process inherits, and what a failed start says.
#include "framework/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace harvelo::fw {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int wait_for(int pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartProcess, TheNewProgramGetsOnlyTheStandardDescriptors) {
  // What a library may leave open without close-on-exec (as some open /dev/urandom).
  int leaky = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const auto out = std::filesystem::path(::testing::TempDir()) / "start-process-fds";
  // The shell looks at its own descriptors with a built-in test: nothing else is opened.
  const std::string script =
      "exec > \"$0\"; for fd in 0 1 2 " + std::to_string(leaky) +
      "; do if [ -e /proc/self/fd/$fd ]; then echo \"$fd open\"; else echo \"$fd closed\"; fi; done";
  auto started = start_process("/bin/sh", {"sh", "-c", script, out.string()});
  ::close(leaky);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_EQ(wait_for(started.value()), 0);
  EXPECT_EQ(read_file(out), "0 open\n1 open\n2 open\n" + std::to_string(leaky) + " closed\n");
}

TEST(StartProcess, AProgramThatCannotRunIsAnErrorNotAProcess) {
  const auto dir = std::filesystem::path(::testing::TempDir());
  const auto junk = dir / "start-process-junk";
  {
    std::ofstream f(junk, std::ios::binary);
    f << "not a program";
  }
  std::filesystem::permissions(junk, std::filesystem::perms::owner_all);
  auto started = start_process(junk.string(), {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "cannot start " + junk.string() + ": Exec format error");
  auto missing = start_process((dir / "no-such-program").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot start " + (dir / "no-such-program").string() + ": No such file or directory");
}

TEST(StartProcess, TheDeletedSuffixOfAReplacedExecutableIsDropped) {
  EXPECT_EQ(without_deleted_suffix("/opt/harvelo/harvelo (deleted)"), "/opt/harvelo/harvelo");
  EXPECT_EQ(without_deleted_suffix("/opt/harvelo/harvelo"), "/opt/harvelo/harvelo");
  EXPECT_EQ(without_deleted_suffix("/opt/a (deleted)/harvelo"), "/opt/a (deleted)/harvelo");
}

}  // namespace
}  // namespace harvelo::fw
