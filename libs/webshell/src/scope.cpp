/*
 * Decides whether a URL falls under one of a set of prefixes, which the constructor requires to be
 * non-empty; allows tries each prefix in turn.
 */
#include "webshell/scope.hpp"

#include <algorithm>
#include <stdexcept>

namespace webshell {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

LinkScope::LinkScope(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {
  for (const auto& p : prefixes_)
    if (p.empty()) throw std::invalid_argument("an empty link prefix would allow everything");
}

bool LinkScope::allows(std::string_view url) const {
  for (const auto& prefix : prefixes_) {
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    if (rest.size() < 2 || !word_char(rest.front())) continue;
    if (rest.find_first_of("\r\n") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace webshell
