// The address of the crash-report project, from the settings or the environment. What parses
// must be made of the characters each part allows, be written back into an address that parses
// to the same parts, and give an envelope URL on the same host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crash_client/dsn.hpp"
#include "fuzz/check.hpp"

using namespace harvelo;

namespace {

// Returns true when every character is an ASCII letter or digit or appears in `allowed`, so an
// empty `allowed` means letters and digits only, and empty text always passes.
bool only(std::string_view text, std::string_view allowed) {
  for (char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string address_of(const crash::Dsn& dsn) {
  std::string text = dsn.scheme + "://" + dsn.public_key;
  if (!dsn.secret_key.empty()) text += ":" + dsn.secret_key;
  text += "@" + dsn.host;
  if (dsn.port) text += ":" + std::to_string(*dsn.port);
  return text + dsn.path + "/" + dsn.project_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = crash::parse_dsn(text);
  if (!dsn) return 0;

  HARVELO_FUZZ_CHECK(dsn->scheme == "https" || dsn->scheme == "http");
  HARVELO_FUZZ_CHECK(!dsn->public_key.empty() && only(dsn->public_key, ""));
  HARVELO_FUZZ_CHECK(only(dsn->secret_key, ""));
  HARVELO_FUZZ_CHECK(!dsn->host.empty() && dsn->host.find_first_of("@/?#") == std::string::npos);
  // A host in brackets may also hold ':' and '.' between them; any other host may hold '-', '.'
  // and '_'.
  if (dsn->host.front() == '[')
    HARVELO_FUZZ_CHECK(dsn->host.back() == ']' && only(dsn->host.substr(1, dsn->host.size() - 2), ":."));
  else
    HARVELO_FUZZ_CHECK(only(dsn->host, "-._"));
  HARVELO_FUZZ_CHECK(!dsn->port || *dsn->port != 0);
  // A path is empty or starts with one '/', so joining it straight after the host or port gives a
  // well-formed address.
  HARVELO_FUZZ_CHECK(dsn->path.empty() || (dsn->path.front() == '/' && dsn->path.back() != '/' &&
                                           dsn->path.find("//") == std::string::npos && only(dsn->path, "/-._~")));
  HARVELO_FUZZ_CHECK(!dsn->project_id.empty() && dsn->project_id.find_first_not_of("0123456789") == std::string::npos);

  // Writing the parts out and parsing them again must give the same host, port and path, and the
  // same text again.
  std::string address = address_of(*dsn);
  auto again = crash::parse_dsn(address);
  HARVELO_FUZZ_CHECK(again && address_of(*again) == address && again->port == dsn->port && again->path == dsn->path &&
                     again->host == dsn->host);

  std::string authority = dsn->scheme + "://" + dsn->host;
  if (dsn->port) authority += ":" + std::to_string(*dsn->port);
  HARVELO_FUZZ_CHECK(dsn->envelope_url() == authority + dsn->path + "/api/" + dsn->project_id + "/envelope/");
  auto header = dsn->auth_header("fuzz");
  HARVELO_FUZZ_CHECK(header.starts_with("Sentry sentry_version=7, sentry_client=fuzz, sentry_key=" + dsn->public_key));
  // The secret appears in the header exactly when the address carried one.
  HARVELO_FUZZ_CHECK((header.find(", sentry_secret=") != std::string::npos) == !dsn->secret_key.empty());
  return 0;
}
