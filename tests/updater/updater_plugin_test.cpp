// The updater plugin against a real HTTPS server on 127.0.0.1 (certificates from a test CA made
// with openssl) and packages signed with the real minisign tool.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "framework/plugins/updater/http.hpp"
#include "framework/plugins/updater/manifest.hpp"
#include "framework/plugins/updater/minisign.hpp"
#include "framework/plugins/updater/updater.hpp"
#include "tests/updater/update_server.hpp"

namespace harvelo::testing {
namespace {

using fw::UpdaterSettings;
using nlohmann::json;

// Builds deterministic package bytes where byte i is (i * 31 + seed) modulo 256, so i = 2 with
// seed s gives the low byte of 62 + s. Since 31 is odd, every 256 consecutive bytes take all 256
// values, and a test can compare a download byte for byte against a second call with the same
// arguments.
std::string package_bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xFF);
  return bytes;
}

// The trusted comment scripts/release.sh signs a package of `version` with, for this platform.
std::string release_comment(const std::string& version) {
  // Yields for example "harvelo 0.1.14 linux-x86_64" when current_target() is linux-x86_64. The
  // test that checks signed comments expects this exact string and refuses any variation in
  // spacing, case, name, version or target.
  return "harvelo " + version + " " + std::string(fw::updates::current_target());
}

// Binding to port 0 makes the kernel pick a free loopback port, which is read back. The socket is
// closed without ever listening, so a connection to the returned port finds no listener and fails
// to connect.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Returns the names sorted so they compare equal to an expected vector regardless of directory
// order. Hidden names are listed too, so a leftover temporary file such as ".harvelo.update-…"
// makes the comparison fail.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Suite-wide resources are created once in SetUpTestSuite as heap objects behind static pointers
// and shared by every test. Each test gets only its own application folder from SetUp.
class UpdaterPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The order matters: the keys and TLS material come from the fixtures, the package must be
    // written before it is signed, and the server starts last over the served folder.
    fixtures_ = new UpdateFixtures();
    tls_ = new UpdateFixtures::Tls(fixtures_->make_tls("trusted"));
    release_key_ = new MinisignKey(fixtures_->make_key("release"));
    other_key_ = new MinisignKey(fixtures_->make_key("other"));
    // 300 * 1024 + 17 = 307217 bytes, large enough that the download test expects more than one
    // progress chunk.
    package_ = new std::string(package_bytes(300 * 1024 + 17, 'a'));
    write_file(fixtures_->served() / "harvelo-0.1.14", *package_);
    signature_ = new std::string(
        fixtures_->sign(*release_key_, fixtures_->served() / "harvelo-0.1.14", release_comment("0.1.14")));
    // Requests made to the server are later read back through requests() by last_request_for.
    server_ = new HttpsServer(fixtures_->served(), *tls_, fixtures_->dir());
  }
  static void TearDownTestSuite() {
    // Deletes in the reverse order of creation, so the server stops before the fixtures it was
    // built from go away.
    delete server_;
    delete signature_;
    delete package_;
    delete other_key_;
    delete release_key_;
    delete tls_;
    delete fixtures_;
  }

  void SetUp() override {
    // The folder is named after the current test, so no two tests share an executable to replace.
    app_dir_ =
        fixtures_->dir() / ("app-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(app_dir_);
    // Failure tests compare the executable against this exact text and these 0755 bits to prove an
    // install left them untouched.
    write_file(app_dir_ / "harvelo", "the running program");
    fs::permissions(app_dir_ / "harvelo", fs::perms(0755));
  }

  UpdaterSettings settings(const std::string& manifest_path = "latest.json") const {
    UpdaterSettings s;
    s.endpoints = {server_->url(manifest_path)};
    s.pubkey = release_key_->pubkey_setting();
    // Version 0.1.13 makes a manifest of 0.1.14 count as newer. The user agent is checked in the
    // headers of both the manifest and the package request.
    s.current_version = "0.1.13";
    s.target = std::string(fw::updates::current_target());
    s.user_agent = "harvelo/0.1.13";
    s.package_name = "harvelo";
    s.executable = app_dir_ / "harvelo";
    // Trusting the test CA here lets the updater accept the local HTTPS server. Clearing it leaves
    // only the system's store, which rejects that server.
    s.extra_ca_file = tls_->ca_cert;
    return s;
  }

  // Serves `manifest` as `name` and checks against it.
  fw::Result<std::shared_ptr<fw::UpdateHandle>> check_with(const std::string& manifest,
                                                           const std::string& name = "latest.json") {
    // The served folder is shared by the whole suite, so each call overwrites the file. Each loop
    // iteration therefore checks against its own manifest.
    write_file(fixtures_->served() / name, manifest);
    auto updater = fw::make_updater(settings(name));
    // EXPECT rather than ASSERT, because this function returns a value. The updater's error is
    // handed back instead.
    EXPECT_TRUE(updater.ok()) << (updater.ok() ? "" : updater.error().text);
    if (!updater) return updater.error();
    return updater.value()->check();
  }

  std::string manifest_for(const std::string& version, const std::string& package_path = "harvelo-0.1.14",
                           const std::string& signature_file = "") const {
    // The last argument is signature text, not a file path: when it is empty the suite's genuine
    // signature is used. Either way the text is base64-encoded into the manifest.
    return manifest_json(version, server_->url(package_path),
                         base64(signature_file.empty() ? *signature_ : signature_file));
  }

  // Each logged request is a JSON line. All of them are scanned and the last one with a matching
  // path is kept, so later requests to a path win. It returns nullopt when the path was never
  // requested.
  std::optional<json> last_request_for(const std::string& path) const {
    std::optional<json> found;
    for (const auto& line : server_->requests()) {
      auto r = json::parse(line);
      if (r["path"] == path) found = r;
    }
    return found;
  }

  // Raw owning pointers, allocated in SetUpTestSuite and freed in TearDownTestSuite. They are null
  // outside the suite's lifetime.
  static UpdateFixtures* fixtures_;
  static UpdateFixtures::Tls* tls_;
  static MinisignKey* release_key_;
  static MinisignKey* other_key_;
  static std::string* package_;
  static std::string* signature_;
  static HttpsServer* server_;
  fs::path app_dir_;
};

