#pragma once
// The TLS server side of intercepted tunnels: the contexts that configurations of one key share
// (protocol settings, "http/1.1" by ALPN, one context per worker library), and the store their
// sessions resume from. The ServerConfig of the interface is defined here; the authority mints
// the leaves.
#include <kestrine/certificate_authority.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace kestrine::detail {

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

}  // namespace kestrine::detail
