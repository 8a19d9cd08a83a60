#include "proxy/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::size_t anchors_in(const std::filesystem::path& dir) {
  kestrine::TrustAnchors set;
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".crt") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    n += set.add_pem(text.str());
  }
  return n;
}

}  // namespace

// Debian's Mozilla set and nothing else: a root the build host added to its merged bundle
// (/usr/local/share/ca-certificates) would make the count differ.
TEST(TrustAnchors, EveryMozillaRootOfDebianIsEmbeddedAndNothingElse) {
  std::size_t expected = anchors_in("/usr/share/ca-certificates/mozilla");
  ASSERT_GT(expected, 100u);
  EXPECT_EQ(orvalis::proxy::builtin_trust_anchors().size(), expected);
  EXPECT_EQ(&orvalis::proxy::builtin_trust_anchors(), &orvalis::proxy::builtin_trust_anchors());
}
