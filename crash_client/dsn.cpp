/*
 * Parses a project address into a Dsn by cutting it left to right: at "://", at the single '@', at
 * the first '/' after the authority, and at the last ':' outside brackets. Each piece is checked
 * by character class. From the result it rebuilds the envelope URL and the authentication header
 * the transport sends.
 */
#include "crash_client/dsn.hpp"

#include <charconv>

namespace harvelo::crash {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters of a key: the service issues hexadecimal keys; letters and digits are accepted.
bool valid_key(std::string_view key) {
  // An empty key is refused, so an address that starts with '@', or has nothing after the key's
  // ':', fails.
  if (key.empty()) return false;
  for (char c : key)
    if (!is_alnum(c)) return false;
  return true;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // A bracketed literal needs at least one character inside, and only letters, digits, ':' and '.'
  // may appear between the brackets.
  if (host.front() == '[') {  // IPv6 literal
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!(is_alnum(c) || c == ':' || c == '.')) return false;
    return true;
  }
  for (char c : host)
    if (!(is_alnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

bool valid_path_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment)
    if (!(is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  return true;
}

}  // namespace

std::optional<Dsn> parse_dsn(std::string_view text) {
  // Length is checked before any scanning, and an empty text is refused too.
  if (text.empty() || text.size() > kMaxDsnLength) return std::nullopt;
  Dsn dsn;

  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return std::nullopt;
  dsn.scheme = scheme;
  std::string_view rest = text.substr(scheme_end + 3);

  // No query or fragment.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;

  auto at = rest.find('@');
  // Exactly one '@' is required; a second one anywhere after it rejects the text.
  if (at == std::string_view::npos || rest.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view userinfo = rest.substr(0, at);
  rest = rest.substr(at + 1);
  auto colon = userinfo.find(':');
  std::string_view public_key = userinfo.substr(0, colon);
  if (!valid_key(public_key)) return std::nullopt;
  dsn.public_key = public_key;
  if (colon != std::string_view::npos) {
    std::string_view secret = userinfo.substr(colon + 1);
    if (!valid_key(secret)) return std::nullopt;
    dsn.secret_key = secret;
  }

  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);

  std::string_view host = authority;
  auto bracket = authority.rfind(']');
  auto port_colon = authority.rfind(':');
  // Only a colon after the last ']' separates a port. In "[::1]:9000" the colon at 5 follows the
  // bracket at 4, giving port 9000 and host "[::1]"; in "[::1]" the last colon is inside the
  // brackets, so there is no port.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    std::string_view port_text = authority.substr(port_colon + 1);
    host = authority.substr(0, port_colon);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The port must be all digits and from 1 to 65535; a colon with nothing after it is refused.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    dsn.port = static_cast<std::uint16_t>(value);
  }
  if (!valid_host(host)) return std::nullopt;
  dsn.host = host;

  // The last segment is the numeric project id (a trailing slash is tolerated); any segments
  // before it are a path prefix.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto last = path.rfind('/');
  std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty()) return std::nullopt;
  for (char c : project)
    if (!is_digit(c)) return std::nullopt;
  dsn.project_id = project;
  if (last != std::string_view::npos) {
    std::string_view prefix = path.substr(0, last);
    std::size_t pos = 0;
    // Runs once even for an empty prefix, so a path of "/42", or one with a doubled slash, yields
    // an empty segment and is refused. For "a/b/42" the prefix "a/b" checks "a" then "b", and path
    // becomes "/a/b".
    while (pos <= prefix.size()) {
      auto next = prefix.find('/', pos);
      if (next == std::string_view::npos) next = prefix.size();
      if (!valid_path_segment(prefix.substr(pos, next - pos))) return std::nullopt;
      pos = next + 1;
    }
    dsn.path = "/" + std::string(prefix);
  }
  return dsn;
}

// Host h, port 9000, path "/p" and project 42 give "h:9000/p/api/42/envelope/" after the scheme
// and "://".
std::string Dsn::envelope_url() const {
  std::string url = scheme + "://" + host;
  if (port) url += ":" + std::to_string(*port);
  return url + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client_name) const {
  std::string header =
      "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
  // The secret is appended only when the address carried one.
  if (!secret_key.empty()) header += ", sentry_secret=" + secret_key;
  return header;
}

}  // namespace harvelo::crash
