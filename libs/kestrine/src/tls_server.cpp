#include "tls_server.hpp"

#include "failure.hpp"
#include "tls_library.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrine {

using namespace detail;

namespace {

constexpr std::string_view alpn_http11 = "http/1.1";

int select_http11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                  unsigned int inlen, void*) {
  // The client's list is a sequence of length-prefixed names.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == alpn_http11) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // OpenSSL answers this with the no_application_protocol alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

namespace detail {

// The resumption states of every configuration made from one context, each kept under the
// scope (session id context) of its configuration and bounded per scope, so that a busy host
// cannot push out another host's sessions. OpenSSL calls it from any worker thread.
class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore() {
    for (auto& [id, entry] : ids_) SSL_SESSION_free(entry.session);
  }

  // Takes over the caller's reference. A session without a configuration's scope is dropped.
  void add(SSL_SESSION* session) {
    unsigned int scope_len = 0;
    const unsigned char* scope = SSL_SESSION_get0_id_context(session, &scope_len);
    if (scope_len != sizeof(std::uint64_t)) {
      SSL_SESSION_free(session);
      return;
    }
    const std::string id = id_of(session);
    SSL_SESSION* replaced = nullptr;
    SSL_SESSION* evicted = nullptr;
    {
      std::lock_guard lock(mutex_);
      replaced = erase_locked(id);
      auto& order = scopes_[scope_key(scope)];
      order.push_back(id);
      ids_.emplace(id, Entry{session, scope_key(scope), std::prev(order.end())});
      if (order.size() > ServerConfig::max_sessions) {
        const std::string oldest = order.front();
        evicted = erase_locked(oldest);
      }
    }
    if (replaced) SSL_SESSION_free(replaced);
    if (evicted) SSL_SESSION_free(evicted);
  }

  // A new reference to the session with that id, or null. OpenSSL itself checks that its scope
  // is the connection's.
  SSL_SESSION* find(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = ids_.find(std::string(id));
    if (it == ids_.end()) return nullptr;
    SSL_SESSION_up_ref(it->second.session);
    return it->second.session;
  }

  // Only that very session: an older one with the same id is not this one.
  void remove(SSL_SESSION* session) {
    const std::string id = id_of(session);
    SSL_SESSION* removed = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = ids_.find(id);
      if (it != ids_.end() && it->second.session == session) removed = erase_locked(id);
    }
    if (removed) SSL_SESSION_free(removed);
  }

  // A configuration's sessions go with it.
  void drop_scope(const unsigned char* scope) {
    std::vector<SSL_SESSION*> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = scopes_.find(scope_key(scope));
      if (it == scopes_.end()) return;
      const std::list<std::string> ids = std::move(it->second);
      scopes_.erase(it);
      for (const auto& id : ids) {
        auto e = ids_.find(id);
        dropped.push_back(e->second.session);
        ids_.erase(e);
      }
    }
    for (SSL_SESSION* s : dropped) SSL_SESSION_free(s);
  }

 private:
  struct Entry {
    SSL_SESSION* session;
    std::uint64_t scope;
    std::list<std::string>::iterator in_scope;
  };

  static std::string id_of(SSL_SESSION* session) {
    unsigned int len = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &len);
    return std::string(reinterpret_cast<const char*>(id), len);
  }
  static std::uint64_t scope_key(const unsigned char* scope) {
    std::uint64_t key = 0;
    std::memcpy(&key, scope, sizeof key);
    return key;
  }

  // Unlinks the entry and hands back its reference for freeing outside the lock.
  SSL_SESSION* erase_locked(const std::string& id) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return nullptr;
    SSL_SESSION* session = it->second.session;
    auto order = scopes_.find(it->second.scope);
    order->second.erase(it->second.in_scope);
    if (order->second.empty()) scopes_.erase(order);
    ids_.erase(it);
    return session;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> ids_;
  std::unordered_map<std::uint64_t, std::list<std::string>> scopes_;  // oldest first
};

}  // namespace detail

// The store is declared first so that the contexts, whose callbacks use it, go first.
class ServerTls {
 public:
  detail::SessionStore sessions;
  // In the default library context, for threads without one of their own.
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};

  // The same settings in the calling thread's own library context, made on its first use
  // there; the default one where the thread has none or the context cannot be made.
  boost::asio::ssl::context& for_this_thread();

 private:
  std::mutex making_;
  std::array<std::unique_ptr<boost::asio::ssl::context>, detail::max_own_libraries> made_;
  // Set once made_'s entry is complete; read without the lock.
  std::array<std::atomic<boost::asio::ssl::context*>, detail::max_own_libraries> own_{};
};

