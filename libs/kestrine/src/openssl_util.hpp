#pragma once
// Ownership of the OpenSSL objects that only the engine uses (the common ones are public, in
// kestrine/openssl_owned.hpp), and the parsing and checks of key material that the authority and
// the leaf issuing share.
#include <kestrine/openssl_owned.hpp>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

namespace kestrine::detail {

using Pkcs8Ptr = Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using NameEntryPtr = Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free>;
using Asn1StringPtr = Owned<ASN1_STRING, ASN1_STRING_free>;

inline void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
inline void free_eku(EXTENDED_KEY_USAGE* eku) { EXTENDED_KEY_USAGE_free(eku); }
using GeneralNamesPtr = Owned<GENERAL_NAMES, free_general_names>;
using EkuPtr = Owned<EXTENDED_KEY_USAGE, free_eku>;

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A PKCS#8 structure only: a bare SEC1 or PKCS#1 key is refused.
PkeyPtr parse_pkcs8_key(std::string_view der);

bool is_p256(EVP_PKEY* key);

X509Ptr parse_certificate(std::string_view der);

// The certificate suits the key: it carries the key's public half and is signed ECDSA-SHA256.
bool certificate_fits_key(X509* cert, EVP_PKEY* key);

}  // namespace kestrine::detail
