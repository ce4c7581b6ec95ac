/*
 * Process helpers resting on Linux's /proc/self: the command line is split from cmdline and the
 * executable is read from the exe link, once. start_process spawns a program with no signals
 * blocked, default signal actions, and only descriptors 0 to 2 inherited. Backend's start_process
 * and end_process build on these and on _Exit.
 */
#include "framework/process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/backend.hpp"

namespace harvelo::fw {

std::vector<std::string> process_arguments() {
  // The file holds the arguments separated by NUL bytes; if it cannot be read, the answer is
  // empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The loop stops at the end of the data, so a final NUL adds no empty argument: "app\0--x\0"
  // gives ["app", "--x"].
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string without_deleted_suffix(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/opt/app (deleted)" becomes "/opt/app".
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

const std::string& executable_path() {
  // A function-local static is initialized once, even with concurrent first calls. A failed
  // read_symlink leaves an empty path, so the answer is then "".
  static const std::string path = [] {
    std::error_code ec;
    return without_deleted_suffix(std::filesystem::read_symlink("/proc/self/exe", ec).string());
  }();
  return path;
}

Result<int> start_process(const std::string& executable, const std::vector<std::string>& args) {
  // Copied because argv needs mutable char pointers; with no args given, the executable itself
  // becomes the program name.
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(executable);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The calling thread may block signals (the runtime's workers do): the new process starts
  // with none blocked and every signal at its default action. Descriptors that libraries
  // opened without close-on-exec stay with this process.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  // glibc reports a failed exec here, so success means the new program runs.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno, hence strerror(rc).
  if (rc != 0) return Error{fmt::format("cannot start {}: {}", executable, std::strerror(rc))};
  return static_cast<int>(pid);
}

Status Backend::start_process(const std::string& executable, const std::vector<std::string>& args) {
  auto started = fw::start_process(executable, args);
  // The process id is dropped; the caller learns only whether the start succeeded.
  if (!started) return started.error();
  return {};
}

void Backend::end_process(int code) {
  // _Exit runs no atexit handlers and flushes no stdio buffers, so pending output is flushed here
  // first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace harvelo::fw
