#pragma once
// The upstream HTTP client: HTTP/1.1 to every server, plain TCP for http, TLS for https, with a
// keep-alive pool shared by every copy of the handle.
#include <kestrine/destination.hpp>
#include <kestrine/hooks.hpp>
#include <kestrine/message.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

typedef struct x509_st X509;

namespace kestrine {

namespace detail {
class TlsClient;
}

// Maps a host name to the addresses to try, in order. Failures are thrown as system_error.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve(
      std::string host, std::uint16_t port) = 0;
};

// The operating system's resolver (getaddrinfo on Asio's resolver thread, never on a worker).
std::shared_ptr<Resolver> system_resolver();

// Fixed names to addresses; any other name fails to resolve. For tests and for setups that
// must never reach the system's resolver. IP literals need no entry.
class StaticResolver final : public Resolver {
 public:
  void add(std::string host, boost::asio::ip::address address);
  boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve(
      std::string host, std::uint16_t port) override;

 private:
  std::multimap<std::string, boost::asio::ip::address> entries_;
};

// A set of X.509 root certificates: the only certificates TLS connections are checked against.
class TrustAnchors {
 public:
  TrustAnchors() = default;
  // Adds every certificate of a PEM text; returns how many. Throws std::runtime_error when a
  // certificate section cannot be read.
  std::size_t add_pem(std::string_view pem);
  void add_der(std::span<const unsigned char> der);
  std::size_t size() const { return roots_.size(); }
  const std::vector<std::shared_ptr<X509>>& roots() const { return roots_; }

 private:
  std::vector<std::shared_ptr<X509>> roots_;
};

struct HttpClientOptions {
  TrustAnchors trust_anchors;
  std::shared_ptr<Resolver> resolver;  // null: the system resolver
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // Idle connections kept for reuse, per origin and in all; beyond them a connection is closed
  // once its exchange ends.
  std::size_t max_idle_per_origin = 32;
  std::size_t max_idle_total = 256;
  // When a name has addresses of both families and the first family has not connected by then,
  // the other family is tried beside it.
  std::chrono::steady_clock::duration fallback_delay = std::chrono::milliseconds(300);
  // From the request's end until the response head: long enough for long polling. Past it the
  // exchange fails with timed_out, which the default error hook answers with 504.
  std::chrono::steady_clock::duration response_head_timeout = std::chrono::minutes(5);
  // A response body that brings nothing new for this long fails.
  std::chrono::steady_clock::duration body_stall_timeout = std::chrono::minutes(2);
};

using ClientResult = std::variant<Response, UpstreamError>;

class HttpClient {
 public:
  // `ex` runs the pool's idle-connection timer.
  static std::shared_ptr<HttpClient> create(boost::asio::any_io_executor ex,
                                            HttpClientOptions options);
  virtual ~HttpClient() = default;

  // Sends `request` (absolute URI, http or https) and waits for the response head; the body
  // streams from the connection, which goes back to the pool once the body has been read.
  // A destination that `policy` refuses fails with the code of permission_denied.
  virtual boost::asio::awaitable<ClientResult> request(Request request,
                                                       DestinationPolicy policy = {}) = 0;

  // Idle pooled connections, all origins together.
  virtual std::size_t idle_connections() const = 0;

  // What the client was built with; the websocket relay's upstream connections use them too.
  virtual std::shared_ptr<Resolver> resolver() const = 0;
  virtual const TrustAnchors& trust_anchors() const = 0;
  virtual std::shared_ptr<detail::TlsClient> tls_client() const = 0;
  virtual std::chrono::steady_clock::duration response_head_timeout() const = 0;
};

}  // namespace kestrine
