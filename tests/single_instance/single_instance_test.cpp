/*
 * Checks the single-instance lock and hand-over. The first acquire for an identifier creates a
 * private folder under a per-test runtime dir, takes a lock file there and listens on a Unix
 * socket. A later acquire, in this process or in the separately spawned launch program, sends its
 * arguments and working directory as a length-prefixed message, and the listener thread passes it
 * to a callback. Inbox collects those callbacks under a mutex so tests can wait for a count. Other
 * tests write raw bytes to the socket, fake stale or held locks by hand, and check folder
 * ownership, mode, path length, identifier rules and runtime-dir choice.
 */
#include "framework/plugins/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/log.hpp"

namespace fs = std::filesystem;
using harvelo::fw::HandOver;
using harvelo::fw::SingleInstance;

// Passed to posix_spawn so launched processes inherit this test's environment.
extern char** environ;

namespace {

// Identifier for most tests; it names the instance folder inside `base_`.
constexpr const char* kId = "com.harvelo.app";

// Collects the hand-overs the listener thread delivers.
class Inbox {
 public:
  // The callback captures `this`, so the Inbox must outlive any SingleInstance holding it; it runs
  // on the listener thread, hence the mutex and the notify.
  std::function<void(HandOver)> callback() {
    return [this](HandOver h) {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(h));
      cv_.notify_all();
    };
  }
  // Waits (bounded, to keep a broken build from hanging) until `n` hand-overs arrived.
  std::vector<HandOver> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    // On timeout this returns whatever has arrived, so callers check the size themselves.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_;
  }
  // A copy taken under the lock, for checks that must not wait.
  std::vector<HandOver> snapshot() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HandOver> received_;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Each test gets its own folder from mkdtemp as runtime dir, so instances from different tests
  // never meet.
  void SetUp() override {
    char tmpl[] = "/tmp/si-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing even if a test left the folder half
    // removed.
    fs::remove_all(base_, ec);
  }
  fs::path instance_dir() const { return base_ / kId; }
  fs::path socket_path() const { return instance_dir() / "instance.sock"; }

  // Acquires with the inbox's callback; returns null and fails the test on an error, and fails it
  // too if this turned into a hand-over.
  std::unique_ptr<SingleInstance> acquire_first(Inbox& inbox) {
    auto r = SingleInstance::acquire(kId, HandOver{{"first"}, "/"}, inbox.callback(), base_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    if (!r.ok()) return nullptr;
    EXPECT_FALSE(r.value()->handed_over());
    return std::move(r).value();
  }

  // A second launch in this process; true when it handed over.
  bool launch_again(const HandOver& self) {
    // No callback is given, since a launch that hands over has no use for one; the shared `base_`
    // makes it meet the first instance's lock.
    auto r = SingleInstance::acquire(kId, self, nullptr, base_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
    return r.ok() && r.value()->handed_over();
  }

  // Runs the stand-in launch as a process of its own; its exit code, or -1.
  int run_launch(std::vector<std::string> args) const {
    // The launch program takes the runtime dir, the identifier, then the arguments to hand over.
    std::vector<std::string> argv_s = {HARVELO_SI_LAUNCH, base_.string(), kId};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // -1 covers a failed spawn, a failed wait and an exit by signal, so it is never confused with
    // the program's codes 0, 3 and 101.
    if (::posix_spawn(&pid, HARVELO_SI_LAUNCH, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Connects to the running instance's socket by hand.
  int raw_connect() const {
    // A socket opened without the SingleInstance code, so tests can write any bytes they like.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }

  fs::path base_;
};

struct ArgsCase {
  const char* name;
  HandOver launch;
};

// Gives gtest the case name to print instead of a dump of the struct's bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) {
  *os << c.name;
}

class HandOverArgs : public SingleInstanceTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(HandOverArgs, RunningInstanceReceivesExactArgsAndCwd) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);

  // The same process acquires again with the case's arguments; it must report a hand-over.
  EXPECT_TRUE(launch_again(GetParam().launch));

  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // Arguments and cwd arrive unchanged, including empty strings, spaces, quotes, backslashes and
  // control characters.
  EXPECT_EQ(got[0].args, GetParam().launch.args);
  EXPECT_EQ(got[0].cwd, GetParam().launch.cwd);
}

// The last lambda turns each case's name into the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandOverArgs,
    ::testing::Values(ArgsCase{"plain", {{"/usr/bin/harvelo", "--flag"}, "/home/u"}},
                      ArgsCase{"spaces",
                               {{"/opt/Harvelo App/harvelo", "an argument with spaces", ""}, "/home/u/My Dir"}},
                      ArgsCase{"unicode", {{"harvelo", "Zürich", "期货提醒", "\xF0\x9F\x93\x88"}, "/home/ü/データ"}},
                      ArgsCase{"quotes_and_controls", {{"a\"b", "c\\d", "line1\nline2", "tab\there"}, "/tmp/x\"y"}},
                      ArgsCase{"no_args", {{}, ""}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SingleInstanceTest, FirstInstanceOwnsPrivateDirectoryAndSocket) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->directory(), instance_dir());
  EXPECT_EQ(first->socket_path(), socket_path());

  struct stat st {};
  // lstat, so a symlink in place of the folder would be reported as such instead of being
  // followed.
  ASSERT_EQ(::lstat(instance_dir().c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any of them would fail the
  // check.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(SingleInstanceTest, SeveralLaunchesAreDeliveredInOrder) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  // The launches run one after another on this thread, so the inbox must hold 0, 1 and 2 in that
  // order.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(launch_again(HandOver{{std::to_string(i)}, "/"}));
  auto got = inbox.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].args, std::vector<std::string>{std::to_string(i)});
}

TEST_F(SingleInstanceTest, StaleSocketWithoutLockHolderIsReplaced) {
  // What a killed instance leaves behind: a lock file nobody holds and a socket nobody serves.
  ASSERT_EQ(::mkdir(instance_dir().c_str(), 0700), 0);
  { std::ofstream(instance_dir() / "instance.lock") << ""; }
  // A socket bound and then closed leaves its file behind with nobody listening, so connecting to
  // it is refused.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  ASSERT_TRUE(fs::exists(socket_path()));

  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  // A hand-over reaching the new instance shows the stale socket was replaced by a live one.
  EXPECT_TRUE(launch_again(HandOver{{"after-stale"}, "/srv"}));
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (HandOver{{"after-stale"}, "/srv"}));
}

