/*
 * Records fatal crashes on two paths. A fatal signal reaches on_fatal_signal, which writes a
 * line-based crash file from buffers prepared in advance by fatal_state and refresh_module_list,
 * then passes the signal on. std::terminate reaches on_terminate, which reports through the hub
 * directly. At a later start envelope_from_crash_file turns such a file into an event envelope,
 * adding a crashed session when the file names one. Both paths test g_fatal_reported, so a process
 * makes at most one report.
 */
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
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "crash_client/client.hpp"
#include "crash_client/files.hpp"
#include "crash_client/integrations.hpp"

namespace harvelo::crash {
namespace {

// install_fatal_handlers saves each signal's previous action in g_previous at the signal's number.
constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kMaxModules = 4096;
// First line of every crash file; a text whose first line differs is not read as one.
constexpr const char* kCrashMagic = "harvelo-crash 1";
// Times in a crash file beyond what the system clock can hold (the year 2262) are not believed.
constexpr long long kMaxUnixSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;

// ---- the crash file's text fields: one line each, so a line feed, a carriage return, the
// other control bytes and '%' itself are written as %XX.

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '%';
}

// Copies text with the selected bytes as %XX and stops before any character whose encoding would
// pass max_bytes. With max_bytes 4, "a\nb" gives "a%0A": the escape fits exactly, and 'b' would
// make 5.
std::string escape_field(std::string_view text, std::size_t max_bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    std::size_t need = needs_escape(c) ? 3 : 1;
    if (out.size() + need > max_bytes) break;  // cut whole characters, never inside an escape
    if (need == 3) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits becomes that byte; any other '%' is kept, so "%4" at the end or
// "%zz" passes through unchanged.
std::string unescape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The whole text must form one number of type T; an empty text, trailing characters or overflow
// give nullopt. In base 16 a leading 0x or 0X is skipped, so "0x1f" and "1f" both give 31.
template <typename T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- state the signal handler reads: fixed buffers, filled before any crash

struct FixedText {
  // Lets the handler write text without allocating; set() keeps at most 512 bytes and adds no
  // terminator.
  std::array<char, 512> text{};
  std::size_t size = 0;
  void set(std::string_view s) {
    size = std::min(s.size(), text.size());
    std::memcpy(text.data(), s.data(), size);
  }
};

// The module lines of the crash file, made outside the handler. Two of them, so that a
// refresh never writes the one a handler may be reading.
struct ModuleSection {
  std::array<char, 128 * 1024> text{};
  std::size_t size = 0;
};

FixedText g_crash_path;  // NUL-terminated
FixedText g_release, g_environment, g_session_sid, g_session_started;
// Atomic so the signal handler can read the count without a lock.
std::atomic<unsigned> g_session_errors{0};
// Whichever path sets it first is the only one to report.
std::atomic<bool> g_fatal_reported{false};
std::array<void*, kMaxFrames> g_frames;
// Previous signal actions, indexed by signal number, which the handler restores before re-raising.
std::array<struct sigaction, 32> g_previous{};
std::terminate_handler g_previous_terminate = nullptr;
// Set on the first entry into the handler and never cleared, so any later signal skips writing a
// file.
std::atomic_flag g_in_handler = ATOMIC_FLAG_INIT;
std::vector<char> g_alt_stack;
std::array<ModuleSection, 2> g_module_sections;
// -1 until the first refresh, then the index of the section last completed.
std::atomic<int> g_module_section{-1};
std::mutex g_module_mutex;
bool g_modules_wanted = false;  // under g_module_mutex

// The open session's file, so that a run that ends without closing it (killed) has its session
// closed as abnormal at the next start. Used under the hub's lock.
std::filesystem::path g_database_path;
bool g_database_used = false;
std::filesystem::path g_session_file;

// ---- async-signal-safe writing

void put(int fd, const char* data, std::size_t n) {
  // Writes all n bytes, continuing after short writes and retrying after EINTR; any other failure
  // silently drops the rest.
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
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
// Fills a stack buffer from its end, so it needs no allocation; the do-while prints "0" for zero,
// and 32 characters hold the 20 decimal digits of the largest 64-bit value.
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
void put_signed_line(int fd, const char* key, long long value) {
  put(fd, key);
  put(fd, value < 0 ? " -" : " ");
  // Negating in unsigned arithmetic keeps every value in range: -11 is written as " -11", and the
  // most negative value does not overflow.
  put_number(fd, value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value),
             10);
  put(fd, "\n");
}
void put_line(int fd, const char* key, const FixedText& value) {
  put(fd, key);
  put(fd, " ");
  put(fd, value);
  put(fd, "\n");
}

// The program counter saved in the signal context; 0 on architectures not handled here.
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

// Writes one crash file using only open, write, fsync and close on buffers filled in advance.
// O_EXCL fails the open when the name already exists and O_NOFOLLOW refuses a symbolic link, so
// nothing existing is overwritten. The session lines appear only while a session is set.
void write_crash_file(int signal_number, siginfo_t* info, void* context) {
  // No path was configured, so there is nowhere to write.
  if (g_crash_path.size == 0) return;
  int fd = open(g_crash_path.text.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  int code = info ? info->si_code : 0;
  put_signed_line(fd, "code", code);
  // Only a fault the kernel raised has an address; for a signal another process sent, the same
  // bytes hold the sender's pid and user id.
  if (info && code > 0) put_line(fd, "address", reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
  put_line(fd, "thread", static_cast<unsigned long long>(syscall(SYS_gettid)));
  // The handler's own frames come first; the crashing frame is the one at the signal's pc.
  int n = backtrace(g_frames.data(), static_cast<int>(g_frames.size()));
  std::uintptr_t pc = context_pc(context);
  // If the signal's pc is not among the captured frames, first stays 0: the pc is written on its
  // own line first, then every captured frame, the handler's own included.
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
  // The acquire load pairs with the release store in refresh_module_list, so the chosen section is
  // complete before it is copied out.
  if (int section = g_module_section.load(std::memory_order_acquire); section >= 0) {
    const ModuleSection& modules = g_module_sections[static_cast<std::size_t>(section)];
    put(fd, modules.text.data(), modules.size);
  }
  // Pushes the file to disk before the process ends on the re-raised signal.
  fsync(fd);
  close(fd);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  // test_and_set comes first so only the first entry into the handler, from any thread, may write;
  // g_fatal_reported also stops it when terminate has already reported.
  if (!g_in_handler.test_and_set() && !g_fatal_reported.exchange(true)) write_crash_file(signal_number, info, context);
  // Hand the signal to whoever had it before (by default: end the process with it).
  if (signal_number > 0 && static_cast<std::size_t>(signal_number) < g_previous.size())
    sigaction(signal_number, &g_previous[static_cast<std::size_t>(signal_number)], nullptr);
  // Without SA_NODEFER the signal stays blocked while its handler runs, so the raised signal
  // remains pending and is delivered under the restored action once the handler returns.
  raise(signal_number);
}

// A nonzero status falls back to the raw name; free accepts the null a failed demangle returns.
std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return result;
}

// Reports the demangled exception type and, for a std::exception, its what() text through the hub,
// swallowing any exception the capture throws. Then the previous terminate handler runs, and abort
// ends the process if that returns. The SIGABRT from that abort finds g_fatal_reported already
// set, so no crash file follows.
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

// One module line: "module <start> <size> <build id or -> <path>", addresses in hex.
std::optional<Module> parse_module(std::string_view value) {
  Module m;
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = value.substr(0, space);
    value.remove_prefix(space + 1);
  }
  auto start = parse_number<std::uintptr_t>(fields[0], 16);
  auto size = parse_number<std::uintptr_t>(fields[1], 16);
  if (!start || !size || *size == 0 || *start > std::numeric_limits<std::uintptr_t>::max() - *size || value.empty())
    return std::nullopt;
  if (fields[2] != "-") {
    if (fields[2].size() > kMaxBuildIdBytes * 2 || fields[2].size() % 2 != 0) return std::nullopt;
    for (char c : fields[2])
      if (hex_digit(c) < 0) return std::nullopt;
    m.build_id = std::string(fields[2]);
    for (char& c : m.build_id) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  m.start = *start;
  m.size = *size;
  m.path = unescape_field(value);
  return m;
}

// Produces the form parse_module reads; the path is escaped and cut to 4096 bytes so it stays on
// one line.
std::string module_line(const Module& m) {
  return "module " + hex_address(m.start) + " " + hex_address(m.size) + " " + (m.build_id.empty() ? "-" : m.build_id) +
         " " + escape_field(m.path, 4096) + "\n";
}

// Uses the present time when the crash file had no believable time.
std::string session_timestamp(std::optional<long long> unix_seconds) {
  if (!unix_seconds) return rfc3339_now();
  return rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(*unix_seconds)));
}

}  // namespace

