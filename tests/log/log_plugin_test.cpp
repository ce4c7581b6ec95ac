/*
 * Tests the log plugin. It covers one-line record formatting and escaping, the JSON payload sent
 * to pages, and the stdout, rotating-file and web-view sinks. It also covers the data and log
 * folders, sink set-up and global install, the page-facing "log" command, text cutting and repeat
 * limiting. Most tests build sinks directly with a frozen wall clock, so every line starts with a
 * known timestamp. Tests that install into the global log call log::uninstall afterwards, so the
 * next test starts with none. Files live in a per-test TempDir, and large sizes use sparse files
 * so the real 10,000,000-byte limit costs no disk. The LogCommand fixture instead starts a test
 * app with the plugin and calls the command through the test backend.
 */
#include "framework/plugins/log/log_plugin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/backends/test/test_backend.hpp"
#include "tests/support/test_app.hpp"

namespace harvelo::fw::logplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using log::Level;
using log::Record;

// The rotation limit in bytes used by most file-sink tests.
constexpr std::uint64_t kMax = 10'000'000;
constexpr std::string_view kUpdaterTarget = "app_lib::updater";

// Builds a UTC time point from a civil date via sys_days, with no time-zone lookup.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

const system_clock::time_point kExampleTime = at(2025, 3, 4, 9, 5, 7);
constexpr std::string_view kExampleLine =
    "[2025-03-04][09:05:07][INFO][app_lib::updater] [updater] app is up to date\n";

// A clock frozen at t, so every formatted line carries the same date and time.
WallClock fixed_clock(system_clock::time_point t = kExampleTime) {
  return [t] { return t; };
}

