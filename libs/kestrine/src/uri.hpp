#pragma once
// Splitting request targets. Lenient on purpose: the HTTP parser has already checked the target's
// bytes, and clients send unencoded characters ('{', '|', '"') that a strict URI parser refuses.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrine::detail {

enum class TargetForm { Origin, Absolute, Authority, Asterisk };

struct TargetParts {
  TargetForm form = TargetForm::Origin;
  std::string_view scheme;     // absolute form only
  std::string_view authority;  // absolute and authority forms
  std::string_view path_query; // origin and absolute forms; may be empty in absolute form
};

TargetParts split_target(std::string_view target);

struct Authority {
  std::string_view host;  // IPv6 literal without brackets
  bool ipv6_literal = false;
  std::optional<std::uint16_t> port;
};

// host[:port], optionally after userinfo@. Empty result for an empty host or a bad port.
std::optional<Authority> parse_authority(std::string_view authority);

}  // namespace kestrine::detail
