/*
 * Mints X.509 v3 leaf certificates for the host of a request authority, signed by a local CA.
 * issue_leaf builds each certificate in a fixed order: a random serial, a validity window around
 * the given time, the subject common name, subject alternative names and extended key usage, the
 * public key, the issuer copied from the CA's subject, and then a SHA-256 signature. The pointer
 * overload of issue_leaf_certificate accepts only a P-256 CA key and passes that key as the leaf
 * key. The DER overload parses and checks the material, then returns the signed leaf as DER. Every
 * OpenSSL failure ends in fatal rather than in a return value.
 */
#include "leaf_certificate.hpp"

#include "failure.hpp"
#include "openssl_util.hpp"
#include "uri.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>

namespace kestrine::detail {

namespace {

// A positive serial: 8 random bytes, big-endian. Zero is not positive, so it is drawn again.
BnPtr random_serial() {
  std::array<unsigned char, 8> raw{};
  do {
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
      fatal("Failed to generate certificate");
  } while (std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return c == 0; }));
  return BnPtr(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
}

bool set_subject_common_name(X509* leaf, std::string_view host) {
  // The host is stored as a UTF8String, and the entry is built from that string's bytes. The entry
  // and the name are owned locally, so on any failure the function only returns false and the
  // caller stops the process.
  Asn1StringPtr value(ASN1_STRING_type_new(V_ASN1_UTF8STRING));
  if (!value || !ASN1_STRING_set(value.get(), host.data(), static_cast<int>(host.size())))
    return false;
  NameEntryPtr entry(X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                                   ASN1_STRING_get0_data(value.get()),
                                                   ASN1_STRING_length(value.get())));
  NamePtr name(X509_NAME_new());
  // With position -1, X509_NAME_add_entry appends the entry; X509_set_subject_name then stores the
  // name in the leaf, and the local name is freed on return.
  return entry && name && X509_NAME_add_entry(name.get(), entry.get(), -1, 0) &&
         X509_set_subject_name(leaf, name.get());
}

// The address bytes of a dotted IPv4 literal or a bracketed IPv6 one, in network order.
std::optional<std::string> ip_literal_bytes(std::string_view host) {
  int family = AF_INET;
  // Only a bracketed host is tried as IPv6, so an unbracketed "::1" goes to the IPv4 parser and
  // yields nothing.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    family = AF_INET6;
  }
  std::array<unsigned char, 16> out{};
  if (inet_pton(family, std::string(host).c_str(), out.data()) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), family == AF_INET ? 4 : 16);
}

// Appends a name of that type: a DNS name as an IA5 string, an address as its octets.
bool push_general_name(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* data =
      ASN1_STRING_type_new(type == GEN_IPADD ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
  // Either allocation may have succeeded on its own, so both are freed on this path.
  if (!name || !data || !ASN1_STRING_set(data, value.data(), static_cast<int>(value.size()))) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(data);
    return false;
  }
  // From here on the name owns data, so a failed push frees only the name.
  GENERAL_NAME_set0_value(name, type, data);
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    return false;
  }
  return true;
}

