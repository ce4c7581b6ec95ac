// Usage: single_instance_launch <runtime-dir> <identifier> [args...]
// Exit codes: 0 handed over, 3 became the running instance, 101 error.
#include <cstdio>
#include <filesystem>

#include "framework/plugins/single_instance/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 101;
  harvelo::fw::HandOver self;
  for (int i = 3; i < argc; ++i) self.args.emplace_back(argv[i]);
  self.cwd = std::filesystem::current_path().string();
  auto si = harvelo::fw::SingleInstance::acquire(argv[2], self, nullptr, argv[1]);
  if (!si) {
    std::fprintf(stderr, "%s\n", si.error().text.c_str());
    return 101;
  }
  return si.value()->handed_over() ? 0 : 3;
}