TEST_F(SingleInstanceTest, DestroyingTheRunningInstanceReleasesEverything) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  // Destruction removes the socket and releases the lock, so the next acquire becomes the first
  // instance.
  first.reset();
  EXPECT_FALSE(fs::exists(socket_path()));

  Inbox next_inbox;
  auto next = acquire_first(next_inbox);  // asserts it is not a hand-over
  ASSERT_TRUE(next);
  EXPECT_TRUE(launch_again(HandOver{{"x"}, "/"}));
  EXPECT_EQ(next_inbox.wait_for(1).size(), 1u);
  // The old inbox stays empty: its listener is gone, and the new launch went to `next`.
  EXPECT_TRUE(inbox.snapshot().empty());
}

struct BadMessage {
  const char* name;
  std::string bytes;  // written to the socket as is, then the writer closes
  // The exact warning text, which must be logged once for the case.
  const char* warning;
};

// Four bytes, most significant first; for example 65537 gives 00 01 00 01.
std::string be32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

void PrintTo(const BadMessage& c, std::ostream* os) {
  *os << c.name;
}

class BadMessages : public SingleInstanceTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(BadMessages, AreIgnoredAndListenerKeepsWorking) {
  harvelo::log::Capture capture;
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);

  int fd = raw_connect();
  const std::string& bytes = GetParam().bytes;
  // The listener may close early (oversized length), so a short write is expected there.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The write side was shut down, so the listener sees end of stream instead of waiting for more;
  // recv then gives 0 on close or -1 on reset, where an acknowledgement would give 1.
  char ack = 0;
  EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "a bad message must not be acknowledged";
  ::close(fd);

  EXPECT_TRUE(launch_again(HandOver{{"valid"}, "/ok"}));
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (HandOver{{"valid"}, "/ok"}));
  // Exactly one warning: the valid launch afterwards adds none.
  EXPECT_EQ(capture.count(harvelo::log::Level::Warn, GetParam().warning), 1u);
  // Every captured record carries the single_instance log target.
  for (const auto& r : capture.records()) EXPECT_EQ(r.target, "harvelo::single_instance");
}

