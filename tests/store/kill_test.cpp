// SIGKILL during store saves, 200 times in a row: the file is always the old or the new
// content, never a mix, an empty file or a missing one once the first save is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "tests/store/save_loop.hpp"

extern char** environ;

namespace harvelo::test {
namespace {

namespace fs = std::filesystem;

TEST(StoreKill, EveryKillLeavesTheOldOrTheNewContent) {
  char tmpl[] = "/tmp/harvelo-kill-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path file = dir / "pip-state.json";
  const fw::Json contents[] = {fw::Json{{"geometry", kill_test_value(0)}}, fw::Json{{"geometry", kill_test_value(1)}}};
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string dir_arg = dir.string();
    char* argv[] = {const_cast<char*>(HARVELO_STORE_SAVE_LOOP), dir_arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, HARVELO_STORE_SAVE_LOOP, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char ready[6] = {};
    ASSERT_EQ(::read(out[0], ready, 5), 5) << "the save loop did not start";
    ::close(out[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save loop ended by itself: " << status;

    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fw::Json found = fw::Json::parse(text, nullptr, false);
    ASSERT_TRUE(found == contents[0] || found == contents[1])
        << "after kill " << round << ": " << text.size() << " bytes that are neither content";
  }
  // Temporary files of killed saves may stay behind; they never replace the store file.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace harvelo::test
