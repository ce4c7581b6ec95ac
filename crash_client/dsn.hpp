// The address of a crash-report project as the service issues it:
//   <scheme>://<public key>[:<secret key>]@<host>[:<port>][/<path>]/<project id>
// and what the transport derives from it: the envelope URL and the authentication header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harvelo::crash {

// Longer texts are refused before any parsing; real addresses are about a hundred characters.
inline constexpr std::size_t kMaxDsnLength = 2048;

struct Dsn {
  std::string scheme;  // "https" or "http"
  std::string public_key;
  std::string secret_key;  // empty when absent
  std::string host;        // a name, an IPv4 address or a bracketed IPv6 address
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "/prefix" (no trailing slash)
  std::string project_id;

  // <scheme>://<host>[:<port>]<path>/api/<project id>/envelope/
  std::string envelope_url() const;
  // "Sentry sentry_version=7, sentry_client=<client>, sentry_key=<key>[, sentry_secret=<secret>]"
  std::string auth_header(std::string_view client_name) const;
};

// nullopt when `text` is not such an address.
std::optional<Dsn> parse_dsn(std::string_view text);

}  // namespace harvelo::crash
