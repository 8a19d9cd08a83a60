#pragma once
// Which URLs the shell may hand to the system's default handler.
#include <regex>
#include <string>
#include <string_view>

namespace webshell {

class LinkScope {
 public:
  // Throws std::regex_error when the pattern does not parse.
  explicit LinkScope(const std::string& pattern);
  // True when the whole URL matches the pattern.
  bool allows(std::string_view url) const;

 private:
  std::regex re_;
};

}  // namespace webshell
