#include "crash_client/fatal.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "crash_client/client.hpp"
#include "crash_client/integrations.hpp"

namespace harvelo::crash {
namespace {

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kMaxPendingFiles = 10;
constexpr std::uintmax_t kMaxCrashFileBytes = 4 * 1024 * 1024;
constexpr const char* kCrashMagic = "harvelo-crash 1";

// ---- state the signal handler reads: fixed buffers, filled before any crash

struct FixedText {
  std::array<char, 512> text{};
  std::size_t size = 0;
  void set(std::string_view s) {
    size = std::min(s.size(), text.size());
    std::memcpy(text.data(), s.data(), size);
  }
};

FixedText g_crash_path;  // NUL-terminated
FixedText g_release, g_environment, g_session_sid, g_session_started;
std::atomic<unsigned> g_session_errors{0};
std::atomic<bool> g_fatal_reported{false};
std::array<void*, kMaxFrames> g_frames;
std::array<char, 4096> g_copy_buffer;
std::array<struct sigaction, 32> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic_flag g_in_handler = ATOMIC_FLAG_INIT;
std::vector<char> g_alt_stack;

// ---- async-signal-safe writing

void put(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w <= 0) return;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* s) {
  put(fd, s, std::strlen(s));
}
void put(int fd, const FixedText& t) {
  put(fd, t.text.data(), t.size);
}
void put_number(int fd, unsigned long long value, unsigned base) {
  char buf[32];
  std::size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[value % base];
    value /= base;
  } while (value && i > 0);
  put(fd, buf + i, sizeof buf - i);
}
void put_line(int fd, const char* key, unsigned long long value, unsigned base = 10) {
  put(fd, key);
  put(fd, base == 16 ? " 0x" : " ");
  put_number(fd, value, base);
  put(fd, "\n");
}
void put_line(int fd, const char* key, const FixedText& value) {
  put(fd, key);
  put(fd, " ");
  put(fd, value);
  put(fd, "\n");
}

std::uintptr_t context_pc(void* context) {
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
  (void)context;
  return 0;
#endif
}

void write_crash_file(int signal_number, siginfo_t* info, void* context) {
  if (g_crash_path.size == 0) return;
  int fd = open(g_crash_path.text.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  put(fd, kCrashMagic);
  put(fd, "\n");
  put_line(fd, "release", g_release);
  put_line(fd, "environment", g_environment);
  if (g_session_sid.size) {
    put_line(fd, "sid", g_session_sid);
    put_line(fd, "started", g_session_started);
    put_line(fd, "errors", g_session_errors.load());
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  put_line(fd, "time", static_cast<unsigned long long>(now.tv_sec));
  put_line(fd, "signal", static_cast<unsigned long long>(signal_number));
  put_line(fd, "code", static_cast<unsigned long long>(static_cast<unsigned>(info ? info->si_code : 0)));
  put_line(fd, "address", reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr), 16);
  put_line(fd, "thread", static_cast<unsigned long long>(syscall(SYS_gettid)));
  // The handler's own frames come first; the crashing frame is the one at the signal's pc.
  int n = backtrace(g_frames.data(), static_cast<int>(g_frames.size()));
  std::uintptr_t pc = context_pc(context);
  int first = 0;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<std::uintptr_t>(g_frames[static_cast<std::size_t>(i)]) == pc) {
      first = i;
      break;
    }
  }
  if (first == 0 && pc != 0) put_line(fd, "frame", pc, 16);
  for (int i = first; i < n; ++i)
    put_line(fd, "frame", reinterpret_cast<std::uintptr_t>(g_frames[static_cast<std::size_t>(i)]), 16);
  put(fd, "maps\n");
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    ssize_t r;
    while ((r = read(maps, g_copy_buffer.data(), g_copy_buffer.size())) > 0)
      put(fd, g_copy_buffer.data(), static_cast<std::size_t>(r));
    close(maps);
  }
  fsync(fd);
  close(fd);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  if (!g_in_handler.test_and_set() && !g_fatal_reported.exchange(true)) write_crash_file(signal_number, info, context);
  // Hand the signal to whoever had it before (by default: end the process with it).
  if (signal_number > 0 && static_cast<std::size_t>(signal_number) < g_previous.size())
    sigaction(signal_number, &g_previous[static_cast<std::size_t>(signal_number)], nullptr);
  raise(signal_number);
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