// The body runs once per process. The warm-up backtrace and the alternate stack are ready before
// any handler is installed. sigaltstack applies only to the calling thread, and SA_ONSTACK makes
// the handlers use that stack there.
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

// Fills the section not currently published, then stores its index with release order: from -1 it
// fills 0, then alternates 1, 0, 1. The list stops at the first line that would overflow the
// buffer or exceed kMaxModules. Does nothing until configure has asked for modules.
void refresh_module_list() {
  std::lock_guard lock(g_module_mutex);
  if (!g_modules_wanted) return;
  int current = g_module_section.load(std::memory_order_relaxed);
  int next = current == 0 ? 1 : 0;
  ModuleSection& section = g_module_sections[static_cast<std::size_t>(next)];
  section.size = 0;
  std::size_t count = 0;
  for (const auto& m : loaded_modules()) {
    std::string line = module_line(m);
    if (section.size + line.size() > section.text.size() || ++count > kMaxModules) break;
    std::memcpy(section.text.data() + section.size, line.data(), line.size());
    section.size += line.size();
  }
  g_module_section.store(next, std::memory_order_release);
}

// Reads the "key value" lines after the magic line into frames, modules and a map of other fields,
// where a repeated key keeps its last value. A file without a parsable signal number is refused.
// Frames are reversed so the crashing frame, written first, comes last. prepare_event may drop the
// event, and a session item is added only when the file names both a session and a release.
std::optional<Envelope> envelope_from_crash_file(const std::string& text, const Client& client) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kCrashMagic) return std::nullopt;
  std::map<std::string, std::string, std::less<>> fields;
  std::vector<std::uintptr_t> frames;
  std::vector<Module> modules;
  // Files of earlier versions end with the process's memory map ("maps"): mapped data files
  // are no modules, and nothing named there is opened.
  while (std::getline(in, line) && line != "maps") {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "frame") {
      if (auto address = parse_number<std::uintptr_t>(value, 16); address && frames.size() < kMaxFrames)
        frames.push_back(*address);
    } else if (key == "module") {
      if (auto m = parse_module(value); m && modules.size() < kMaxModules) modules.push_back(std::move(*m));
    } else {
      fields[key] = unescape_field(value);
    }
  }
  auto field = [&](std::string_view key) -> const std::string* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  auto signal_number = field("signal") ? parse_number<int>(*field("signal")) : std::nullopt;
  if (!signal_number) return std::nullopt;
  auto code = field("code") ? parse_number<long long>(*field("code")) : std::nullopt;
  auto thread = field("thread") ? parse_number<std::uint64_t>(*field("thread")) : std::nullopt;
  auto time = field("time") ? parse_number<long long>(*field("time")) : std::nullopt;
  // A time of zero or less, or beyond what the clock can hold, is dropped, and the event then gets
  // no timestamp.
  if (time && (*time <= 0 || *time > kMaxUnixSeconds)) time.reset();
  auto address = field("address") ? parse_number<std::uintptr_t>(*field("address"), 16) : std::nullopt;

  Json stack = Json::array();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) stack.push_back(frame_for_address(*it, modules));
  std::string description = signal_description(*signal_number);
  // For SIGSEGV with an address the value becomes "Segmentation fault at " followed by that
  // address from hex_address.
  if (address) description += " at " + hex_address(*address);
  Json signal = {{"number", *signal_number}, {"name", signal_name(*signal_number)}};
  if (code) signal["code"] = *code;
  Json exception = {
      {"type", signal_name(*signal_number)},
      {"value", description},
      {"mechanism",
       Json{{"type", "signalhandler"}, {"handled", false}, {"synthetic", true}, {"meta", Json{{"signal", signal}}}}},
      {"stacktrace", Json{{"frames", stack}}}};
  if (thread) exception["thread_id"] = *thread;
  Json images = Json::array();
  for (const auto& m : modules) images.push_back(debug_image(m));
  Json event = {{"level", "fatal"},
                {"platform", "native"},
                {"exception", Json{{"values", Json::array({exception})}}},
                {"debug_meta", Json{{"images", images}}}};
  if (time) event["timestamp"] = *time;
  const std::string* release = field("release");
  const std::string* environment = field("environment");
  if (release && !release->empty()) event["release"] = *release;
  if (environment) event["environment"] = *environment;
  auto prepared = client.prepare_event(std::move(event), {}, Json());
  if (!prepared) return std::nullopt;
  Envelope envelope = client.event_envelope(*prepared, {});
  const std::string* sid = field("sid");
  if (sid && !sid->empty() && release && !release->empty()) {
    std::uint32_t errors = 0;
    // A missing or unparsable count is 0; the crash adds one error, except at UINT32_MAX, where
    // the count stays as it is.
    if (const std::string* count = field("errors")) errors = parse_number<std::uint32_t>(*count).value_or(0);
    const std::string* started = field("started");
    Json session = {{"sid", *sid},
                    {"init", false},
                    {"started", started ? *started : session_timestamp(time)},
                    {"timestamp", session_timestamp(time)},
                    {"status", "crashed"},
                    {"errors", errors == UINT32_MAX ? errors : errors + 1},
                    {"attrs", Json{{"release", *release}, {"environment", environment ? *environment : ""}}}};
    envelope.items.push_back(EnvelopeItem::from_json("session", session));
  }
  return envelope;
}