// Cases cover content faults inside well-framed messages and framing faults: a zero length, a
// length over 65536 with or without a body, and a stream ending inside the body or inside the
// prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMessages,
    ::testing::Values(
        BadMessage{"not_json", harvelo::fw::frame_hand_over("{not json"), "ignoring a malformed hand-over message"},
        BadMessage{"json_array", harvelo::fw::frame_hand_over("[\"a\"]"), "ignoring a malformed hand-over message"},
        BadMessage{"missing_cwd", harvelo::fw::frame_hand_over(R"({"args":["a"]})"),
                   "ignoring a malformed hand-over message"},
        BadMessage{"non_string_arg", harvelo::fw::frame_hand_over(R"({"args":["a",1],"cwd":"/"})"),
                   "ignoring a malformed hand-over message"},
        BadMessage{"cwd_not_string", harvelo::fw::frame_hand_over(R"({"args":[],"cwd":null})"),
                   "ignoring a malformed hand-over message"},
        BadMessage{"invalid_utf8", harvelo::fw::frame_hand_over("{\"args\":[\"\xFF\"],\"cwd\":\"/\"}"),
                   "ignoring a malformed hand-over message"},
        BadMessage{"zero_length", be32(0), "ignoring a hand-over message of 0 bytes (limit 65536)"},
        BadMessage{"oversized_prefix", be32(0xFFFFFFFFu),
                   "ignoring a hand-over message of 4294967295 bytes (limit 65536)"},
        BadMessage{"oversized_body", be32(65537) + std::string(65537, 'x'),
                   "ignoring a hand-over message of 65537 bytes (limit 65536)"},
        BadMessage{"truncated_body", be32(100) + "{\"args\":", "ignoring an incomplete hand-over message"},
        BadMessage{"truncated_prefix", std::string("\x00\x00", 2), "ignoring an incomplete hand-over message"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SingleInstanceTest, MessageOfExactlyTheLimitIsAccepted) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  std::string skeleton = harvelo::fw::encode_hand_over(HandOver{{""}, "/"});
  // `skeleton` is the encoding with an empty argument, so an argument of the remaining length
  // fills the body to exactly kMaxHandOverBytes; the assert below confirms it.
  std::string arg(harvelo::fw::kMaxHandOverBytes - skeleton.size(), 'a');
  std::string body = harvelo::fw::encode_hand_over(HandOver{{arg}, "/"});
  ASSERT_EQ(body.size(), harvelo::fw::kMaxHandOverBytes);

  int fd = raw_connect();
  std::string frame = harvelo::fw::frame_hand_over(body);
  // The whole frame, 4 + 65536 bytes, is written; unlike the oversized cases, the listener must
  // read it all.
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  char ack = 0;
  // One byte back is the acknowledgement of an accepted message.
  EXPECT_EQ(::recv(fd, &ack, 1, 0), 1);
  ::close(fd);
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{arg});
}

TEST_F(SingleInstanceTest, SilentPeerDoesNotBlockLaterLaunches) {
  harvelo::log::Capture capture;
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  int silent = raw_connect();  // connects and never writes

  // The later launch is served while the silent connection is still open, so one quiet peer does
  // not stall the listener.
  EXPECT_TRUE(launch_again(HandOver{{"later"}, "/"}));
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"later"});
  // The silent peer is given up at its own deadline, after the later launch was served.
  auto deadline = std::chrono::steady_clock::now() + 5 * SingleInstance::kPeerReadTimeout;
  while (!capture.contains(harvelo::log::Level::Warn, "ignoring an incomplete hand-over message") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(capture.contains(harvelo::log::Level::Warn, "ignoring an incomplete hand-over message"));
  ::close(silent);
}

// Another local program floods the socket with connections that never send anything (and with
// half messages): real launches, started as separate processes meanwhile, are still served.
TEST_F(SingleInstanceTest, AFloodOfConnectionsDelaysButDoesNotFailALaunch) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<int> held;
    while (!stop.load()) {
      // Non-blocking, so when the backlog is full connect fails and the flood moves on instead of
      // waiting.
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socket_path().c_str());
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // Only every other connection sends these two bytes; the rest send nothing.
        if (opened.fetch_add(1) % 2 == 0) (void)::send(fd, "\0\0", 2, MSG_NOSIGNAL);  // half a length prefix
        held.push_back(fd);
      } else {
        ::close(fd);
      }
      if (held.size() > 900) {  // stay below the open-file limit
        for (int h : held) ::close(h);
        held.clear();
      }
    }
    for (int h : held) ::close(h);
  });
  while (opened.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    // Each launch is a separate process; 0 means it handed over.
    int status = run_launch({std::to_string(i)});
    EXPECT_EQ(status, 0) << "launch " << i;
  }
  stop = true;
  flood.join();
  EXPECT_GT(opened.load(), 200);
  // All three hand-overs still arrive despite the flood.
  auto got = inbox.wait_for(3);
  ASSERT_EQ(got.size(), 3u);
}

