#include "tls_client.hpp"

#include "http1_codec.hpp"
#include "limits.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kestrine::detail {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

TlsClient::TlsClient(const TrustAnchors& anchors) : context_(ssl::context::tls_client) {
  SSL_CTX* ctx = context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& root : anchors.roots()) X509_STORE_add_cert(store, root.get());
  context_.set_verify_mode(ssl::verify_peer);
}

asio::awaitable<boost::system::result<std::unique_ptr<ByteStream>>> TlsClient::connect(
    tcp::socket socket, const std::string& host, std::chrono::steady_clock::duration timeout) {
  auto tls = std::make_unique<StreamAdapter<ssl::stream<tcp::socket>>>(std::move(socket), context_);
  SSL* s = tls->get().native_handle();
  error_code not_ip;
  asio::ip::make_address(host, not_ip);
  // Only a subjectAltName names the host, as on the phone: a leaf that names it in its common
  // name alone is refused, not laundered into one the phone would trust.
  SSL_set_hostflags(s, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (!not_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set1_host(s, host.c_str());
  }
  Deadline unanswered(tls->get_executor());
  if (timeout != std::chrono::steady_clock::duration::max()) unanswered.arm(*tls, timeout);
  auto [ec] = co_await tls->get().async_handshake(ssl::stream_base::client, use_nothrow);
  unanswered.disarm();
  if (unanswered.expired()) co_return asio::error::timed_out;
  if (ec) co_return ec;
  co_return std::move(tls);
}

}  // namespace kestrine::detail