// Looks only for the session id, from the first "sid " line before any "maps" line.
std::optional<std::string> crash_file_session(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kCrashMagic) return std::nullopt;
  while (std::getline(in, line) && line != "maps")
    if (line.rfind("sid ", 0) == 0) return unescape_field(std::string_view(line).substr(4));
  return std::nullopt;
}

namespace fatal_state {

// Refreshes the handler's buffers from the options. The crash path is cleared first, so the
// handler writes nothing unless every later step succeeds: a database is in use, its directory can
// be prepared, and the path fits in 511 bytes plus the terminating NUL.
void configure(const Options& options) {
  g_release.set(escape_field(options.release, g_release.text.size()));
  g_environment.set(escape_field(options.environment, g_environment.text.size()));
  g_crash_path.size = 0;
  // Without an endpoint nothing is kept for later: what it captures is dropped.
  g_database_used = options.dsn.has_value() && !options.database_path.empty();
  g_database_path = g_database_used ? options.database_path : std::filesystem::path();
  {
    std::lock_guard lock(g_module_mutex);
    g_modules_wanted = g_database_used;
  }
  if (!g_database_used) return;
  refresh_module_list();
  if (!ensure_private_dir(options.database_path)) return;
  std::string path = (options.database_path / (new_event_id() + ".crash")).string();
  if (path.size() >= g_crash_path.text.size()) return;
  g_crash_path.set(path);
  g_crash_path.text[path.size()] = '\0';
}

// Always updates the handler's session buffers; with a database it also writes the session record
// to a file named after the sid. An empty sid, or one containing '/' or '.', gets no file, so the
// name stays a single entry in the directory. A failed write clears g_session_file, after which
// set_session_errors and clear_session skip the file.
void set_session(const Session& session) {
  g_session_sid.set(escape_field(session.sid, g_session_sid.text.size()));
  g_session_started.set(escape_field(rfc3339(session.started), g_session_started.text.size()));
  g_session_errors = session.errors;
  if (!g_database_used) return;
  // Named by the session id, which the service's own ids make a plain file name.
  if (session.sid.empty() || session.sid.find_first_of("/.") != std::string::npos) return;
  g_session_file = g_database_path / (session.sid + ".session");
  if (!ensure_private_dir(g_database_path) || !write_private_file(g_session_file, session.record().dump()))
    g_session_file.clear();
}

// Updates the count the handler reads; when a session file exists, it is rewritten through
// set_session.
void set_session_errors(const Session& session) {
  g_session_errors = session.errors;
  if (!g_session_file.empty()) set_session(session);
}

// A zero sid size stops the handler from writing session lines, and removing the file keeps the
// next start from closing this session as abnormal.
void clear_session() {
  g_session_sid.size = 0;
  if (g_session_file.empty()) return;
  std::error_code ec;
  std::filesystem::remove(g_session_file, ec);
  g_session_file.clear();
}

}  // namespace fatal_state
}  // namespace harvelo::crash
