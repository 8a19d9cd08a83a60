#pragma once
// Splitting request targets. Lenient on purpose: the HTTP parser has already checked the target's
// bytes, and clients send unencoded characters ('{', '|', '"') that a strict URI parser refuses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrine::detail {

enum class TargetForm { Origin, Absolute, Authority, Asterisk };

struct TargetParts {
  TargetForm form = TargetForm::Origin;
  std::string_view scheme;      // absolute form only
  std::string_view authority;   // absolute and authority forms
  std::string_view path_query;  // origin and absolute forms; may be empty in absolute form
};

TargetParts split_target(std::string_view target);

struct Authority {
  std::string_view host;  // IPv6 literal without brackets
  bool ipv6_literal = false;
  std::optional<std::uint16_t> port;
};

// host[:port], optionally after userinfo@. Empty result for an empty host or a bad port.
std::optional<Authority> parse_authority(std::string_view authority);

// The path and query as an origin-form target: "/" for none, "/?q" for a query without a path.
std::string origin_form(std::string_view path_query);

// Where a connection goes: the host as the resolver takes it (an IPv6 literal without
// brackets) and the port, `default_port` when the authority names none.
struct Destination {
  std::string host;
  bool ipv6_literal = false;
  std::uint16_t port = 0;
  bool explicit_port = false;
};
std::optional<Destination> parse_destination(std::string_view authority,
                                             std::optional<std::uint16_t> default_port);

// The authority as a Host header or certificate name writes it: brackets around an IPv6
// literal, and the port unless it is `default_port`.
std::string host_with_port(const Destination& d, std::optional<std::uint16_t> default_port);

}  // namespace kestrine::detail
