#pragma once
// Minting the leaves that the authority serves, and the server configurations that present
// them (those are defined with ServerConfig, in certificate_authority.cpp).
#include <kestrine/certificate_authority.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kestrine {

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

namespace detail {
// Mints with `leaf_key` as the leaf's public key: the CA key itself or a copy of its public
// half, which OpenSSL stores without work. The CA key is a P-256 key, checked once by the
// caller rather than for every leaf.
std::shared_ptr<X509> issue_leaf(EVP_PKEY* ca_key, EVP_PKEY* leaf_key, X509* ca_cert,
                                 std::string_view authority,
                                 std::chrono::system_clock::time_point now);
}  // namespace detail

// The TLS server context that configurations for this key share; stops the process when the
// TLS stack refuses the key.
std::shared_ptr<ServerTls> make_server_tls(EVP_PKEY* key);

// A TLS server configuration presenting the leaf alone, with the CA key, offering only
// "http/1.1" by ALPN. Stops the process when the TLS stack refuses the key or the leaf does not
// carry its public half.
SharedServerConfig build_server_config(X509* leaf, EVP_PKEY* ca_key);
// The same on a shared context made for the CA key, for a leaf minted with that key's public
// half: the minting vouches for the pair, so it is not checked again.
SharedServerConfig build_server_config(std::shared_ptr<ServerTls> tls, std::shared_ptr<X509> leaf);

}  // namespace kestrine
