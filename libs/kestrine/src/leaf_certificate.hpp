#pragma once
// Minting the leaves that the authority serves (the server configurations that present them
// are made in tls_server).
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kestrine::detail {

// The host that a leaf certificate names for an authority: user information dropped, a
// bracketed IPv6 literal kept with its brackets, the port dropped, letter case kept.
std::string_view leaf_host(std::string_view authority);

// A leaf for the authority's host, signed by the CA with the CA's own key pair. A failure of
// the generator stops the process with its message.
std::shared_ptr<X509> issue_leaf_certificate(
    EVP_PKEY* ca_key, X509* ca_cert, std::string_view authority,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same from the DER material; broken material stops the process with its message.
std::string issue_leaf_certificate(
    std::string_view ca_key_der, std::string_view ca_cert_der, std::string_view authority,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Mints with `leaf_key` as the leaf's public key: the CA key itself or a copy of its public
// half, which OpenSSL stores without work. The CA key is a P-256 key, checked once by the
// caller rather than for every leaf.
std::shared_ptr<X509> issue_leaf(EVP_PKEY* ca_key, EVP_PKEY* leaf_key, X509* ca_cert,
                                 std::string_view authority,
                                 std::chrono::system_clock::time_point now);

}  // namespace kestrine::detail
