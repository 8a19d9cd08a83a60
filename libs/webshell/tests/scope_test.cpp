#include <gtest/gtest.h>
#include <webshell/scope.hpp>

namespace {

const char* const pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

TEST(LinkScope, OnlyWholeUrlsOfTheAllowedKindsOpen) {
  webshell::LinkScope scope(pattern);
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://sponsor.example.org/orvalis", true},
      {"http://example.com", true},
      {"mailto:team@example.com", true},
      {"tel:+4930123", false},  // "+" is no word character
      {"tel:030123", true},
      {"https://ab", true},
      {"https://a", false},  // a word character and at least one more
      {"https://", false},
      {"ftp://files.example.com/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"https://-evil.example", false},
      {" https://example.com", false},
      {"https://example.com/\nsecond-line", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

TEST(LinkScope, ABrokenPatternIsRefusedAtOnce) {
  EXPECT_THROW(webshell::LinkScope("^((mailto:"), std::regex_error);
}

}  // namespace