UpdateFixtures* UpdaterPluginTest::fixtures_ = nullptr;
UpdateFixtures::Tls* UpdaterPluginTest::tls_ = nullptr;
MinisignKey* UpdaterPluginTest::release_key_ = nullptr;
MinisignKey* UpdaterPluginTest::other_key_ = nullptr;
std::string* UpdaterPluginTest::package_ = nullptr;
std::string* UpdaterPluginTest::signature_ = nullptr;
HttpsServer* UpdaterPluginTest::server_ = nullptr;

TEST_F(UpdaterPluginTest, FindsANewerVersionAndDownloadsItsVerifiedPackage) {
  // The extra argument is appended into the manifest object, so raw_json must expose fields that
  // the updater itself does not interpret.
  auto found =
      check_with(manifest_json("0.1.14", server_->url("harvelo-0.1.14"), base64(*signature_), ", \"mandatory\": true"));
  ASSERT_TRUE(found.ok()) << found.error().text;
  ASSERT_NE(found.value(), nullptr);
  auto& update = *found.value();
  EXPECT_EQ(update.version(), "0.1.14");
  EXPECT_EQ(update.current_version(), "0.1.13");
  EXPECT_EQ(update.raw_json().at("mandatory"), true);
  // "Test release" comes from manifest_json's default notes, not from this call.
  EXPECT_EQ(update.raw_json().at("notes"), "Test release");

  auto manifest_request = last_request_for("/latest.json");
  ASSERT_TRUE(manifest_request);
  EXPECT_EQ((*manifest_request)["headers"]["User-Agent"], "harvelo/0.1.13");
  EXPECT_EQ((*manifest_request)["headers"]["Accept"], "application/json");

  uint64_t received = 0;
  int chunks = 0, finished = 0;
  // Every chunk must announce the total as exactly the package size. A chunk arriving after the
  // completion callback fails at once.
  bool announced_right = true;
  auto bytes = update.download(
      [&](size_t length, std::optional<uint64_t> total) {
        EXPECT_EQ(finished, 0) << "a chunk after the completion";
        received += length;
        ++chunks;
        announced_right = announced_right && total == package_->size();
      },
      [&] { ++finished; });
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  EXPECT_EQ(std::string(bytes.value().begin(), bytes.value().end()), *package_);
  EXPECT_EQ(received, package_->size());
  // More than one chunk proves progress is reported while the 307217-byte package streams, not
  // once at the end.
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(announced_right);
  EXPECT_EQ(finished, 1);
  auto package_request = last_request_for("/harvelo-0.1.14");
  ASSERT_TRUE(package_request);
  EXPECT_EQ((*package_request)["headers"]["Accept"], "application/octet-stream");
  EXPECT_EQ((*package_request)["headers"]["User-Agent"], "harvelo/0.1.13");
}

