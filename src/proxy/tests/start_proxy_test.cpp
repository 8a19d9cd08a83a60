/*
 * Checks pem_sections on text that mixes stray words, a certificate, a key and a second
 * certificate. It returns the matching sections in order, an empty list when none match, and
 * nothing when a section's body cannot be read.
 */
#include "proxy/start_proxy.hpp"

#include "proxy/ca_material.hpp"

#include <gtest/gtest.h>

using orvalis::proxy::pem_sections;

namespace {

TEST(PemSections, CollectsTheSectionsOfOneKindInOrder) {
  const auto a = orvalis::proxy::generate_ca_material(), b = orvalis::proxy::generate_ca_material();
  std::string text = "leading words\n" + a.cert_pem + "\n" + b.key_pem + b.cert_pem;
  auto certs = pem_sections(text, "CERTIFICATE");
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  // The first certificate found equals a's own certificate, so the order follows the text.
  EXPECT_EQ((*pem_sections(a.cert_pem, "CERTIFICATE"))[0], (*certs)[0]);
  auto keys = pem_sections(text, "PRIVATE KEY");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front().size(), 138u);  // PKCS#8 of an EC P-256 key

  EXPECT_EQ(pem_sections("", "CERTIFICATE")->size(), 0u);
  EXPECT_EQ(pem_sections(a.key_pem, "CERTIFICATE")->size(), 0u);
  EXPECT_FALSE(
      pem_sections("-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n", "CERTIFICATE"));
}

}  // namespace