namespace {

int store_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

detail::SessionStore& store_of(SSL_CTX* ctx) {
  return *static_cast<detail::SessionStore*>(SSL_CTX_get_ex_data(ctx, store_index()));
}

int store_new_session(SSL* ssl, SSL_SESSION* session) {
  store_of(SSL_get_SSL_CTX(ssl)).add(session);
  return 1;
}

SSL_SESSION* store_get_session(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;  // the store has already taken the reference
  return store_of(SSL_get_SSL_CTX(ssl))
      .find(std::string_view(reinterpret_cast<const char*>(id), static_cast<std::size_t>(len)));
}

void store_remove_session(SSL_CTX* ctx, SSL_SESSION* session) { store_of(ctx).remove(session); }

// Every context of one ServerTls is set up alike and resumes from the same store.
bool configure_server_context(SSL_CTX* ctx, EVP_PKEY* key, detail::SessionStore* sessions) {
  const bool ok =
      store_index() >= 0 && SSL_CTX_set_ex_data(ctx, store_index(), sessions) &&
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) &&
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) &&
      SSL_CTX_set_ciphersuites(ctx,
                               "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:"
                               "TLS_CHACHA20_POLY1305_SHA256") &&
      SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") &&
      SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") && SSL_CTX_use_PrivateKey(ctx, key);
  if (!ok) return false;

  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The chain is the leaf alone: the client has the CA installed.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  // Sessions by id only, no stateless tickets, kept per configuration in the store.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, store_new_session);
  SSL_CTX_sess_set_get_cb(ctx, store_get_session);
  SSL_CTX_sess_set_remove_cb(ctx, store_remove_session);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_alpn_select_cb(ctx, select_http11, nullptr);
  return true;
}

}  // namespace

boost::asio::ssl::context& ServerTls::for_this_thread() {
  const detail::OwnLibrary* library = detail::own_library();
  if (!library) return context;
  std::atomic<boost::asio::ssl::context*>& slot = own_[library->index];
  if (auto* own = slot.load(std::memory_order_acquire)) return *own;
  std::lock_guard lock(making_);
  if (auto* own = slot.load(std::memory_order_relaxed)) return *own;
  SSL_CTX* ctx = SSL_CTX_new_ex(library->context, nullptr, TLS_server_method());
  if (!ctx ||
      !configure_server_context(ctx, SSL_CTX_get0_privatekey(context.native_handle()), &sessions)) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return context;
  }
  auto& made = made_[library->index];
  try {
    made = std::make_unique<boost::asio::ssl::context>(ctx);
  } catch (const std::bad_alloc&) {
    SSL_CTX_free(ctx);
    return context;
  }
  slot.store(made.get(), std::memory_order_release);
  return *made;
}

std::shared_ptr<ServerTls> detail::make_server_tls(EVP_PKEY* key) {
  auto tls = std::make_shared<ServerTls>();
  if (!configure_server_context(tls->context.native_handle(), key, &tls->sessions))
    fatal("Failed to build ServerConfig");
  return tls;
}

ServerConfig::ServerConfig(std::shared_ptr<ServerTls> tls, std::shared_ptr<X509> leaf)
    : tls_(std::move(tls)), leaf_(std::move(leaf)) {
  // Unique for the life of the process, so a session never resumes under a later
  // configuration for the same authority either.
  static std::atomic<std::uint64_t> next_scope{1};
  const std::uint64_t scope = next_scope.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(scope_.data(), &scope, scope_.size());
}

ServerConfig::~ServerConfig() { tls_->sessions.drop_scope(scope_.data()); }

boost::asio::ssl::context& ServerConfig::context() const { return tls_->for_this_thread(); }

void ServerConfig::prepare(SSL* ssl) const {
  // Certificate and key in one call: set apart, OpenSSL would copy the key's parameters into
  // the leaf's public key, a costly change to an object that other connections read.
  EVP_PKEY* key = SSL_CTX_get0_privatekey(tls_->context.native_handle());
  if (SSL_use_cert_and_key(ssl, leaf_.get(), key, nullptr, 1) != 1 ||
      SSL_set_session_id_context(ssl, scope_.data(), static_cast<unsigned int>(scope_.size())) !=
          1) {
    // The leaf fits the key (minted for it, or checked when built): memory ran out.
    ERR_clear_error();
    throw std::bad_alloc();
  }
}

SharedServerConfig detail::build_server_config(std::shared_ptr<ServerTls> tls,
                                               std::shared_ptr<X509> leaf) {
  return std::make_shared<ServerConfig>(std::move(tls), std::move(leaf));
}

SharedServerConfig detail::build_server_config(X509* leaf, EVP_PKEY* ca_key) {
  auto tls = make_server_tls(ca_key);
  if (X509_check_private_key(leaf, SSL_CTX_get0_privatekey(tls->context.native_handle())) != 1)
    fatal("Failed to build ServerConfig");
  X509_up_ref(leaf);
  return build_server_config(std::move(tls), std::shared_ptr<X509>(leaf, X509_free));
}

}  // namespace kestrine
