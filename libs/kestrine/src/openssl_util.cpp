/*
 * Parses DER keys and certificates and checks them for the CA. Both parsers reject input that has
 * bytes left over after the structure. is_p256 compares the EC group's name with prime256v1, and
 * certificate_fits_key requires an ECDSA-SHA256 signature and a public key that matches the
 * private one.
 */
#include "openssl_util.hpp"

#include <openssl/objects.h>

#include <array>

namespace kestrine::detail {

PkeyPtr parse_pkcs8_key(std::string_view der) {
  const unsigned char* p = bytes(der);
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != bytes(der) + der.size()) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY(info.get()));
}

bool is_p256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  std::array<char, 64> group{};
  std::size_t len = 0;
  if (!EVP_PKEY_get_group_name(key, group.data(), group.size(), &len)) return false;
  return std::string_view(group.data(), len) == SN_X9_62_prime256v1;
}

X509Ptr parse_certificate(std::string_view der) {
  const unsigned char* p = bytes(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != bytes(der) + der.size()) return nullptr;
  return cert;
}

bool certificate_fits_key(X509* cert, EVP_PKEY* key) {
  return X509_get_signature_nid(cert) == NID_ecdsa_with_SHA256 &&
         X509_check_private_key(cert, key) == 1;
}

}  // namespace kestrine::detail
