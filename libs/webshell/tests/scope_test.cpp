/*
 * Tests LinkScope, which lets a link through only when it starts with one of its prefixes, in the
 * same case, followed by a word character and at least one more character, with no line break
 * anywhere. Leading spaces fail. Tabs and non-ASCII bytes after the host pass. An empty prefix is
 * rejected when the scope is built.
 */
#include <gtest/gtest.h>
#include <webshell/scope.hpp>

#include <stdexcept>
#include <string>

namespace {

webshell::LinkScope app_scope() {
  return webshell::LinkScope({"mailto:", "tel:", "http://", "https://"});
}

TEST(LinkScope, OnlyWholeUrlsOfTheAllowedKindsOpen) {
  auto scope = app_scope();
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
      {"https://example.com/\rsecond-line", false},
      {"https://example.com/\xe2\x82\xac/tab\there", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.allows(c.url), c.allowed) << c.url;
}

// A tail of 1,048,576 characters must be judged without exhausting the stack. At that length a
// trailing newline and an unknown scheme must still fail.
TEST(LinkScope, AVeryLongLinkIsJudgedWithoutRunningOutOfStack) {
  auto scope = app_scope();
  const std::string tail(1 << 20, 'a');
  EXPECT_TRUE(scope.allows("https://example.com/" + tail));
  EXPECT_FALSE(scope.allows("https://example.com/" + tail + "\n"));
  EXPECT_FALSE(scope.allows("gopher://example.com/" + tail));
}

TEST(LinkScope, AnEmptyPrefixIsRefusedAtOnce) {
  EXPECT_THROW(webshell::LinkScope({"https://", ""}), std::invalid_argument);
}

}  // namespace
