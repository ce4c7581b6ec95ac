// What the client adds to every event about the process: operating-system and device
// context, the loaded modules (so the service can symbolicate native frames) and stack traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace harvelo::crash {

using Json = nlohmann::json;

Json os_context();
Json device_context();

struct Module {
  std::string path;
  std::uintptr_t start = 0;
  std::uintptr_t size = 0;
  std::string build_id;  // lower-case hex; empty when the file has none
};
// The modules loaded in this process.
std::vector<Module> loaded_modules();
// The service's debug-image record of a module ("elf", code file, load address, debug id).
Json debug_image(const Module& module);
// The service's debug id of an ELF build id: its first 16 bytes as a little-endian GUID.
std::string debug_id_from_build_id(std::string_view build_id_hex);
// The GNU build id among the ELF notes of [data, data + size), lower-case hex; empty when there
// is none or it is longer than kMaxBuildIdBytes. Never reads outside the range.
inline constexpr std::size_t kMaxBuildIdBytes = 64;
std::string build_id_in_notes(const unsigned char* data, std::size_t size);

// Stack frames of the calling thread, oldest first, leaving out this function and the `skip`
// frames of its callers inside the client (callers are kept out of line for this).
[[gnu::noinline]] Json current_stack_frames(std::size_t skip);
// One frame record for an instruction address, with its module and symbol when known.
Json frame_for_address(std::uintptr_t address, const std::vector<Module>& modules);

std::string hex_address(std::uintptr_t value);

}  // namespace harvelo::crash