void on_terminate() {
  if (!g_fatal_reported.exchange(true)) {
    std::string type = "std::terminate", value;
    if (auto e = std::current_exception()) {
      if (auto* t = abi::__cxa_current_exception_type()) type = demangle(t->name());
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        value = ex.what();
      } catch (...) {
      }
    }
    Json exception = {{"type", type}, {"mechanism", Json{{"type", "terminate"}, {"handled", false}}}};
    if (!value.empty()) exception["value"] = value;
    try {
      Hub::main().capture_fatal(Json{{"exception", Json{{"values", Json::array({exception})}}}}, 1);
    } catch (...) {
    }
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// ---- reading crash files

const char* signal_name(int s) {
  switch (s) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

const char* signal_description(int s) {
  switch (s) {
    case SIGSEGV: return "Segmentation fault";
    case SIGBUS: return "Bus error";
    case SIGILL: return "Illegal instruction";
    case SIGFPE: return "Floating point exception";
    case SIGABRT: return "Aborted";
    default: return "Fatal signal";
  }
}

// The modules of the crashed process, from its memory map.
std::vector<Module> modules_from_maps(std::istream& in) {
  std::vector<Module> modules;
  std::map<std::string, std::size_t> index;
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset, &path_at) < 4 ||
        path_at < 0)
      continue;
    std::string path = line.substr(static_cast<std::size_t>(path_at));
    if (path.empty() || path.front() != '/') continue;
    auto [it, inserted] = index.emplace(path, modules.size());
    if (inserted) {
      if (offset != 0) {
        index.erase(it);
        continue;
      }
      modules.push_back(Module{path, start, end - start, {}});
    } else {
      Module& m = modules[it->second];
      if (end > m.start + m.size) m.size = end - m.start;
    }
  }
  for (auto& m : modules) m.build_id = read_build_id(m.path);
  return modules;
}

}  // namespace

void install_fatal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loads the unwinder now: the first backtrace() may allocate, which a handler must not.
    void* warm[4];
    backtrace(warm, 4);
    // A stack of its own for the main thread, so that a stack overflow can still be written.
    g_alt_stack.resize(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t ss{};
    ss.ss_sp = g_alt_stack.data();
    ss.ss_size = g_alt_stack.size();
    sigaltstack(&ss, nullptr);
    for (int s : kFatalSignals) {
      struct sigaction action {};
      action.sa_sigaction = on_fatal_signal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(s, &action, &g_previous[static_cast<std::size_t>(s)]);
    }
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

std::optional<Envelope> envelope_from_crash_file(const std::string& text, const Client& client) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kCrashMagic) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::vector<std::uintptr_t> frames;
  while (std::getline(in, line) && line != "maps") {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "frame") {
      if (frames.size() < kMaxFrames) frames.push_back(std::strtoull(value.c_str(), nullptr, 16));
    } else {
      fields[key] = value;
    }
  }
  if (!fields.contains("signal")) return std::nullopt;
  auto modules = modules_from_maps(in);

  int signal_number = std::atoi(fields["signal"].c_str());
  long code = std::atol(fields["code"].c_str());
  Json stack = Json::array();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) stack.push_back(frame_for_address(*it, modules));
  Json exception = {
      {"type", signal_name(signal_number)},
      {"value", std::string(signal_description(signal_number)) + " at " + fields["address"]},
      {"mechanism",
       Json{{"type", "signalhandler"},
            {"handled", false},
            {"synthetic", true},
            {"meta",
             Json{{"signal", Json{{"number", signal_number}, {"code", code}, {"name", signal_name(signal_number)}}}}}}},
      {"thread_id", std::strtoull(fields["thread"].c_str(), nullptr, 10)},
      {"stacktrace", Json{{"frames", stack}}}};
  Json images = Json::array();
  for (const auto& m : modules) images.push_back(debug_image(m));
  Json event = {{"level", "fatal"},
                {"platform", "native"},
                {"exception", Json{{"values", Json::array({exception})}}},
                {"debug_meta", Json{{"images", images}}}};
  if (auto t = std::strtoll(fields["time"].c_str(), nullptr, 10); t > 0) event["timestamp"] = t;
  if (!fields["release"].empty()) event["release"] = fields["release"];
  if (!fields["environment"].empty()) event["environment"] = fields["environment"];
  auto prepared = client.prepare_event(std::move(event), {}, Json());
  if (!prepared) return std::nullopt;
  Envelope envelope = client.event_envelope(*prepared, {});
  if (!fields["sid"].empty() && !fields["release"].empty()) {
    Json session = {{"sid", fields["sid"]},
                    {"init", false},
                    {"started", fields["started"]},
                    {"timestamp", rfc3339(std::chrono::system_clock::time_point(
                                      std::chrono::seconds(std::strtoll(fields["time"].c_str(), nullptr, 10))))},
                    {"status", "crashed"},
                    {"errors", std::strtoul(fields["errors"].c_str(), nullptr, 10) + 1},
                    {"attrs", Json{{"release", fields["release"]}, {"environment", fields["environment"]}}}};
    envelope.items.push_back(EnvelopeItem::from_json("session", session));
  }
  return envelope;
}