TEST_F(SingleInstanceTest, DestructorDoesNotWaitForASilentPeer) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  int silent = raw_connect();
  first.reset();  // must return although the listener is reading from `silent`
  EXPECT_FALSE(fs::exists(socket_path()));
  ::close(silent);
}

TEST_F(SingleInstanceTest, ThrowingCallbackDoesNotStopTheListener) {
  harvelo::log::Capture capture;
  Inbox inbox;
  int calls = 0;
  auto callback = inbox.callback();
  auto r = SingleInstance::acquire(
      kId, HandOver{},
      [&](HandOver h) {
        // The first call throws; the listener must log it and go on, so only "two" reaches the
        // inbox.
        if (calls++ == 0) throw std::runtime_error("boom");
        callback(std::move(h));
      },
      base_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(launch_again(HandOver{{"one"}, "/"}));
  EXPECT_TRUE(launch_again(HandOver{{"two"}, "/"}));
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, std::vector<std::string>{"two"});
  EXPECT_TRUE(capture.contains(harvelo::log::Level::Error, "second-instance callback failed: boom"));
}

TEST_F(SingleInstanceTest, OversizedLaunchIsHandedOverWithoutArguments) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);
  // One argument alone is kMaxHandOverBytes long, so the message would exceed the limit; the
  // launch still hands over, with empty args and its cwd.
  HandOver huge{{std::string(harvelo::fw::kMaxHandOverBytes, 'z'), "b"}, "/home/u"};
  EXPECT_TRUE(launch_again(huge));
  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].args.empty());
  EXPECT_EQ(got[0].cwd, "/home/u");
}