bool add_extensions(X509* leaf, std::string_view host) {
  GeneralNamesPtr names(GENERAL_NAMES_new());
  // The host always gets a DNS entry, and an IP literal gets one too.
  if (!names || !push_general_name(names.get(), GEN_DNS, host)) return false;
  // TLS clients match an address only against an IP-address entry (RFC 6125), so a literal
  // gets one beside its DNS name.
  if (auto address = ip_literal_bytes(host))
    if (!push_general_name(names.get(), GEN_IPADD, *address)) return false;
  // The list is encoded into the extension of the leaf; the local list is still freed by its owner
  // on return.
  if (X509_add1_ext_i2d(leaf, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return false;

  // Phones (iOS 13 on) refuse server certificates that lack serverAuth.
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  ASN1_OBJECT* server_auth = OBJ_nid2obj(NID_server_auth);
  if (!eku || !server_auth || !sk_ASN1_OBJECT_push(eku.get(), server_auth)) return false;
  return X509_add1_ext_i2d(leaf, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

// --- Minting ----------------------------------------------------------------------------

std::string_view leaf_host(std::string_view authority) {
  auto a = detail::parse_authority(authority);
  // An authority that does not parse is used whole as the host. For a literal, "[::1]:8443" has
  // the host "::1", and widening the view by one byte on each side gives "[::1]".
  if (!a) return authority;
  // The brackets of an IPv6 literal stay: the host is a view into the authority.
  return a->ipv6_literal ? std::string_view(a->host.data() - 1, a->host.size() + 2) : a->host;
}

std::shared_ptr<X509> issue_leaf_certificate(EVP_PKEY* ca_key, X509* ca_cert,
                                             std::string_view authority,
                                             std::chrono::system_clock::time_point now) {
  // The leaf then carries the CA key itself as its public key.
  if (!is_p256(ca_key)) fatal("Failed to generate certificate");
  return detail::issue_leaf(ca_key, ca_key, ca_cert, authority, now);
}

std::shared_ptr<X509> issue_leaf(EVP_PKEY* ca_key, EVP_PKEY* leaf_key, X509* ca_cert,
                                 std::string_view authority,
                                 std::chrono::system_clock::time_point now) {
  const std::string_view host = leaf_host(authority);

  std::shared_ptr<X509> leaf(X509_new(), X509_free);
  if (!leaf || !X509_set_version(leaf.get(), X509_VERSION_3))
    fatal("Failed to generate certificate");
  BnPtr serial = random_serial();
  // The serial is written into the ASN1_INTEGER that the certificate already holds.
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(leaf.get())))
    fatal("Failed to generate certificate");

  // Worked example: a time of 1000.7 s floors to 1000, so notBefore is 940 and notAfter is 940 +
  // 31536000, which is 365 days later. The minute of backdating keeps a peer whose clock runs
  // slightly behind from seeing a certificate that is not yet valid.
  const std::time_t not_before =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now)) - 60;
  const std::time_t not_after = not_before + 365 * 24 * 60 * 60;
  // ASN1_TIME_set picks UTCTime through 2049 and GeneralizedTime after, as RFC 5280 asks.
  if (!ASN1_TIME_set(X509_getm_notBefore(leaf.get()), not_before) ||
      !ASN1_TIME_set(X509_getm_notAfter(leaf.get()), not_after))
    fatal("Failed to generate certificate");

  // The leaf shares the CA's key pair.
  if (!set_subject_common_name(leaf.get(), host) || !add_extensions(leaf.get(), host) ||
      !X509_set_pubkey(leaf.get(), leaf_key) ||
      !X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca_cert)))
    fatal("Failed to generate certificate");

  // The CA key signs with SHA-256. With the P-256 key this gives ECDSA-SHA256, the same algorithm
  // that certificate_fits_key requires of the CA certificate.
  if (X509_sign(leaf.get(), ca_key, EVP_sha256()) <= 0) fatal("Failed to serialize certificate");
  return leaf;
}

std::string issue_leaf_certificate(std::string_view ca_key_der, std::string_view ca_cert_der,
                                   std::string_view authority,
                                   std::chrono::system_clock::time_point now) {
  // Each failure has its own message, checked in this order: the key, the certificate, and then
  // whether the certificate carries this key's public half and is signed ECDSA-SHA256.
  PkeyPtr key = parse_pkcs8_key(ca_key_der);
  if (!key) fatal("Failed to parse private key");
  X509Ptr ca = parse_certificate(ca_cert_der);
  if (!ca) fatal("Failed to parse CA certificate");
  if (!certificate_fits_key(ca.get(), key.get())) fatal("Failed to generate CA certificate");
  auto leaf = issue_leaf_certificate(key.get(), ca.get(), authority, now);
  unsigned char* der = nullptr;
  // Because der is null, i2d_X509 allocates the buffer itself; the bytes are copied into the
  // string and the buffer is released with OPENSSL_free.
  int len = i2d_X509(leaf.get(), &der);
  if (len <= 0) fatal("Failed to serialize certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace kestrine::detail