TEST_F(UpdaterPluginTest, AnUpdateExistsOnlyForAHigherVersion) {
  // Semantic version order: 0.1.13-rc.1 precedes 0.1.13, build metadata is ignored so
  // 0.1.13+build.7 equals the current version, and 0.1.100 beats 0.1.14 numerically, not by text.
  // "No update" is an ok result holding a null handle.
  const std::pair<const char*, bool> cases[] = {
      {"0.1.13", false},     {"0.1.12", false}, {"0.0.99", false},         {"0.1.13-rc.1", false}, {"0.1.14", true},
      {"0.1.14-rc.1", true}, {"1.0.0", true},   {"0.1.13+build.7", false}, {"0.2.0", true},        {"0.1.100", true},
  };
  for (auto [version, newer] : cases) {
    auto found = check_with(manifest_for(version));
    ASSERT_TRUE(found.ok()) << version << ": " << found.error().text;
    EXPECT_EQ(found.value() != nullptr, newer) << version;
  }
}

TEST_F(UpdaterPluginTest, NetworkAndServerFailuresAreCheckErrors) {
  // Written once so that the two endpoints reaching latest.json have a valid manifest, and only
  // the network, status or trust condition can fail.
  write_file(fixtures_->served() / "latest.json", manifest_for("0.1.14"));
  struct Case {
    std::string endpoint;
    std::string expected;  // part of the error text
    bool trust_test_ca;
  };
  const Case cases[] = {
      {"https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json", "Failed to connect", true},
      {server_->url("status/404"), "status 404", true},
      {server_->url("status/500"), "status 500", true},
      {server_->url("latest.json"), "certificate", false},  // the system's store alone
      {server_->url("redirect-http/latest.json"), "http", true},
  };
  for (const auto& c : cases) {
    auto s = settings();
    s.endpoints = {c.endpoint};
    if (!c.trust_test_ca) s.extra_ca_file.clear();
    auto updater = fw::make_updater(s);
    ASSERT_TRUE(updater.ok()) << updater.error().text;
    auto found = updater.value()->check();
    ASSERT_FALSE(found.ok()) << c.endpoint;
    EXPECT_NE(found.error().text.find(c.expected), std::string::npos) << c.endpoint << ": " << found.error().text;
  }
}

// Quitting ends a request to a server that accepts the connection and never answers, and
// refuses later ones. In a child process: abandoning lasts for the rest of the process.
TEST(UpdaterRequests, AbandonedWhenTheApplicationQuits) {
  // The listener is bound on an ephemeral loopback port with a backlog of 4 but never accepts or
  // reads. A client's connection completes in the kernel and then waits forever for the handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";
  // Runs in the EXPECT_EXIT child. A second thread calls abandon_requests after 300 ms while
  // http_get is blocked on the silent server.
  auto quit_while_waiting = [&] {
    using namespace std::chrono;
    std::thread quit([] {
      std::this_thread::sleep_for(300ms);
      fw::updates::abandon_requests();
    });
    auto start = steady_clock::now();
    fw::updates::HttpGet get{url, "application/json", 1 << 20, seconds(0), nullptr};
    auto answer = fw::updates::http_get(fw::updates::HttpSettings{"harvelo-test", {}}, get);
    auto took = steady_clock::now() - start;
    quit.join();
    // Requiring under 3 s shows the request ended because of the abandon call, not through some
    // other timeout. The later request must fail with the same "abandoned" text, showing the state
    // persists.
    bool ended = !answer.ok() && answer.error().text.find("abandoned") != std::string::npos && took < 3s;
    auto later = fw::updates::http_get(fw::updates::HttpSettings{"harvelo-test", {}}, get);
    bool refused = !later.ok() && later.error().text.find("abandoned") != std::string::npos;
    std::fprintf(stderr, "ended=%d refused=%d took=%lldms\n", ended, refused,
                 static_cast<long long>(duration_cast<milliseconds>(took).count()));
    // _Exit skips destructors and atexit handlers. The exit code and the printed line are what
    // EXPECT_EXIT matches.
    std::_Exit(ended && refused ? 0 : 1);
  };
  // The process has threads: the child starts afresh instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both the exit code 0 and the stderr text must match for the test to pass.
  EXPECT_EXIT(quit_while_waiting(), ::testing::ExitedWithCode(0), "ended=1 refused=1");
  ::close(listener);
}

