/*
 * Gathers the process facts sent with events: OS and device context from uname, /etc/os-release
 * and sysconf, and the loaded ELF objects from dl_iterate_phdr with GNU build ids read from their
 * in-memory PT_NOTE segments. It also walks the calling thread's stack through backtrace and
 * dladdr. The module list feeds both debug_image, which turns a build id into the service's debug
 * id, and current_stack_frames, which tags each address with the module whose range holds it.
 */
#include "crash_client/integrations.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace harvelo::crash {
namespace {

// Two lower-case digits per byte, high nibble first; byte 0xab gives "ab".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string build_id_in_notes(const unsigned char* data, std::size_t size) {
  std::size_t pos = 0;
  // Each note is a header, then the name padded to 4 bytes, then the descriptor padded to 4 bytes.
  while (pos + sizeof(ElfW(Nhdr)) <= size) {
    ElfW(Nhdr) note;
    std::memcpy(&note, data + pos, sizeof note);
    pos += sizeof note;
    // Rounded up in size_t: a declared size near 4 GiB must not wrap to a small one.
    std::size_t name_size = (std::size_t{note.n_namesz} + 3) & ~std::size_t{3};
    std::size_t desc_size = (std::size_t{note.n_descsz} + 3) & ~std::size_t{3};
    // Both sizes are checked by subtracting from size - pos, which cannot underflow because the
    // header fit. No sum is formed that could overflow.
    if (name_size > size - pos || desc_size > size - pos - name_size) break;
    // A name size of 4 is "GNU" plus its terminating NUL, so all 4 bytes are compared.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(data + pos, "GNU", 4) == 0)
      return note.n_descsz <= kMaxBuildIdBytes ? hex(data + pos + name_size, note.n_descsz) : std::string();
    // With n_namesz 4 and n_descsz 20 this advances 24 bytes; n_descsz 5 would be padded to 8.
    pos += name_size + desc_size;
  }
  return {};
}

namespace {

std::string self_exe() {
  std::array<char, 4096> buf{};
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Returning 0 lets dl_iterate_phdr go on to the next object.
int collect_module(dl_phdr_info* info, size_t, void* data) {
  auto* modules = static_cast<std::vector<Module>*>(data);
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  std::string build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      // p_vaddr is relative to the load bias dlpi_addr. The module spans the lowest start to the
      // highest end of its PT_LOAD segments.
      low = std::min<std::uintptr_t>(low, ph.p_vaddr);
      high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && build_id.empty()) {
      // The first PT_NOTE segment that yields an id wins.
      build_id = build_id_in_notes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
    }
  }
  // An object with no loaded segment is skipped.
  if (high == 0) return 0;
  Module m;
  m.path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : "";
  if (m.path.empty()) {
    // Only a nameless object reported while the list is still empty is taken as the program, and
    // it is named from /proc/self/exe.
    if (!modules->empty()) return 0;  // the vDSO and other nameless objects after the program
    m.path = self_exe();
  }
  m.start = info->dlpi_addr + low;
  m.size = high - low;
  m.build_id = std::move(build_id);
  modules->push_back(std::move(m));
  return 0;
}

std::string os_release_value(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test at position 0 that includes the '=', so "NAME" matches neither PRETTY_NAME nor
    // NAME_X.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // The first and last characters are dropped when the value starts with a quote;
    // VERSION_ID="12" gives 12.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string demangle(const char* name) {
  int status = 0;
  // The demangled name comes in a malloc'd buffer, freed below. A name that does not demangle is
  // returned unchanged.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string result(out);
  std::free(out);
  return result;
}

}  // namespace

std::string hex_address(std::uintptr_t value) {
  char buf[2 + 16 + 1];
  // No zero padding; 0x7f00 gives "0x7f00". The buffer fits "0x", 16 digits and the NUL.
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(value));
  return buf;
}