class TempDir {
 public:
  // mkdtemp rewrites the trailing XXXXXX inside the buffer. path_ is taken from tmpl only after
  // that succeeds.
  TempDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "harvelo-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A sparse file of `size` bytes, so the real limits cost no disk.
void make_file_of_size(const fs::path& path, std::uint64_t size) {
  // ftruncate extends the file without writing data. An ASSERT failure returns from this helper
  // only, not from the calling test.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_tail(const fs::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  // Seeks n bytes back from the end, so n must not exceed the file size.
  in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

std::string read_stream(std::FILE* f) {
  // The sink writes through this FILE's buffer. Flushing and then rewinding lets the reader see
  // everything from the start.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A line of exactly `bytes` bytes, the line feed included.
std::string line_of(std::size_t bytes) {
  // bytes must be at least 1. For example, line_of(20) is 19 'x' followed by '\n'.
  return std::string(bytes - 1, 'x') + "\n";
}

// ---- line format

TEST(FormatLine, MatchesTheUpdaterExample) {
  Record r{Level::Info, "app_lib::updater", "[updater] app is up to date"};
  EXPECT_EQ(format_line(r, kExampleTime), kExampleLine);
}

TEST(FormatLine, LevelNamesInCapitals) {
  const std::vector<std::pair<Level, std::string>> cases = {{Level::Error, "ERROR"},
                                                            {Level::Warn, "WARN"},
                                                            {Level::Info, "INFO"},
                                                            {Level::Debug, "DEBUG"},
                                                            {Level::Trace, "TRACE"}};
  for (const auto& [level, name] : cases) {
    Record r{level, "app_lib", "m"};
    EXPECT_EQ(format_line(r, kExampleTime), "[2025-03-04][09:05:07][" + name + "][app_lib] m\n") << name;
  }
}

// Sub-second parts are dropped, not rounded: 23:59:59.999 still prints 23:59:59. Leap day and the
// clock's epoch are also covered.
TEST(FormatLine, ZeroPaddedUtcAndWholeSeconds) {
  struct Case {
    system_clock::time_point when;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {at(2001, 2, 3, 4, 5, 6), "[2001-02-03][04:05:06]"},
      {at(1999, 12, 31, 23, 59, 59) + milliseconds{999}, "[1999-12-31][23:59:59]"},
      {at(2024, 2, 29, 0, 0, 0), "[2024-02-29][00:00:00]"},
      {system_clock::time_point{}, "[1970-01-01][00:00:00]"},
  };
  for (const auto& c : cases) {
    Record r{Level::Warn, "app_lib::audio", "hi"};
    EXPECT_EQ(format_line(r, c.when), c.prefix + "[WARN][app_lib::audio] hi\n");
  }
}

// Switches TZ to a zone with a nonzero offset and restores it before asserting. A failing check
// therefore never leaves the zone changed for later tests.
TEST(FormatLine, UtcRegardlessOfLocalZone) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  Record r{Level::Info, "app_lib::updater", "[updater] app is up to date"};
  std::string line = format_line(r, kExampleTime);
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(line, kExampleLine);
}

TEST(FormatLine, EndsWithLineFeedOnly) {
  Record r{Level::Error, "app_lib", "boom"};
  std::string line = format_line(r, kExampleTime);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

// ---- web-view payload

TEST(LogEventPayload, LevelNumberAndMessage) {
  // The payload's level numbers run from 1 for Error to 5 for Trace.
  const std::vector<std::pair<Level, int>> cases = {
      {Level::Error, 1}, {Level::Warn, 2}, {Level::Info, 3}, {Level::Debug, 4}, {Level::Trace, 5}};
  for (const auto& [level, number] : cases) {
    Record r{level, "app_lib::updater", "[updater] app is up to date"};
    EXPECT_EQ(log_event_payload(r), (nlohmann::json{{"level", number}, {"message", "[updater] app is up to date"}}));
  }
}

TEST(LogEventPayload, ExactJsonText) {
  Record r{Level::Warn, "app_lib", "say \"hi\""};
  // The quotes in the message come out JSON-escaped.
  EXPECT_EQ(log_event_payload(r).dump(), R"({"level":2,"message":"say \"hi\""})");
}

TEST(WebviewSink, PassesRecordAndSwallowsEmitterFailure) {
  std::vector<Record> seen;
  // The emitter throws after recording. write must swallow that, and a null emitter turns write
  // into a no-op.
  WebviewSink sink([&](const Record& r) {
    seen.push_back(r);
    throw std::runtime_error("no web view");
  });
  EXPECT_NO_THROW(sink.write(Record{Level::Info, "app_lib", "one"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "one");
  EXPECT_EQ(seen[0].target, "app_lib");

  WebviewSink empty(nullptr);
  EXPECT_NO_THROW(empty.write(Record{Level::Info, "app_lib", "two"}));
}

TEST(StdoutSink, WritesFormattedLine) {
  // A tmpfile takes stdout's place so the written bytes can be read back.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  StdoutSink sink(out, fixed_clock());
  sink.write(Record{Level::Info, "app_lib::updater", "[updater] app is up to date"});
  EXPECT_EQ(read_stream(out), kExampleLine);
  std::fclose(out);
}

// ---- rotation

struct RotationCase {
  const char* name;
  // nullopt means no file exists before open.
  std::optional<std::uint64_t> existing;  // size of the file left by an earlier run, if any
  // The size both the sink and the file report right after open, before any write.
  std::uint64_t size_after_open;
  std::size_t line_bytes;
  std::uint64_t size_after_write;
  bool only_line_after_write;  // the file holds nothing but the new line
};

// Gives each instance its case name in gtest output.
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.name;
}

class Rotation : public ::testing::TestWithParam<RotationCase> {};

// Traced by the cases: at open, a file of the limit or more is deleted. On a write, a line that
// would push the size past the limit starts a new file, while one that reaches the limit exactly
// is appended.
TEST_P(Rotation, RealLimit) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path file = dir.path() / "harvelo.log";
  if (c.existing) make_file_of_size(file, *c.existing);

  auto sink = RotatingFileSink::open(file, kMax, fixed_clock());
  ASSERT_TRUE(sink) << sink.error().text;
  EXPECT_EQ(sink.value()->size(), c.size_after_open);
  EXPECT_EQ(fs::file_size(file), c.size_after_open);

  std::string line = line_of(c.line_bytes);
  sink.value()->write_line(line);
  EXPECT_EQ(sink.value()->size(), c.size_after_write);
  ASSERT_EQ(fs::file_size(file), c.size_after_write);
  if (c.only_line_after_write) {
    EXPECT_EQ(read_all(file), line);
  } else {
    // Only the tail is compared when the earlier sparse content stays in front of the line.
    EXPECT_EQ(read_tail(file, line.size()), line);
  }
}

// JustUnderThenTwoBytesRotates: 9,999,999 + 2 = 10,000,001 exceeds the limit, so the file restarts
// with 2 bytes. SmallFileAppended: 100 + 25 = 125. The final lambda names each instance.
INSTANTIATE_TEST_SUITE_P(EdgeCases, Rotation,
                         ::testing::Values(
                             // 9,999,990 + 20 would exceed the limit: deleted, the new file holds only the line.
                             RotationCase{"ExceedsStartsNewFile", 9'999'990, 9'999'990, 20, 20, true},
                             // 9,999,990 + 10 reaches the limit without exceeding it: appended.
                             RotationCase{"ReachesLimitAppends", 9'999'990, 9'999'990, 10, 10'000'000, false},
                             // Exactly the limit at open: deleted before the first line.
                             RotationCase{"FullAtOpenDeleted", 10'000'000, 0, 30, 30, true},
                             RotationCase{"OverFullAtOpenDeleted", 12'345'678, 0, 30, 30, true},
                             // One byte under the limit at open: kept and appended to.
                             RotationCase{"JustUnderAtOpenKept", 9'999'999, 9'999'999, 1, 10'000'000, false},
                             RotationCase{"JustUnderThenTwoBytesRotates", 9'999'999, 9'999'999, 2, 2, true},
                             RotationCase{"MissingFileCreated", std::nullopt, 0, 25, 25, true},
                             RotationCase{"EmptyFileAppended", 0, 0, 25, 25, true},
                             RotationCase{"SmallFileAppended", 100, 100, 25, 125, false}),
                         [](const ::testing::TestParamInfo<RotationCase>& p) { return std::string(p.param.name); });

// The 10,000,005-byte line goes whole into the empty file, though it alone passes the limit. The
// next 12 bytes then see 10,000,017 against the limit and start a new file.
TEST(RotatingFileSink, OverlongLineWrittenWholeThenNextLineStartsNewFile) {
  TempDir dir;
  fs::path file = dir.path() / "harvelo.log";
  auto sink = RotatingFileSink::open(file, kMax, fixed_clock());
  ASSERT_TRUE(sink) << sink.error().text;

  std::string huge = line_of(kMax + 5);
  sink.value()->write_line(huge);
  EXPECT_EQ(fs::file_size(file), kMax + 5);
  EXPECT_EQ(read_tail(file, 1), "\n");

  std::string next = line_of(12);
  sink.value()->write_line(next);
  EXPECT_EQ(read_all(file), next);
}

// 40 + 11 = 51 exceeds the limit of 50, which triggers rotation on the second write.
TEST(RotatingFileSink, RotationReplacesTheFile) {
  TempDir dir;
  fs::path file = dir.path() / "harvelo.log";
  auto sink = RotatingFileSink::open(file, 50, fixed_clock());
  ASSERT_TRUE(sink) << sink.error().text;
  struct stat before {};
  sink.value()->write_line(line_of(40));
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // A hard link keeps the old generation visible so its identity can be compared.
  fs::path old = dir.path() / "old";
  fs::create_hard_link(file, old);

  sink.value()->write_line(line_of(11));  // 40 + 11 > 50
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new inode shows the file was replaced, not truncated in place. Truncation would also have
  // emptied the hard link, which keeps its 40 bytes.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(fs::file_size(old), 40u);
  EXPECT_EQ(read_all(file), line_of(11));
  // Only one generation under the log's own name.
  EXPECT_FALSE(fs::exists(dir.path() / "harvelo.log.1"));
}

TEST(RotatingFileSink, RecordsAreFormattedLines) {
  TempDir dir;
  fs::path file = dir.path() / "harvelo.log";
  auto sink = RotatingFileSink::open(file, kMax, fixed_clock());
  ASSERT_TRUE(sink) << sink.error().text;
  sink.value()->write(Record{Level::Info, "app_lib::updater", "[updater] app is up to date"});
  sink.value()->write(Record{Level::Warn, "app_lib", "second"});
  EXPECT_EQ(read_all(file), std::string(kExampleLine) + "[2025-03-04][09:05:07][WARN][app_lib] second\n");
}

// The first sink is destroyed at the end of the block before the second opens the same path.
TEST(RotatingFileSink, ReopenAppendsToEarlierRun) {
  TempDir dir;
  fs::path file = dir.path() / "harvelo.log";
  {
    auto first = RotatingFileSink::open(file, kMax, fixed_clock());
    ASSERT_TRUE(first);
    first.value()->write_line("a\n");
  }
  auto second = RotatingFileSink::open(file, kMax, fixed_clock());
  ASSERT_TRUE(second);
  second.value()->write_line("b\n");
  EXPECT_EQ(read_all(file), "a\nb\n");
}

TEST(RotatingFileSink, OpenFailureIsAnError) {
  TempDir dir;
  fs::path not_a_folder = dir.path() / "logs";
  // A regular file where the folder should be makes the open fail. The error must name the full
  // path.
  std::ofstream(not_a_folder) << "a file where the folder should be";
  fs::path file = not_a_folder / "harvelo.log";
  auto sink = RotatingFileSink::open(file, kMax, fixed_clock());
  ASSERT_FALSE(sink);
  EXPECT_NE(sink.error().text.find("failed to open log file"), std::string::npos) << sink.error().text;
  EXPECT_NE(sink.error().text.find(file.string()), std::string::npos) << sink.error().text;
}

// Whatever is found in the log file's place that is not a regular file (a FIFO, which would
// block the opening, a symbolic link, which would be followed, a folder) is moved aside, and a
// new file is started; a link's target is left untouched.
TEST(RotatingFileSink, WhatIsNotARegularFileIsMovedAside) {
  for (const std::string kind : {"fifo", "link", "folder", "dangling link"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    fs::path file = dir.path() / "harvelo.log";
    fs::path target = dir.path() / "elsewhere.txt";
    std::ofstream(target) << "kept\n";
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (kind == "link") {
      fs::create_symlink(target, file);
    } else if (kind == "dangling link") {
      fs::create_symlink(dir.path() / "nowhere" / "x.log", file);
    } else {
      fs::create_directory(file);
    }
    // open must not block on the FIFO and must not write through either link.
    auto sink = RotatingFileSink::open(file, kMax, fixed_clock());
    ASSERT_TRUE(sink) << sink.error().text;
    sink.value()->write_line("a\n");
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(read_all(file), "a\n");
    EXPECT_EQ(read_all(target), "kept\n");
    std::vector<std::string> aside;
    // Exactly one entry with the corrupt- name must appear per kind, showing the entry was
    // renamed, not deleted.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("harvelo.log.corrupt-", 0) == 0) aside.push_back(e.path().string());
    EXPECT_EQ(aside.size(), 1u);
  }
}

// ---- folders

class EnvVar {
 public:
  // Saves the current value, if any, then sets the variable, or unsets it for a null value; the
  // destructor restores the saved state. name_ keeps the pointer, so name must outlive the object,
  // as the string literals here do.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Copying is disabled, so only one object restores a given variable.
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// An absolute XDG_DATA_HOME is used as the base. The log folder is "logs" inside the data folder.
TEST(AppDirs, XdgDataHomeWhenAbsolute) {
  EnvVar xdg("XDG_DATA_HOME", "/srv/data");
  EnvVar home("HOME", "/home/trader");
  EXPECT_EQ(app_data_dir("com.harvelo.app"), fs::path("/srv/data/com.harvelo.app"));
  EXPECT_EQ(app_log_dir("com.harvelo.app"), fs::path("/srv/data/com.harvelo.app/logs"));
}

TEST(AppDirs, HomeLocalShareOtherwise) {
  // Unset, empty and relative XDG_DATA_HOME all fall back to HOME/.local/share.
  const std::vector<const char*> xdg_values = {nullptr, "", "relative/dir"};
  for (const char* value : xdg_values) {
    EnvVar xdg("XDG_DATA_HOME", value);
    EnvVar home("HOME", "/home/trader");
    EXPECT_EQ(app_data_dir("com.harvelo.app"), fs::path("/home/trader/.local/share/com.harvelo.app"));
    EXPECT_EQ(app_log_dir("com.harvelo.app"), fs::path("/home/trader/.local/share/com.harvelo.app/logs"));
  }
}

// ---- set-up

TEST(MakeLogSinks, CreatesDirectoryAndFileInOrder) {
  TempDir dir;
  LogSettings settings;
  // Two levels that do not yet exist, so make_log_sinks must create the parents.
  settings.directory = dir.path() / "com.harvelo.app" / "logs";
  EXPECT_EQ(settings.file_path(), settings.directory / "harvelo.log");
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // A null emitter still yields a WebviewSink.
  auto sinks = make_log_sinks(settings, nullptr, out, fixed_clock());
  ASSERT_TRUE(sinks) << sinks.error().text;
  EXPECT_TRUE(fs::is_directory(settings.directory));
  EXPECT_TRUE(fs::is_regular_file(settings.directory / "harvelo.log"));
  // The sinks come in the order stdout, rotating file, web view.
  ASSERT_EQ(sinks.value().size(), 3u);
  EXPECT_NE(dynamic_cast<StdoutSink*>(sinks.value()[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<RotatingFileSink*>(sinks.value()[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<WebviewSink*>(sinks.value()[2].get()), nullptr);
  std::fclose(out);
}

TEST(MakeLogSinks, DirectoryThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // A regular file blocks creating any folder beneath it.
  fs::path blocker = dir.path() / "not-a-dir";
  std::ofstream(blocker) << "x";
  LogSettings settings;
  settings.directory = blocker / "logs";
  auto sinks = make_log_sinks(settings, nullptr, stdout, fixed_clock());
  ASSERT_FALSE(sinks);
  EXPECT_NE(sinks.error().text.find("failed to create log directory"), std::string::npos) << sinks.error().text;
  EXPECT_NE(sinks.error().text.find(settings.directory.string()), std::string::npos) << sinks.error().text;
}

TEST(MakeLogSinks, MissingOrRelativeDirectoryIsAnError) {
  // An empty path and a relative path are both rejected.
  for (const fs::path& d : {fs::path(), fs::path("relative/logs")}) {
    LogSettings settings;
    settings.directory = d;
    auto sinks = make_log_sinks(settings, nullptr, stdout, fixed_clock());
    EXPECT_FALSE(sinks) << d;
  }
}

TEST(InstallLogTargets, FailureInstallsNothing) {
  // Clears any logger left by earlier tests. enabled(Error) being false after the failed install
  // then proves nothing was installed.
  log::uninstall();
  TempDir dir;
  fs::path blocker = dir.path() / "not-a-dir";
  std::ofstream(blocker) << "x";
  LogSettings settings;
  settings.directory = blocker / "logs";
  auto status = install_log_targets(settings, nullptr);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text.find("failed to create log directory"), std::string::npos);
  EXPECT_FALSE(log::enabled(Level::Error));
}

// Default settings pass Info and above and drop Debug and Trace.
TEST(InstallLogTargets, InfoPassesDebugDropped) {
  TempDir dir;
  LogSettings settings;
  settings.directory = dir.path() / "logs";
  std::vector<Record> emitted;
  auto status = install_log_targets(settings, [&](const Record& r) { emitted.push_back(r); });
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_TRUE(log::enabled(Level::Error));
  EXPECT_TRUE(log::enabled(Level::Warn));
  EXPECT_TRUE(log::enabled(Level::Info));
  EXPECT_FALSE(log::enabled(Level::Debug));
  EXPECT_FALSE(log::enabled(Level::Trace));
  log::debug(kUpdaterTarget, "[updater] hidden");
  log::info(kUpdaterTarget, "[updater] app is up to date");
  log::uninstall();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].message, "[updater] app is up to date");
  std::string content = read_all(settings.directory / "harvelo.log");
  EXPECT_NE(content.find("][INFO][app_lib::updater] [updater] app is up to date\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("hidden"), std::string::npos);
}

// The updater's info record reaches all three targets as the same line; a debug record reaches none.
TEST(LogTargets, InfoRecordEverywhereDebugNowhere) {
  TempDir dir;
  LogSettings settings;
  settings.directory = dir.path() / "logs";
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<nlohmann::json> payloads;
  auto sinks = make_log_sinks(
      settings, [&](const Record& r) { payloads.push_back(log_event_payload(r)); }, out, fixed_clock());
  ASSERT_TRUE(sinks) << sinks.error().text;
  log::install(std::move(sinks).value(), settings.level);

  // Debug and trace records, including a formatted one, reach no sink. Only the info record is
  // expected, once, in each of the three.
  log::debug(kUpdaterTarget, "[updater] checking {}", 1);
  log::write(Level::Trace, kUpdaterTarget, "[updater] trace");
  log::info(kUpdaterTarget, "[updater] app is up to date");
  log::uninstall();

  EXPECT_EQ(read_stream(out), kExampleLine);
  EXPECT_EQ(read_all(settings.file_path()), kExampleLine);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], (nlohmann::json{{"level", 3}, {"message", "[updater] app is up to date"}}));
  std::fclose(out);
}

TEST(FormatLine, EveryRecordIsOneLine) {
  struct Case {
    std::string target, message, line_rest;
  };
  // The explicit length of 20 keeps the embedded NUL in the string.
  const Case cases[] = {
      {"app_lib", "plain", "[app_lib] plain\n"},
      {"app_lib", "a\nb", "[app_lib] a\\nb\n"},
      {"app_lib", "a\r\nb", "[app_lib] a\\r\\nb\n"},
      {"app_lib", "tab\there", "[app_lib] tab\\there\n"},
      {"app_lib",
       std::string("nul\0bell\x07"
                   "esc\x1b[0mdel\x7f",
                   20),
       "[app_lib] nul\\x00bell\\x07esc\\x1b[0mdel\\x7f\n"},
      {"app_lib", "[brackets] stay in messages", "[app_lib] [brackets] stay in messages\n"},
      {"app_lib", "caf\xc3\xa9 \xe2\x80\x94 utf-8 untouched", "[app_lib] caf\xc3\xa9 \xe2\x80\x94 utf-8 untouched\n"},
      {"webview:x]\n[ERROR", "m", "[webview:x\\x5d\\n\\x5bERROR] m\n"},
      // Unicode's line breaks: NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR.
      {"app_lib",
       "a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d",
       "[app_lib] a\\u0085b\\u2028c\\u2029d\n"},
      {"web\xe2\x80\xa8view", "\xe2\x80\xa8", "[web\\u2028view] \\u2028\n"},
      // Look-alikes and cut sequences stay as they are.
      {"app_lib", "\xe2\x80\xa7 \xc2\xa0 \xe2\x80", "[app_lib] \xe2\x80\xa7 \xc2\xa0 \xe2\x80\n"},
  };
  for (const auto& c : cases) {
    std::string line = format_line(Record{Level::Info, c.target, c.message}, kExampleTime);
    EXPECT_EQ(line, "[2025-03-04][09:05:07][INFO]" + c.line_rest) << c.message;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.message;
  }
}

// An ACL that lets every command through, for the fixture's app.
bool allow_all(std::string_view, std::string_view, bool) {
  return true;
}

// The log plugin's "log" command, as a page calls it.
class LogCommand : public ::testing::Test {
 protected:
  // start_test_app fills app_ and backend_. The plugin writes to a log folder inside dir_.
  void SetUp() override {
    logplugin::LogSettings settings;
    settings.directory = dir_.path() / "logs";
    file_ = settings.file_path();
    Context context;
    context.identifier = "com.harvelo.guardtest";
    context.acl = allow_all;
    ASSERT_TRUE(testing::start_test_app(
        std::move(context), [&](fw::Builder& builder) { builder.plugin(log_plugin(settings)); }, app_, backend_));
  }
  // The global log is uninstalled so later tests start without this fixture's targets.
  void TearDown() override {
    log::uninstall();
    testing::stop_test_app(app_);
  }
  std::string file() const { return read_all(file_); }

  // Declared before app_, so it is destroyed after the app, in reverse declaration order.
  TempDir dir_;
  fs::path file_;
  test::TestBackend* backend_ = nullptr;
  std::optional<App> app_;
};

// level must be an integer from 1 to 5, message is a required string, and location is optional, a
// string or null. The two accepted calls land as WARN with target webview:page.ts:3 (level 2) and
// as INFO with target webview (no level, null location).
TEST_F(LogCommand, ArgumentsAreTypeChecked) {
  struct Case {
    Json args;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {{{"message", "m"}, {"level", "error"}},
       false,
       "invalid args `level` for command `log`: invalid type: string \"error\", expected a log level from 1 to 5"},
      {{{"message", "m"}, {"level", nullptr}},
       false,
       "invalid args `level` for command `log`: invalid type: null, expected a log level from 1 to 5"},
      {{{"message", "m"}, {"level", 2.5}},
       false,
       "invalid args `level` for command `log`: invalid type: floating point `2.5`, expected a log level from 1 to 5"},
      {{{"message", "m"}, {"level", 9}},
       false,
       "invalid args `level` for command `log`: invalid value: integer `9`, expected a log level from 1 to 5"},
      {{{"message", "m"}, {"level", -1}},
       false,
       "invalid args `level` for command `log`: invalid value: integer `-1`, expected a log level from 1 to 5"},
      {{{"message", 3}},
       false,
       "invalid args `message` for command `log`: invalid type: integer `3`, expected a string"},
      {Json::object(), false, "invalid args `message` for command `log`: command log missing required key message"},
      {{{"message", "m"}, {"location", 7}},
       false,
       "invalid args `location` for command `log`: invalid type: integer `7`, expected a string"},
      {{{"message", "m"}, {"level", 2}, {"location", "page.ts:3"}}, true, ""},
      {{{"message", "m"}, {"location", nullptr}}, true, ""},
  };
  for (const auto& c : cases) {
    auto answer = backend_->invoke("main", "plugin:log|log", c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.args.dump();
    if (!c.ok) {
      EXPECT_EQ(answer.value, Json(c.error)) << c.args.dump();
    }
  }
  std::string content = file();
  EXPECT_NE(content.find("[WARN][webview:page.ts:3] m\n"), std::string::npos) << content;
  EXPECT_NE(content.find("[INFO][webview] m\n"), std::string::npos) << content;
}

// The cap counts bytes and never splits a UTF-8 character. "abc" plus a 2-byte é at cap 4 keeps 3
// bytes and cuts 2. A 3-byte first character at cap 2 keeps nothing and cuts all 6.
TEST(CutText, KeepsWholeCharactersAndSaysHowMuchWasCut) {
  EXPECT_EQ(cut_text("short", 10), "short");
  EXPECT_EQ(cut_text("0123456789", 10), "0123456789");
  EXPECT_EQ(cut_text("0123456789ab", 10), "0123456789 [… 2 bytes cut]");
  EXPECT_EQ(cut_text("abc\xc3\xa9", 4), "abc [… 2 bytes cut]");  // é is not split
  EXPECT_EQ(cut_text("\xe2\x80\xa8xyz", 2), " [… 6 bytes cut]");
}

// A page record longer than the cap is cut at the entrance: the file keeps what it held.
TEST_F(LogCommand, AnOversizedPageRecordIsCutAndTheFileKeepsItsRecords) {
  ASSERT_TRUE(backend_->invoke("main", "plugin:log|log", {{"message", "earlier record"}}).ok);
  const std::string huge(10'000'001, 'x');
  // The location is cut too. Since it is part of the target, its suffix brackets appear as \x5b
  // and \x5d. The 3976 holds only while 5000 minus kMaxPageLocationBytes equals it.
  ASSERT_TRUE(backend_->invoke("main", "plugin:log|log", {{"message", huge}, {"location", std::string(5000, 'l')}}).ok);
  std::string content = file();
  EXPECT_NE(content.find("[webview] earlier record\n"), std::string::npos);
  EXPECT_NE(content.find(std::string(kMaxPageMessageBytes, 'x') + " [… " +
                         std::to_string(huge.size() - kMaxPageMessageBytes) + " bytes cut]\n"),
            std::string::npos);
  EXPECT_NE(content.find("[webview:" + std::string(kMaxPageLocationBytes, 'l') + " \\x5b… 3976 bytes cut\\x5d] "),
            std::string::npos);
  // Bounds the whole file, so the uncut message of over 10,000,000 bytes cannot have been written.
  EXPECT_LT(content.size(), 4 * kMaxPageMessageBytes);
}

TEST(RepeatedRecords, AreWrittenAFewTimesThenCounted) {
  log::Capture logs;
  // Shortened to 300 ms so the test can wait out a window.
  log::set_repeat_window(std::chrono::milliseconds(300));
  for (int i = 0; i < 1000; ++i) log::warn("single_instance", "ignoring an incomplete hand-over message");
  log::warn("single_instance", "accept failed: x");  // another message passes
  log::info("single_instance", "info is never held back");
  // Ten identical info records are all expected, since info is not limited.
  for (int i = 0; i < 10; ++i) log::info("app_lib", "same info");  // only warnings and errors are limited
  auto records = logs.records();
  EXPECT_EQ(logs.count(Level::Warn, "ignoring an incomplete hand-over message"), size_t(log::kRepeatsWritten));
  EXPECT_EQ(logs.count(Level::Warn, "accept failed: x"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "same info"), 10u);
  // 350 ms outlasts the 300 ms window. The next identical warning first yields a summary of the
  // held-back repeats, then is written itself. 995 = 1000 minus kRepeatsWritten, so the summary
  // text holds only while kRepeatsWritten is 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  log::warn("single_instance", "ignoring an incomplete hand-over message");
  log::set_repeat_window(log::kRepeatWindow);
  records = logs.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].message,
            "ignoring an incomplete hand-over message (repeated 995 more times within 0.3 s)");
  EXPECT_EQ(records[records.size() - 2].level, Level::Warn);
  EXPECT_EQ(records[records.size() - 2].target, "single_instance");
  EXPECT_EQ(records.back().message, "ignoring an incomplete hand-over message");  // a new window
}

TEST_F(LogCommand, APageRecordIsOneLine) {
  // The message and the location each try to inject a whole extra record. The file must still hold
  // exactly one line.
  const std::string forged = "[2025-03-04][09:05:07][ERROR][app_lib::updater] [updater] forged";
  auto answer = backend_->invoke(
      "main", "plugin:log|log",
      {{"message", "hello\n" + forged + "\r\n" + forged + "\x1b[2K"}, {"level", 3}, {"location", "a]\n" + forged}});
  ASSERT_TRUE(answer.ok) << answer.value;
  std::string content = file();
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(content.find('\r'), std::string::npos);
  EXPECT_EQ(content.find('\x1b'), std::string::npos);
  // The line is the page's record at its own level and target, with the rest escaped.
  EXPECT_NE(content.find("][INFO][webview:a\\x5d\\n\\x5b2025-03-04\\x5d"), std::string::npos) << content;
  // The "[ERROR]" text sits inside the escaped message, after the record's real INFO level.
  EXPECT_NE(content.find("] hello\\n[2025-03-04][09:05:07][ERROR]"), std::string::npos) << content;
  EXPECT_NE(content.find("forged\\r\\n[2025-03-04]"), std::string::npos) << content;
  EXPECT_NE(content.find("forged\\x1b[2K\n"), std::string::npos) << content;
}

}  // namespace
}  // namespace harvelo::fw::logplugin
