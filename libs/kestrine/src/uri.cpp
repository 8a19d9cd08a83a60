/*
 * Splits an HTTP request target into its form and parts, and turns an authority into a host and
 * port to connect to and back into Host-header text. split_target only slices its input, so the
 * views it returns live only as long as the target does. parse_destination builds on
 * parse_authority, and host_with_port formats its result.
 */
#include "uri.hpp"

#include <cctype>

namespace kestrine::detail {

namespace {

// A scheme starts with a letter, followed by letters, digits, '+', '-' or '.'; an empty name is
// refused.
bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

TargetParts split_target(std::string_view target) {
  TargetParts p;
  if (target == "*") {
    p.form = TargetForm::Asterisk;
    return p;
  }
  if (!target.empty() && target[0] == '/') {
    p.form = TargetForm::Origin;
    p.path_query = target;
    return p;
  }
  auto sep = target.find("://");
  if (sep != std::string_view::npos && is_scheme(target.substr(0, sep))) {
    p.form = TargetForm::Absolute;
    p.scheme = target.substr(0, sep);
    auto rest = target.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    p.authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
      auto pq = rest.substr(end);
      if (auto hash = pq.find('#'); hash != std::string_view::npos) pq = pq.substr(0, hash);
      p.path_query = pq;
    }
    return p;
  }
  p.form = TargetForm::Authority;
  p.authority = target;
  return p;
}

std::optional<Authority> parse_authority(std::string_view a) {
  // Userinfo ends at the last '@', so "u@x@h" leaves "h".
  if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  Authority out;
  std::string_view port;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = a.substr(1, close - 1);
    out.ipv6_literal = true;
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // With no colon, substr(0, npos) keeps the whole text as host; "h:" gives host "h" and no
    // port.
    auto colon = a.rfind(':');
    out.host = a.substr(0, colon);
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    // A second colon means an unbracketed IPv6 address, which is refused.
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host)
    if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\\') return std::nullopt;
  if (!port.empty()) {
    // Five digits at most keep v within unsigned range; "70000" passes here and fails below.
    if (port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
  }
  return out;
}

std::string origin_form(std::string_view path_query) {
  if (path_query.empty()) return "/";
  if (path_query.front() == '?') return "/" + std::string(path_query);
  return std::string(path_query);
}

std::optional<Destination> parse_destination(std::string_view authority,
                                             std::optional<std::uint16_t> default_port) {
  auto a = parse_authority(authority);
  // This also guards the dereference of default_port below.
  if (!a || (!a->port && !default_port)) return std::nullopt;
  Destination d;
  d.host.assign(a->host);
  d.ipv6_literal = a->ipv6_literal;
  d.explicit_port = a->port.has_value();
  d.port = a->port ? *a->port : *default_port;
  return d;
}

std::string host_with_port(const Destination& d, std::optional<std::uint16_t> default_port) {
  std::string out = d.ipv6_literal ? "[" + d.host + "]" : d.host;
  // An empty default never compares equal, so the port is always written: 8080 on "::1" gives
  // "[::1]:8080".
  if (d.port != default_port) out.append(":").append(std::to_string(d.port));
  return out;
}

}  // namespace kestrine::detail
