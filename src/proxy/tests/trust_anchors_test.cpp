#include "proxy/trust_anchors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

TEST(TrustAnchors, EveryCertificateOfTheBundleIsEmbeddedAndReadable) {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream text;
  text << in.rdbuf();
  kestrine::TrustAnchors from_bundle;
  std::size_t expected = from_bundle.add_pem(text.str());
  ASSERT_GT(expected, 100u);
  EXPECT_EQ(orvalis::proxy::builtin_trust_anchors().size(), expected);
  EXPECT_EQ(&orvalis::proxy::builtin_trust_anchors(), &orvalis::proxy::builtin_trust_anchors());
}
