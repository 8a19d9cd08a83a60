#pragma once
// Which URLs the shell may hand to the system's default handler.
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

// A URL is in scope when it starts with one of the prefixes (compared exactly), the next
// character is a word character (ASCII letter, digit or "_"), at least one more character follows,
// and nothing after the prefix is a line break. Checked in one pass, so any length is safe.
class LinkScope {
 public:
  // Throws std::invalid_argument when a prefix is empty.
  explicit LinkScope(std::vector<std::string> prefixes);
  bool allows(std::string_view url) const;

 private:
  std::vector<std::string> prefixes_;
};

}  // namespace webshell
