#include "webshell/scope.hpp"

namespace webshell {

LinkScope::LinkScope(const std::string& pattern) : re_(pattern, std::regex::ECMAScript) {}

bool LinkScope::allows(std::string_view url) const {
  return std::regex_match(url.begin(), url.end(), re_);
}

}  // namespace webshell