TEST_F(UpdaterPluginTest, AServerWithACertificateOfAnotherAuthorityIsRefused) {
  // A second CA that the settings never trust. The updater trusts only the suite CA plus the
  // system store, so this server's certificate fails verification.
  UpdateFixtures::Tls rogue = fixtures_->make_tls("rogue");
  HttpsServer other(fixtures_->served(), rogue, fixtures_->dir());
  write_file(fixtures_->served() / "latest.json", manifest_for("0.1.14"));
  auto s = settings();
  s.endpoints = {other.url("latest.json")};
  auto found = fw::make_updater(s).value()->check();
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error().text.find("certificate"), std::string::npos) << found.error().text;
}

TEST_F(UpdaterPluginTest, RedirectsAreFollowedOnlyToHttps) {
  // The manifest is fetched through redirect/latest.json and names its package under redirect/, so
  // both requests go through a redirect that stays on https.
  write_file(fixtures_->served() / "latest.json", manifest_for("0.1.14", "redirect/harvelo-0.1.14"));
  auto s = settings("redirect/latest.json");
  auto found = fw::make_updater(s).value()->check();
  ASSERT_TRUE(found.ok()) << found.error().text;
  ASSERT_NE(found.value(), nullptr);
  auto bytes = found.value()->download({}, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  EXPECT_EQ(bytes.value().size(), package_->size());

  // Here the manifest is fetched directly but the package URL redirects to plain http. The check
  // succeeds and only the download is refused.
  write_file(fixtures_->served() / "latest.json", manifest_for("0.1.14", "redirect-http/harvelo-0.1.14"));
  found = fw::make_updater(settings()).value()->check();
  ASSERT_TRUE(found.ok()) << found.error().text;
  auto refused = found.value()->download({}, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("http"), std::string::npos) << refused.error().text;
}

TEST_F(UpdaterPluginTest, SettingsThatCannotMakeAnUpdater) {
  auto s = settings();
  // Refused when the updater is built, before any request is made.
  s.endpoints = {"http://127.0.0.1:1/latest.json"};
  auto made = fw::make_updater(s);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().text, "The configured updater endpoint must use a secure protocol like `https`.");

  s = settings();
  s.pubkey = "bm90IGEga2V5";  // "not a key"
  made = fw::make_updater(s);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().text.find("public key"), std::string::npos) << made.error().text;

  s = settings();
  // No endpoint at all is refused as well. Only the failure is checked, not its text.
  s.endpoints.clear();
  EXPECT_FALSE(fw::make_updater(s).ok());
}

TEST_F(UpdaterPluginTest, MalformedManifestsAreCheckErrors) {
  const std::string url = server_->url("harvelo-0.1.14");
  const std::string sig = base64(*signature_);
  // Picks a platform that differs from the current one, so a manifest listing only that platform
  // has no entry for this machine.
  const std::string other_target =
      std::string(fw::updates::current_target()) == "linux-x86_64" ? "windows-x86_64" : "linux-x86_64";
  // Each manifest breaks a single rule and must produce an error containing the paired text. The
  // last two cases exceed parser nesting and the manifest size cap, measured by kMaxManifestBytes
  // of notes plus the surrounding JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"this is not json", "not JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"platforms": {}})", "`version`"},
      {R"({"version": 14, "platforms": {}})", "`version`"},
      {R"({"version": "v0.1.14", "platforms": {}})", "not a semantic version"},
      {R"({"version": "0.1", "platforms": {}})", "not a semantic version"},
      {R"({"version": "0.1.14"})", "`platforms`"},
      {R"({"version": "0.1.14", "notes": 3, "platforms": {}})", "`notes`"},
      {R"({"version": "0.1.14", "platforms": {"linux-x86_64": "x", "windows-x86_64": "x"}})", "not an object"},
      {R"({"version": "0.1.14", "platforms": {")" + other_target + R"(": {"url": ")" + url + R"(", "signature": ")" +
           sig + R"("}}})",
       "no entry for the platform " + std::string(fw::updates::current_target())},
      {manifest_json("0.1.14", url, "%%%"), "signature"},
      {manifest_json("0.1.14", url, base64("untrusted comment: x\nnot a signature\n")), "signature"},
      {manifest_json("0.1.14", "http://127.0.0.1/harvelo", sig), "https"},
      {std::string(600, '[') + std::string(600, ']'), "nested too deeply"},
      {"{\"version\": \"0.1.14\", \"notes\": \"" + std::string(fw::updates::kMaxManifestBytes, 'x') + "\"}",
       "accepted"},
  };
  for (const auto& [manifest, expected] : cases) {
    auto found = check_with(manifest);
    ASSERT_FALSE(found.ok()) << manifest.substr(0, 200);
    EXPECT_NE(found.error().text.find(expected), std::string::npos)
        << manifest.substr(0, 200) << " -> " << found.error().text;
  }
}