Json os_context() {
  utsname u{};
  uname(&u);
  Json os = {{"type", "os"}, {"name", "Linux"}, {"kernel_version", u.release}};
  if (auto name = os_release_value("NAME"); !name.empty()) os["distribution_name"] = name;
  if (auto version = os_release_value("VERSION_ID"); !version.empty()) os["version"] = version;
  if (auto pretty = os_release_value("PRETTY_NAME"); !pretty.empty()) os["distribution_pretty_name"] = pretty;
  return os;
}

Json device_context() {
  utsname u{};
  uname(&u);
  Json device = {{"type", "device"}, {"arch", u.machine}, {"family", "Desktop"}};
  // hardware_concurrency returns 0 when the count is unknown, and then the field is left out.
  if (unsigned n = std::thread::hardware_concurrency(); n > 0) device["processor_count"] = n;
  long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  // The product is taken in uint64_t; 4,000,000 pages of 4096 bytes give 16,384,000,000.
  if (pages > 0 && page_size > 0) device["memory_size"] = static_cast<std::uint64_t>(pages) * page_size;
  return device;
}

std::vector<Module> loaded_modules() {
  std::vector<Module> modules;
  dl_iterate_phdr(collect_module, &modules);
  return modules;
}

std::string debug_id_from_build_id(std::string_view id) {
  // The id is cut or zero-padded to 32 hex digits (16 bytes), so an 8-byte id gains 16 trailing
  // zeros.
  std::string b(id.substr(0, 32));
  b.resize(32, '0');
  // Reverses the byte order of a field of `bytes` bytes starting at hex offset `at`, moving digit
  // pairs together.
  auto swap = [&](std::size_t at, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes / 2; ++i) {
      std::size_t l = at + i * 2, r = at + (bytes - 1 - i) * 2;
      std::swap(b[l], b[r]);
      std::swap(b[l + 1], b[r + 1]);
    }
  };
  // For example, "01020304" becomes "04030201", and the 2-byte fields "0506" and "0708" become
  // "0605" and "0807". The last 8 bytes keep their order.
  swap(0, 4);
  swap(8, 2);
  swap(12, 2);
  return b.substr(0, 8) + "-" + b.substr(8, 4) + "-" + b.substr(12, 4) + "-" + b.substr(16, 4) + "-" + b.substr(20, 12);
}

Json debug_image(const Module& m) {
  Json image = {{"type", "elf"},
                {"code_file", m.path},
                {"debug_file", m.path},
                {"image_addr", hex_address(m.start)},
                {"image_size", m.size}};
  if (!m.build_id.empty()) {
    image["code_id"] = m.build_id;
    image["debug_id"] = debug_id_from_build_id(m.build_id);
  }
  return image;
}

Json frame_for_address(std::uintptr_t address, const std::vector<Module>& modules) {
  Json frame = {{"instruction_addr", hex_address(address)}};
  for (const auto& m : modules) {
    // Half-open ranges; the first module that holds the address is used.
    if (address >= m.start && address < m.start + m.size) {
      frame["package"] = m.path;
      frame["image_addr"] = hex_address(m.start);
      break;
    }
  }
  return frame;
}

Json current_stack_frames(std::size_t skip) {
  std::array<void*, 128> addresses{};
  auto n = static_cast<std::size_t>(backtrace(addresses.data(), static_cast<int>(addresses.size())));
  auto modules = loaded_modules();
  // Oldest first, as the service wants; the innermost frames (this function and the client's
  // callers named by `skip`) are left out.
  Json frames = Json::array();
  // Counts down from n-1 to skip+1, dropping entries 0 through skip. With n 10 and skip 2, entries
  // 9 down to 3 give 7 frames. When n is at most skip+1 the result is empty.
  for (std::size_t i = n; i-- > skip + 1;) {
    Json frame = frame_for_address(reinterpret_cast<std::uintptr_t>(addresses[i]), modules);
    Dl_info info{};
    // The function name is set only when dladdr finds a symbol.
    if (dladdr(addresses[i], &info) && info.dli_sname) frame["function"] = demangle(info.dli_sname);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace harvelo::crash