void send_pending_crashes(const Client& client) {
  const auto& dir = client.options().database_path;
  if (dir.empty()) return;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec) && (entry.path().extension() == ".crash" || entry.path().extension() == ".envelope"))
      files.push_back(entry);
  // The newest few are kept; older ones are dropped.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    std::error_code e;
    return a.last_write_time(e) > b.last_write_time(e);
  });
  for (std::size_t i = kMaxPendingFiles; i < files.size(); ++i) std::filesystem::remove(files[i].path(), ec);
  files.resize(std::min(files.size(), kMaxPendingFiles));
  if (!client.sends()) return;  // they wait for a run with an endpoint

  for (const auto& entry : files) {
    auto path = entry.path();
    if (entry.file_size(ec) > (path.extension() == ".crash" ? kMaxCrashFileBytes : kMaxEnvelopeBytes)) {
      std::filesystem::remove(path, ec);
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::optional<Envelope> envelope =
        path.extension() == ".crash" ? envelope_from_crash_file(text, client) : Envelope::parse(text);
    if (!envelope) {
      std::filesystem::remove(path, ec);
      continue;
    }
    if (path.extension() == ".crash") {
      // From now on it waits as an envelope, so a failed send is not turned into a second event.
      auto kept = fatal_state::persist_envelope(dir, *envelope);
      std::filesystem::remove(path, ec);
      if (kept.empty()) continue;
      path = kept;
    }
    client.send_envelope(std::move(*envelope), [path](bool delivered) {
      std::error_code e;
      if (delivered) std::filesystem::remove(path, e);
    });
  }
}

namespace fatal_state {

void configure(const Options& options) {
  g_release.set(options.release);
  g_environment.set(options.environment);
  g_crash_path.size = 0;
  if (options.database_path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(options.database_path, ec);
  std::string path = (options.database_path / (new_event_id() + ".crash")).string();
  if (path.size() >= g_crash_path.text.size()) return;
  g_crash_path.set(path);
  g_crash_path.text[path.size()] = '\0';
}

void set_session(const Session& session) {
  g_session_sid.set(session.sid);
  g_session_started.set(rfc3339(session.started));
  g_session_errors = session.errors;
}

void set_session_errors(unsigned errors) {
  g_session_errors = errors;
}

void clear_session() {
  g_session_sid.size = 0;
}

std::filesystem::path persist_envelope(const std::filesystem::path& dir, const Envelope& envelope) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = dir / (new_event_id() + ".envelope");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << envelope.serialize();
  out.close();
  if (!out) {
    std::filesystem::remove(path, ec);
    return {};
  }
  return path;
}

}  // namespace fatal_state
}  // namespace harvelo::crash
