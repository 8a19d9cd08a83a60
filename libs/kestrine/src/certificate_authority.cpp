#include <kestrine/certificate_authority.hpp>
#include <kestrine/headers.hpp>

#include "leaf_certificate.hpp"
#include "openssl_util.hpp"
#include "tls_server.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <iterator>
#include <string>

namespace kestrine {

using namespace detail;

namespace {

// The pending OpenSSL errors as one line, for ProxyError's detail; clears the queue.
std::string openssl_errors(std::string_view what) {
  std::string text(what);
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  return text;
}

// The CA's public key in the form that X509_set_pubkey stores without work. OpenSSL 3 sets a
// provider-held key by encoding it to DER and decoding that again, which costs more than the
// leaf's signature; a key held as an EC_KEY is encoded directly and kept by reference. Only
// the public half is copied. Null when the copy fails: the caller then uses the key itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
PkeyPtr legacy_public_key(EVP_PKEY* key) {
  EC_KEY* ec = EVP_PKEY_get1_EC_KEY(key);
  if (!ec) return nullptr;
  EC_KEY* pub = EC_KEY_new();
  const bool copied = pub && EC_KEY_set_group(pub, EC_KEY_get0_group(ec)) &&
                      EC_KEY_set_public_key(pub, EC_KEY_get0_public_key(ec));
  EC_KEY_free(ec);
  PkeyPtr out(EVP_PKEY_new());
  if (!copied || !out || !EVP_PKEY_assign_EC_KEY(out.get(), pub)) {
    EC_KEY_free(pub);
    ERR_clear_error();
    return nullptr;
  }
  return out;
}
#pragma GCC diagnostic pop

}  // namespace

// --- ServerConfigCache ------------------------------------------------------------------

std::size_t ServerConfigCache::KeyHash::operator()(std::string_view key) const {
  // FNV-1a over the lower-cased bytes, so that keys equal under KeyEqual hash alike.
  std::size_t h = 14695981039346656037ull;
  for (char c : key) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    h = (h ^ b) * 1099511628211ull;
  }
  return h;
}

bool ServerConfigCache::KeyEqual::operator()(std::string_view a, std::string_view b) const {
  return iequals(a, b);
}

ServerConfigCache::ServerConfigCache(std::size_t max_entries, std::chrono::seconds time_to_live,
                                     Now now)
    : max_entries_(max_entries), time_to_live_(time_to_live), now_(std::move(now)) {}

void ServerConfigCache::drop_expired(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().inserted >= time_to_live_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
}

SharedServerConfig ServerConfigCache::get(std::string_view authority) {
  auto now = now_();
  std::lock_guard lock(mutex_);
  auto it = index_.find(authority);
  if (it == index_.end()) return nullptr;
  if (now - it->second->inserted >= time_to_live_) {
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  return it->second->config;
}

void ServerConfigCache::insert(std::string_view authority, SharedServerConfig config) {
  auto now = now_();
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(authority); it != index_.end()) {
    auto node = it->second;
    index_.erase(it);
    order_.erase(node);
  }
  if (max_entries_ == 0) return;
  drop_expired(now);
  while (order_.size() >= max_entries_) {
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back(Entry{std::string(authority), std::move(config), now});
  auto last = std::prev(order_.end());
  index_.emplace(last->key, last);
}

std::size_t ServerConfigCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

// --- CertAuthority ----------------------------------------------------------------------

CertAuthority::CertAuthority(std::string ca_key_der, std::string ca_cert_der,
                             std::size_t cache_entries, ServerConfigCache::Now now)
    : cache_(cache_entries, ServerConfigCache::default_time_to_live, std::move(now)) {
  ERR_clear_error();
  PkeyPtr key = parse_pkcs8_key(ca_key_der);
  if (!key) throw ProxyError::tls(openssl_errors("CA private key is not PKCS#8 DER"));
  if (!is_p256(key.get())) throw ProxyError::tls("CA private key is not an EC P-256 key");
  X509Ptr cert = parse_certificate(ca_cert_der);
  if (!cert) throw ProxyError::tls(openssl_errors("CA certificate is not X.509 DER"));
  if (!certificate_fits_key(cert.get(), key.get())) {
    ERR_clear_error();
    throw ProxyError::tls(
        "CA certificate does not carry the key's public half or is not signed with "
        "ECDSA-SHA256");
  }
  PkeyPtr public_key = legacy_public_key(key.get());
  key_ = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
  cert_ = std::shared_ptr<X509>(cert.release(), X509_free);
  public_key_ = public_key ? std::shared_ptr<EVP_PKEY>(public_key.release(), EVP_PKEY_free) : key_;
  tls_ = make_server_tls(key_.get());
}

SharedServerConfig CertAuthority::gen_server_config(std::string_view authority) {
  if (auto hit = cache_.get(authority)) return hit;
  // No lock while minting: a simultaneous miss mints its own, and the later insert stays.
  auto leaf = issue_leaf(key_.get(), public_key_.get(), cert_.get(), authority,
                         std::chrono::system_clock::now());
  auto config = build_server_config(tls_, std::move(leaf));
  cache_.insert(authority, config);
  return config;
}

}  // namespace kestrine
