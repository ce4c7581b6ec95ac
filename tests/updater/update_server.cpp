/*
 * Prepares everything the updater tests need in a private temporary directory, which
 * UpdateFixtures creates when it is built and removes with its contents when it is destroyed. TLS
 * certificates, minisign key pairs and signatures come from running the openssl and minisign
 * command-line tools. HttpsServer runs a Python HTTPS file server as a child process, learns its
 * port from a file, and reads its request log back from another file. manifest_json writes an
 * update manifest whose one platform entry is the current target. Any tool that fails records a
 * test failure and throws.
 */
#include "tests/updater/update_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "framework/plugins/updater/manifest.hpp"

extern char** environ;

namespace harvelo::testing {

// Output is discarded. A nonzero status records a non-fatal gtest failure and then throws, so the
// caller stops instead of going on with files that were never made.
void run_checked(const std::string& command) {
  int rc = std::system((command + " >/dev/null 2>&1").c_str());
  if (rc != 0) {
    ADD_FAILURE() << "command failed (" << rc << "): " << command;
    throw std::runtime_error("command failed: " + command);
  }
}

// A missing or unreadable file gives an empty string, because the stream yields nothing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The encoded length counts a terminating NUL, which is trimmed afterwards; e.g. 3 input bytes
// give 4 characters, so 5 are allocated.
std::string base64(const std::string& bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string MinisignKey::pubkey_setting() const {
  return base64(read_file(public_file));
}

// mkdtemp rewrites the XXXXXX in pattern in place to a unique name and creates that directory, so
// dir_ is only set once the directory exists.
UpdateFixtures::UpdateFixtures() {
  std::string pattern = (fs::temp_directory_path() / "harvelo-updater-test.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  fs::create_directories(served());
}

UpdateFixtures::~UpdateFixtures() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

UpdateFixtures::Tls UpdateFixtures::make_tls(const std::string& name) {
  fs::path d = dir_ / ("tls-" + name);
  fs::create_directories(d);
  Tls tls{d / "ca.pem", d / "server.pem", d / "server.key"};
  std::string p = d.string();
  write_file(d / "server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  run_checked("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout " + p +
              "/ca.key -out " + p + "/ca.pem -subj '/CN=Harvelo test CA " + name +
              "' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  run_checked("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p + "/server.key -out " + p +
              "/server.csr -subj '/CN=127.0.0.1'");
  run_checked("openssl x509 -req -days 2 -in " + p + "/server.csr -CA " + p + "/ca.pem -CAkey " + p +
              "/ca.key -CAcreateserial -out " + p + "/server.pem -extfile " + p + "/server.ext");
  return tls;
}

MinisignKey UpdateFixtures::make_key(const std::string& name) {
  MinisignKey key{dir_ / (name + ".pub"), dir_ / (name + ".key")};
  // -W creates a secret key without a password, so signing needs no prompt, and -f overwrites
  // files left by an earlier key of the same name.
  run_checked("minisign -G -f -W -p " + key.public_file.string() + " -s " + key.secret_file.string());
  return key;
}

std::string UpdateFixtures::sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment,
                                 bool legacy) {
  fs::path out = file.string() + ".minisig";
  // The signature goes next to the file as file.minisig; legacy adds -l, which gives a signature
  // that is not prehashed.
  run_checked("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + key.secret_file.string() + " -m " +
              file.string() + " -x " + out.string() + " -t '" + trusted_comment + "'");
  return read_file(out);
}

HttpsServer::HttpsServer(const fs::path& root, const UpdateFixtures::Tls& tls, const fs::path& work) {
  // The counter gives each server in this process its own port and log file names under work.
  static int serial = 0;
  fs::path port_file = work / ("server-" + std::to_string(++serial) + ".port");
  log_ = work / ("server-" + std::to_string(serial) + ".log");
  std::string script = fs::path(HARVELO_TESTS_DIR) / "updater" / "https_server.py";
  std::vector<std::string> args = {"python3", script,  "--dir",       root.string(),      "--cert", tls.cert,
                                   "--key",   tls.key, "--port-file", port_file.string(), "--log",  log_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start python3");
  // Polls every 20 ms for the port file, giving the child up to 20 seconds to write it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(port_file)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the HTTPS server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // stoi reads the leading number and stops at the trailing newline.
  port_ = static_cast<uint16_t>(std::stoi(read_file(port_file)));
}

HttpsServer::~HttpsServer() {
  // SIGTERM, then waitpid reaps the child, so no exited server lingers between tests.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// One entry per nonblank line of the server's log.
std::vector<std::string> HttpsServer::requests() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature_base64,
                          const std::string& extra_members) {
  // extra_members is inserted right after pub_date, so it must begin with a comma, e.g. ", \"x\":
  // 1", or be empty.
  return "{\"version\": \"" + version + "\", \"notes\": \"Test release\", \"pub_date\": \"2026-12-16T12:00:00Z\"" +
         extra_members + ", \"platforms\": {\"" + std::string(fw::updates::current_target()) + "\": {\"url\": \"" +
         url + "\", \"signature\": \"" + signature_base64 + "\"}}}";
}

}  // namespace harvelo::testing