// Each bad package is rejected by the download and by download-and-install, which leaves the
// running executable as it was and no file behind.
TEST_F(UpdaterPluginTest, PackagesThatFailTheSignatureCheckAreRejected) {
  const fs::path www = fixtures_->served();
  // Served bytes that differ from the signed ones.
  write_file(www / "tampered", *package_);
  // Signed while the file still holds the real package. The next lines flip the lowest bit of byte
  // 1000, so the served bytes no longer match the signature.
  std::string tampered_signature = fixtures_->sign(*release_key_, www / "tampered", "file:tampered");
  std::string changed = *package_;
  changed[1000] ^= 0x01;
  write_file(www / "tampered", changed);
  // The trusted comment edited after signing.
  std::string edited_comment = *signature_;
  // A minisign signature carries its trusted comment as plain text. Replacing the 14 characters of
  // "harvelo 0.1.14" keeps the signature well formed, but the global signature over that comment
  // no longer verifies.
  edited_comment.replace(edited_comment.find("harvelo 0.1.14"), 14, "harvelo 9.9.99");
  // Signed by a key that is not the trusted one.
  write_file(www / "other-key", *package_);
  std::string other_signature = fixtures_->sign(*other_key_, www / "other-key", "file:other-key");
  // A valid signature of another file.
  write_file(www / "another-file", "some other file");
  // Genuine and trusted, but over "some other file", so it fails against the package bytes.
  std::string another_file_signature = fixtures_->sign(*release_key_, www / "another-file", "file:another-file");

  struct Case {
    const char* name;
    std::string path;
    std::string signature;
    std::string expected;
  };
  const Case cases[] = {
      {"tampered package", "tampered", tampered_signature, "does not match the file"},
      {"tampered trusted comment", "harvelo-0.1.14", edited_comment, "trusted comment"},
      {"wrong key id", "other-key", other_signature, "not with the trusted key"},
      {"signature of another file", "harvelo-0.1.14", another_file_signature, "does not match the file"},
  };
  // The manifest is valid in every case, so check succeeds. Only the download, and the install,
  // must fail, each error naming both the specific cause and "signature check".
  for (const auto& c : cases) {
    auto found = check_with(manifest_for("0.1.14", c.path, c.signature));
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().text;
    auto bytes = found.value()->download({}, {});
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().text.find(c.expected), std::string::npos) << c.name << ": " << bytes.error().text;
    EXPECT_NE(bytes.error().text.find("signature check"), std::string::npos) << bytes.error().text;

    auto installed = found.value()->download_and_install({}, {});
    ASSERT_FALSE(installed.ok()) << c.name;
    // After a failed install the original executable keeps its contents, and no temporary file
    // remains beside it.
    EXPECT_EQ(read_file(app_dir_ / "harvelo"), "the running program") << c.name;
    EXPECT_EQ(files_in(app_dir_), std::vector<std::string>{"harvelo"}) << c.name;
  }
}