TEST_F(SingleInstanceTest, LockHeldButNobodyListeningIsAnError) {
  ASSERT_EQ(::mkdir(instance_dir().c_str(), 0700), 0);
  // The test holds the lock itself and opens no socket, so acquire can neither take the lock nor
  // connect, and must fail instead of waiting.
  int lock = ::open((instance_dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto r = SingleInstance::acquire(kId, HandOver{{"a"}, "/"}, nullptr, base_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "another instance holds the lock but does not listen on " + socket_path().string());
  ::close(lock);
}

// A signal caught while the launch waits for the running instance's answer (its handler
// installed without SA_RESTART, so the wait is interrupted) does not fail the hand-over.
TEST_F(SingleInstanceTest, ASignalDuringTheWaitForTheAnswerDoesNotFailTheHandOver) {
  // The running instance, by hand: its lock held and a listener that answers late.
  ASSERT_EQ(::mkdir(instance_dir().c_str(), 0700), 0);
  int lock = ::open((instance_dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  // Without SA_RESTART, so a blocking call on the signalled thread returns early with EINTR.
  interrupting.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &previous), 0);

  // `launch_again` runs on this thread, so the signals are aimed at it.
  const pthread_t launch = ::pthread_self();
  std::atomic<bool> frame_received{false};
  std::thread running([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    char frame[4096];
    frame_received = ::recv(conn, frame, sizeof frame, 0) > 0;
    // The launch has sent everything and now waits for the answer.
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ::pthread_kill(launch, SIGUSR1);
    }
    // The answer byte is sent only after five signals 30 ms apart, each one interrupting the
    // launch's wait.
    const char ack = 0x01;
    (void)::send(conn, &ack, 1, MSG_NOSIGNAL);
    ::close(conn);
  });
  EXPECT_TRUE(launch_again(HandOver{{"signalled"}, "/"}));
  running.join();
  EXPECT_TRUE(frame_received.load());
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(listener);
  ::close(lock);
}

// A folder of ours left with a wider mode is made private again and the start goes on.
TEST_F(SingleInstanceTest, TightensOurDirectoryWithGroupOrOtherAccess) {
  // Modes that open the folder to group or others, plus one with setgid; after acquire only 0700
  // must remain.
  for (mode_t mode : {0755, 0777, 0750, 0701, 0707, 02770}) {
    SCOPED_TRACE(mode);
    fs::remove_all(instance_dir());
    ASSERT_EQ(::mkdir(instance_dir().c_str(), 0700), 0);
    ASSERT_EQ(::chmod(instance_dir().c_str(), mode), 0);
    auto r = SingleInstance::acquire(kId, HandOver{}, nullptr, base_);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_FALSE(r.value()->handed_over());
    struct stat st {};
    ASSERT_EQ(::stat(instance_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::exists(socket_path()));
  }
}

TEST_F(SingleInstanceTest, RefusesDirectoryOwnedBySomeoneElse) {
  ASSERT_EQ(::mkdir(instance_dir().c_str(), 0700), 0);
  // Giving the folder to another uid needs privileges; without them the test is skipped rather
  // than failed.
  if (::chown(instance_dir().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "cannot give the directory away without privileges";
  }
  auto r = SingleInstance::acquire(kId, HandOver{}, nullptr, base_);
  ASSERT_FALSE(r.ok());
  // The message names the folder and the way out.
  EXPECT_EQ(r.error().text,
            fmt::format("the instance directory {} belongs to uid {}, not to you (uid {}): remove it "
                        "(rm -r {}) or set XDG_RUNTIME_DIR to a private folder of yours, then start "
                        "again",
                        instance_dir().string(), ::geteuid() + 1, ::geteuid(), instance_dir().string()));
}

TEST_F(SingleInstanceTest, RefusesSymlinkOrFileInPlaceOfTheDirectory) {
  fs::create_directory(base_ / "elsewhere");
  fs::permissions(base_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
  // The symlink points at a private folder of ours, yet acquire refuses it as not a directory.
  fs::create_directory_symlink(base_ / "elsewhere", instance_dir());
  auto r = SingleInstance::acquire(kId, HandOver{}, nullptr, base_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("is not a directory"), std::string::npos) << r.error().text;

  fs::remove(instance_dir());
  { std::ofstream(instance_dir()) << "x"; }
  // A regular file in place of the folder is refused with the same message.
  r = SingleInstance::acquire(kId, HandOver{}, nullptr, base_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("is not a directory"), std::string::npos) << r.error().text;
}

TEST_F(SingleInstanceTest, RefusesSocketPathLongerThanSunPath) {
  // base_/<long>/com.harvelo.app/instance.sock: 107 bytes fits (plus the terminating NUL), 108 does not.
  const size_t fixed = base_.native().size() + 1 + std::strlen(kId) + 1 + std::strlen("instance.sock") + 1;
  // `fixed` counts base_, the three separators and the NUL; with a 19-byte base_ like
  // "/tmp/si-test-XXXXXX" that is 19+1+15+1+13+1 = 50, so total 107 uses a 57-byte folder name and
  // a 107-byte socket path.
  for (size_t total : {size_t{107}, size_t{108}, size_t{200}}) {
    SCOPED_TRACE(total);
    fs::path longer = base_ / std::string(total - fixed, 'd');
    fs::create_directories(longer);
    auto r = SingleInstance::acquire(kId, HandOver{}, nullptr, longer);
    if (total <= 107) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.value()->socket_path().native().size(), total);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().text.find("is longer than the 107 bytes a Unix socket address holds"), std::string::npos)
          << r.error().text;
      // A refused path creates nothing: not even the instance folder is made.
      EXPECT_FALSE(fs::exists(longer / kId));
    }
  }
}

TEST_F(SingleInstanceTest, RefusesUnusableIdentifiers) {
  // An empty name, dot names, a slash, a space and a parent reference are all refused with the
  // same message.
  for (const char* id : {"", ".", "..", "com/harvelo", "com harvelo", "../escape"}) {
    SCOPED_TRACE(id);
    auto r = SingleInstance::acquire(id, HandOver{}, nullptr, base_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, std::string("invalid application identifier \"") + id + "\"");
  }
}

TEST_F(SingleInstanceTest, IdentifierSeparatesApplications) {
  Inbox a;
  auto first = acquire_first(a);
  ASSERT_TRUE(first);
  // A different identifier gets its own folder and becomes first although kId is running.
  auto other = SingleInstance::acquire("com.example.other", HandOver{}, nullptr, base_);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value()->handed_over());
  EXPECT_EQ(other.value()->directory(), base_ / "com.example.other");
}

