// Request targets and CONNECT authorities as the routine splits them. Every part is a piece of
// the input in its place; an authority that parses, written back as a Host header writes it,
// parses to the same destination.
#include "fuzz_support.hpp"

#include "uri.hpp"

#include <optional>
#include <string>

namespace {

using namespace kestrine::detail;

// Compares pointers, so a non-empty part passes only when it is a view into whole's own bytes, not
// a copy; empty parts pass wherever they point.
bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_authority(std::string_view authority, std::optional<std::uint16_t> default_port) {
  auto a = parse_authority(authority);
  if (!a) return;
  FUZZ_CHECK(!a->host.empty() && inside(a->host, authority));
  auto d = parse_destination(authority, default_port);
  // A destination needs a port, so "example.com", once it parses as an authority, gives no
  // destination without a default and one with 443.
  FUZZ_CHECK(d.has_value() == (a->port || default_port));
  if (!d) return;
  // Writing the destination out and parsing it again must give back the same host, port and IPv6
  // flag.
  std::string written = host_with_port(*d, default_port);
  auto again = parse_destination(written, default_port);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->host == d->host && again->port == d->port &&
             again->ipv6_literal == d->ipv6_literal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string_view target(input);
  TargetParts p = split_target(target);
  FUZZ_CHECK(inside(p.scheme, target) && inside(p.authority, target) &&
             inside(p.path_query, target));
  switch (p.form) {
    case TargetForm::Asterisk:
      FUZZ_CHECK(target == "*");
      break;
    case TargetForm::Origin:
      FUZZ_CHECK(p.path_query == target);
      break;
    case TargetForm::Authority:
      FUZZ_CHECK(p.authority == target);
      break;
    case TargetForm::Absolute:
      FUZZ_CHECK(target.substr(0, p.scheme.size() + 3 + p.authority.size()) ==
                 std::string(p.scheme) + "://" + std::string(p.authority));
      FUZZ_CHECK(p.authority.find_first_of("/?#") == std::string_view::npos);
      break;
  }
  std::string origin = origin_form(p.path_query);
  // Whatever path_query holds, even when it is empty, origin_form must give text starting with
  // '/'.
  FUZZ_CHECK(!origin.empty() && origin[0] == '/');
  check_authority(p.authority, std::nullopt);
  check_authority(p.authority, 443);
  // The whole target is also tried as an authority, with a default port of 80.
  check_authority(target, 80);
  return 0;
}
