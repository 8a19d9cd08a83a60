#pragma once
// The proxy's certificate authority: mints a leaf certificate per CONNECT authority, wraps it in
// a TLS server configuration and keeps the configurations for later tunnels.
#include <kestrine/error.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrine {

// What every configuration of one key has in common: one TLS server context holding the
// protocol settings and the key (and a copy of it for each worker with a library context of its
// own), and the resumption states of all those configurations. Making a context costs more than
// minting a leaf, so it is made once and shared.
class ServerTls;

// The TLS server configuration of one authority: the shared context, the leaf that connections
// made with it present, and the scope within which their sessions resume. Immutable once built;
// shared by the cache and every connection that uses it.
class ServerConfig {
 public:
  // Keeps at most this many resumption states; the oldest goes first.
  static constexpr std::size_t max_sessions = 256;

  ServerConfig(std::shared_ptr<ServerTls> tls, std::shared_ptr<X509> leaf);
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  // Connections are made from this context, then given to prepare() before their handshake.
  boost::asio::ssl::context& context() const;
  // Makes the connection present this configuration's leaf and resume only its sessions.
  // Throws std::bad_alloc when the TLS stack runs out of memory.
  void prepare(SSL* ssl) const;
  X509* leaf() const { return leaf_.get(); }

 private:
  std::shared_ptr<ServerTls> tls_;
  std::shared_ptr<X509> leaf_;
  std::array<unsigned char, sizeof(std::uint64_t)> scope_{};
};
using SharedServerConfig = std::shared_ptr<ServerConfig>;

// Keyed by CONNECT authority, compared without regard to ASCII letter case. Entries expire a
// fixed time after their insertion; when full, the oldest insertion goes first (it would be the
// next to expire anyway). Safe to use from any thread.
class ServerConfigCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::chrono::seconds default_time_to_live{15'768'000};

  explicit ServerConfigCache(std::size_t max_entries,
                             std::chrono::seconds time_to_live = default_time_to_live,
                             Now now = &Clock::now);

  // The live entry for the authority, or null.
  SharedServerConfig get(std::string_view authority);
  // Replaces any entry with an equal key.
  void insert(std::string_view authority, SharedServerConfig config);
  // Entries held, expired ones not yet dropped included.
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(std::string_view key) const;
  };
  struct KeyEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct Entry {
    std::string key;
    SharedServerConfig config;
    Clock::time_point inserted;
  };
  using Order = std::list<Entry>;

  void drop_expired(Clock::time_point now);

  const std::size_t max_entries_;
  const std::chrono::seconds time_to_live_;
  const Now now_;
  mutable std::mutex mutex_;
  Order order_;  // oldest insertion first
  std::unordered_map<std::string_view, Order::iterator, KeyHash, KeyEqual> index_;
};

class CertAuthority {
 public:
  static constexpr std::size_t default_cache_entries = 1000;

  // `ca_key_der`: PKCS#8 DER of an EC P-256 private key; `ca_cert_der`: DER of the CA certificate
  // for that key, signed with ECDSA-SHA256. Throws ProxyError (Tls) when the material is not so.
  CertAuthority(std::string ca_key_der, std::string ca_cert_der,
                std::size_t cache_entries = default_cache_entries,
                ServerConfigCache::Now now = &ServerConfigCache::Clock::now);

  // The TLS server configuration for a CONNECT authority: from the cache, or minted and cached.
  // Two simultaneous misses each mint their own; the later insert stays. Never fails for a
  // client's input; broken CA material stops the process.
  SharedServerConfig gen_server_config(std::string_view authority);

  ServerConfigCache& cache() { return cache_; }

 private:
  ServerConfigCache cache_;
  // Parsed once: OpenSSL 3 takes far longer to decode a key than to sign with it. Only read
  // after construction, which OpenSSL allows from many threads at once.
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  // The public half that leaves carry, held so that setting it on a leaf is cheap.
  std::shared_ptr<EVP_PKEY> public_key_;
  std::shared_ptr<ServerTls> tls_;
};

}  // namespace kestrine