struct EnvCase {
  const char* name;
  std::optional<std::string> xdg;  // nullopt: unset; "<base>" is replaced by the test's folder
  bool under_xdg;
};

void PrintTo(const EnvCase& c, std::ostream* os) {
  *os << c.name;
}

class RuntimeDirSelection : public SingleInstanceTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(RuntimeDirSelection, PicksXdgRuntimeDirOrPrivateTmpFolder) {
  std::optional<std::string> saved;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
  // The pid in the identifier keeps the /tmp fallback folder apart from other runs of these tests.
  const std::string id = "com.harvelo.si-test-" + std::to_string(::getpid());
  if (GetParam().xdg) {
    std::string value = *GetParam().xdg == "<base>" ? base_.string() : *GetParam().xdg;
    ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Unless XDG_RUNTIME_DIR is set to the test's folder, the folder is /tmp/<id>-<euid>: an unset,
  // empty or relative value all lead there.
  fs::path expected = GetParam().under_xdg ? base_ / id : fs::path("/tmp") / (id + "-" + std::to_string(::geteuid()));
  {
    // No runtime-dir argument, so acquire picks the folder from the environment.
    auto r = SingleInstance::acquire(id, HandOver{}, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value()->directory(), expected);
    struct stat st {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The /tmp folder lies outside `base_`, so TearDown would not remove it.
  if (!GetParam().under_xdg) fs::remove_all(expected);
  // Restores the previous value so later tests see the environment as it was.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeDirSelection,
                         ::testing::Values(EnvCase{"xdg_set", "<base>", true},
                                           EnvCase{"xdg_unset", std::nullopt, false}, EnvCase{"xdg_empty", "", false},
                                           EnvCase{"xdg_relative", "run/user", false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HandOverWire, EncodeDecodeRoundTrip) {
  HandOver h{{"a b", "ü", ""}, "/x y"};
  auto back = harvelo::fw::decode_hand_over(harvelo::fw::encode_hand_over(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
}

TEST(HandOverWire, InvalidUtf8IsReplacedNotRejected) {
  // Invalid UTF-8 in an argument and a truncated sequence at the end of cwd; decoding still
  // succeeds, with each bad part replaced by the bytes checked below.
  HandOver h{{"ok", std::string("bad\xFF")}, std::string("/d\xC3")};
  auto back = harvelo::fw::decode_hand_over(harvelo::fw::encode_hand_over(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args[0], "ok");
  EXPECT_EQ(back->args[1], "bad\xEF\xBF\xBD");
  EXPECT_EQ(back->cwd, "/d\xEF\xBF\xBD");
}

TEST(HandOverWire, FrameHasBigEndianLengthPrefix) {
  std::string body(300, 'q');
  std::string frame = harvelo::fw::frame_hand_over(body);
  // A 300-byte body plus a 4-byte prefix; 300 is 0x12C, so the prefix is 00 00 01 2C.
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(frame.substr(4), body);
}

// A real second process: it hands its arguments and working directory over and exits with 0.
TEST_F(SingleInstanceTest, SecondProcessHandsOverAndExitsZero) {
  Inbox inbox;
  auto first = acquire_first(inbox);
  ASSERT_TRUE(first);

  fs::path cwd = base_ / "work dir";
  fs::create_directory(cwd);
  std::vector<std::string> argv_s = {HARVELO_SI_LAUNCH, base_.string(), kId, "--open", "two words", "Ünïcödé"};
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child starts in a folder whose name has a space; the launch reads its own cwd, which must
  // arrive unchanged.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, HARVELO_SI_LAUNCH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"--open", "two words", "Ünïcödé"}));
  EXPECT_EQ(got[0].cwd, cwd.string());
}

TEST_F(SingleInstanceTest, ProcessWithoutRunningInstanceBecomesTheFirst) {
  // 3: nobody was running, so the launch became the running instance and then exited.
  EXPECT_EQ(run_launch({}), 3);

  // Its exit released the lock and removed the socket: this process is now the first.
  Inbox inbox;
  EXPECT_TRUE(acquire_first(inbox));
}

}  // namespace