// A genuine signature whose trusted comment names another version (a downgrade served under a
// newer manifest), another platform or anything but the release script's form is refused like
// a bad signature: nothing is handed over or installed.
TEST_F(UpdaterPluginTest, ThePackageMustBeSignedForTheManifestsVersionAndThisPlatform) {
  const fs::path www = fixtures_->served();
  const std::string target(fw::updates::current_target());
  // Chosen to differ from the current target, for a comment signed for another platform.
  const std::string other_target = target == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  // Each comment differs from release_comment("0.1.14") in one way: older version, other target,
  // missing target, trailing space, capital letter, double space, other name, pre-release, or a
  // timestamp-and-file comment.
  const std::string comments[] = {
      release_comment("0.1.12"),        "harvelo 0.1.14 " + other_target, "harvelo 0.1.14",
      "harvelo 0.1.14 " + target + " ", "Harvelo 0.1.14 " + target,       "harvelo  0.1.14 " + target,
      "other 0.1.14 " + target,         "harvelo 0.1.14-rc.1 " + target,  "timestamp:1765886400\tfile:harvelo-0.1.14",
  };
  write_file(www / "signed-otherwise", *package_);
  for (const auto& comment : comments) {
    // Every signature is genuine and made with the trusted key, so only the comparison of the
    // trusted comment with the expected form can refuse it.
    std::string signature = fixtures_->sign(*release_key_, www / "signed-otherwise", comment);
    auto found = check_with(manifest_for("0.1.14", "signed-otherwise", signature));
    ASSERT_TRUE(found.ok()) << comment << ": " << found.error().text;
    auto bytes = found.value()->download({}, {});
    ASSERT_FALSE(bytes.ok()) << comment;
    // The whole error text is compared, including the quoted comment and the expected form built
    // from the manifest's version.
    EXPECT_EQ(bytes.error().text,
              "the update package of v0.1.14 failed its signature check: its trusted comment is \"" + comment +
                  "\", not \"" + release_comment("0.1.14") + "\"");
    auto installed = found.value()->download_and_install({}, {});
    ASSERT_FALSE(installed.ok()) << comment;
    EXPECT_EQ(read_file(app_dir_ / "harvelo"), "the running program") << comment;
    EXPECT_EQ(files_in(app_dir_), std::vector<std::string>{"harvelo"}) << comment;
  }
  // The one form accepted.
  std::string signature = fixtures_->sign(*release_key_, www / "signed-otherwise", release_comment("0.1.14"));
  auto found = check_with(manifest_for("0.1.14", "signed-otherwise", signature));
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_TRUE(found.value()->download({}, {}).ok());
}

TEST_F(UpdaterPluginTest, LegacySignaturesAreAccepted) {
  write_file(fixtures_->served() / "legacy", *package_);
  // The final true asks for the legacy form. parse_signature reports it as not prehashed, meaning
  // the signature covers the file bytes themselves rather than a hash of them.
  std::string legacy = fixtures_->sign(*release_key_, fixtures_->served() / "legacy", release_comment("0.1.14"), true);
  ASSERT_TRUE(fw::minisign::parse_signature(legacy).ok());
  EXPECT_FALSE(fw::minisign::parse_signature(legacy).value().prehashed);
  auto found = check_with(manifest_for("0.1.14", "legacy", legacy));
  ASSERT_TRUE(found.ok()) << found.error().text;
  auto bytes = found.value()->download({}, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  EXPECT_EQ(bytes.value().size(), package_->size());
  // Install must accept the legacy form too, and replace the executable with the package.
  auto installed = found.value()->download_and_install({}, {});
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(read_file(app_dir_ / "harvelo"), *package_);
}

// The cap on a package is a few times a release executable (about 2.7 MB), not more: a response
// that announces more is refused before anything of it is kept.
TEST_F(UpdaterPluginTest, APackageLargerThanTheCapIsRefusedByItsAnnouncedSize) {
  // 16 << 20 is 16777216 bytes. The file below is one byte larger, 16777217, which is the number
  // the error text must show.
  EXPECT_EQ(fw::kMaxPackageBytes, size_t{16} << 20);
  const fs::path huge = fixtures_->served() / "huge";
  { std::ofstream(huge, std::ios::binary).put('x'); }
  // A single byte is written first so the file exists. resize_file then extends it without writing
  // data.
  fs::resize_file(huge, fw::kMaxPackageBytes + 1);  // sparse: nothing is written
  auto found = check_with(manifest_for("0.1.14", "huge"));
  ASSERT_TRUE(found.ok()) << found.error().text;
  uint64_t received = 0;
  auto bytes = found.value()->download([&](size_t length, std::optional<uint64_t>) { received += length; }, {});
  // Removed before the assertions, so an early return from a failed ASSERT does not leave the
  // large file in the shared served folder.
  fs::remove(huge);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text, server_->url("huge") +
                                    ": the response announces 16777217 bytes, more than the "
                                    "16777216 accepted");
  // Zero bytes reported means the refusal comes from the announced length, before any body chunk
  // reaches the progress callback.
  EXPECT_EQ(received, 0u);
}

