// Test material for the updater: a test CA and server certificates made with openssl, minisign
// key pairs and signatures made with the real minisign tool, and the HTTPS file server of
// https_server.py on 127.0.0.1 (a free port), all in a temporary folder of the test's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace harvelo::testing {

namespace fs = std::filesystem;

// Runs a shell command; fails the test (and throws) when it does not exit with 0.
void run_checked(const std::string& command);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);
std::string base64(const std::string& bytes);

struct MinisignKey {
  fs::path public_file;
  fs::path secret_file;
  std::string pubkey_setting() const;  // base64 of the public-key file
};

class UpdateFixtures {
 public:
  UpdateFixtures();  // a fresh temporary folder
  ~UpdateFixtures();
  UpdateFixtures(const UpdateFixtures&) = delete;
  UpdateFixtures& operator=(const UpdateFixtures&) = delete;

  const fs::path& dir() const { return dir_; }
  fs::path served() const { return dir_ / "www"; }

  // A CA and a certificate for 127.0.0.1 signed by it; `name` keeps several apart.
  struct Tls {
    fs::path ca_cert, cert, key;
  };
  Tls make_tls(const std::string& name);

  MinisignKey make_key(const std::string& name);
  // The signature file minisign writes for `file` (legacy format when `legacy`).
  std::string sign(const MinisignKey& key, const fs::path& file, const std::string& trusted_comment,
                   bool legacy = false);

 private:
  fs::path dir_;
};

// https_server.py, started on a free port of 127.0.0.1 and ended with the object.
class HttpsServer {
 public:
  HttpsServer(const fs::path& root, const UpdateFixtures::Tls& tls, const fs::path& work);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;  // "https://127.0.0.1:<port>/<path>"
  // One JSON text per request received so far.
  std::vector<std::string> requests() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  fs::path log_;
};

// A manifest text for the platform of this build.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature_base64,
                          const std::string& extra_members = "");

}  // namespace harvelo::testing