TEST_F(UpdaterPluginTest, AResponseWithoutLengthAnnouncesNoTotal) {
  auto found = check_with(manifest_for("0.1.14", "nolength/harvelo-0.1.14"));
  ASSERT_TRUE(found.ok()) << found.error().text;
  int chunks = 0;
  bool any_total = false;
  auto bytes = found.value()->download(
      [&](size_t, std::optional<uint64_t> total) {
        ++chunks;
        any_total = any_total || total.has_value();
      },
      {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  EXPECT_GT(chunks, 0);
  EXPECT_FALSE(any_total);
}

TEST_F(UpdaterPluginTest, DownloadAndInstallReplacesTheExecutable) {
  auto found = check_with(manifest_for("0.1.14"));
  ASSERT_TRUE(found.ok()) << found.error().text;
  int finished = 0;
  // The package goes into the new file as it arrives, not into memory first.
  uint64_t received = 0;
  // On every progress callback the folder is scanned for the ".harvelo.update-" temporary file,
  // and its size is recorded next to the count of bytes received so far.
  std::vector<std::pair<uint64_t, uint64_t>> written;  // (received, size of the new file)
  auto installed = found.value()->download_and_install(
      [&](size_t length, std::optional<uint64_t>) {
        received += length;
        for (const auto& e : fs::directory_iterator(app_dir_))
          if (e.path().filename().string().starts_with(".harvelo.update-"))
            written.emplace_back(received, e.file_size());
      },
      [&] { ++finished; });
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  EXPECT_EQ(finished, 1);
  // At least two samples are needed, so the check below covers the file growing during the
  // download, not only its final size.
  ASSERT_GT(written.size(), 1u);
  // The file's size equals the bytes received at every callback, so each chunk is on disk before
  // progress is reported.
  for (const auto& [so_far, on_disk] : written) EXPECT_EQ(on_disk, so_far);
  EXPECT_EQ(read_file(app_dir_ / "harvelo"), *package_);
  struct stat st {};
  ASSERT_EQ(::stat((app_dir_ / "harvelo").c_str(), &st), 0);
  // Masking with 07777 keeps the permission and special bits. The replaced executable must carry
  // the 0755 set in SetUp.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Only the executable remains: the temporary file is gone after the replacement.
  EXPECT_EQ(files_in(app_dir_), std::vector<std::string>{"harvelo"});
}

// The install runs in a child without the right to write the folder (a child that gives up
// root first, when the test runs as root).
TEST_F(UpdaterPluginTest, AnUnwritableFolderIsAnInstallErrorWithTheSystemsText) {
  fs::path dir = app_dir_;
  // The parent folder must remain traversable so the path can be resolved. The app folder at 0555
  // forbids creating files in it.
  fs::permissions(fixtures_->dir(), fs::perms(0755));  // reachable, not writable
  fs::permissions(dir, fs::perms(0555));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A fork runs the install under other credentials without changing the test process's own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Root ignores permission bits, so a root child switches to another group and user first.
    // setgid comes before setuid because after giving up root the group could no longer be
    // changed. Exit code 3 marks a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto status = fw::install_executable(dir / "harvelo", std::vector<uint8_t>{1, 2, 3});
    std::string text = status.ok() ? "OK" : status.error().text;
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Reads until EOF. EOF arrives once the child exits, because the parent closed its own write end
  // before reading.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Permissions are restored before any assertion, so an early return cannot leave the folder
  // unwritable for cleanup.
  fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The error must carry the system's text for the denied write and the folder's path.
  EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
  EXPECT_NE(text.find(dir.string()), std::string::npos) << text;
  EXPECT_EQ(read_file(dir / "harvelo"), "the running program");
  EXPECT_EQ(files_in(dir), std::vector<std::string>{"harvelo"});
}

}  // namespace
}  // namespace harvelo::testing
