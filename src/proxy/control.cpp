/*
 * Recognises safe-mode control requests, tests whether a request may be obeyed, and builds the
 * answers. control_path matches a path under a token assembled from settings. The handler then
 * requires all four of from_loopback, names_this_proxy, is_control_key and a false
 * opened_by_this_process. opened_by_this_process finds the client's socket inode in the kernel's
 * TCP table and searches this process's descriptors for it. Answers carry CORS permission only for
 * the application's page origins.
 */
#include "proxy/control.hpp"

#include "proxy/json_writer.hpp"

#include <orvalis/settings.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <boost/algorithm/string/predicate.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace orvalis::proxy {

namespace asio = boost::asio;
using kestrine::Request;
using kestrine::Response;

std::string safe_mode_token() {
  std::string token;
  token.reserve(32);
  for (std::string_view piece : settings::safe_mode_token_pieces) token.append(piece);
  return token;
}

// For example, "/dta/<token>/safe-mode/on" gives 1 and "/safe-mode/off" gives 0. Anything else,
// including a trailing slash or a query string, gives -1.
int control_path(std::string_view uri) {
  constexpr std::string_view prefix = "/dta/";
  if (!uri.starts_with(prefix)) return -1;
  uri.remove_prefix(prefix.size());
  // Put together only for a path that may hold it, not for every request.
  const std::string token = safe_mode_token();
  if (!uri.starts_with(token)) return -1;
  uri.remove_prefix(token.size());
  if (uri == "/safe-mode/on") return 1;
  if (uri == "/safe-mode/off") return 0;
  return -1;
}

bool from_loopback(const kestrine::RequestContext& ctx) {
  auto addr = ctx.client_addr.address();
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d, so the address is unwrapped before
  // the loopback test.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

// The key is drawn once per process. The static's initialisation is thread-safe, and if RAND_bytes
// throws, the next call tries again. The 32 bytes become 64 lowercase hex characters.
const std::string& control_key() {
  static const std::string key = [] {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      throw std::runtime_error("no secure random bytes for the control key");
    std::string hex;
    for (unsigned char b : bytes) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    return hex;
  }();
  return key;
}

bool is_control_key(std::string_view candidate) {
  const std::string& key = control_key();
  // The lengths are checked first because CRYPTO_memcmp reads key.size() bytes from both sides;
  // its running time does not depend on where the bytes differ.
  return candidate.size() == key.size() &&
         CRYPTO_memcmp(candidate.data(), key.data(), key.size()) == 0;
}

bool names_this_proxy(std::string_view host, std::uint16_t listen_port) {
  // The port is taken after the last colon, so "[::1]:8080" splits into "[::1]" and "8080". A host
  // with no port, or a port with a sign or trailing characters, is rejected.
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon), port = host.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value != listen_port) return false;
  // IP literals must match exactly; "localhost" is compared without regard to ASCII case.
  return name == "127.0.0.1" || boost::algorithm::iequals(name, "localhost") || name == "[::1]";
}

namespace {

// An endpoint as the kernel writes it in /proc/net/tcp{,6}: the address's bytes read as native
// 32-bit words, each in %08X, then ":" and the port in %04X.
std::string proc_net_form(const asio::ip::tcp::endpoint& e) {
  std::string out;
  auto words = [&](const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4) {
      std::uint32_t w;
      std::memcpy(&w, bytes + i, 4);
      char buf[9];
      std::snprintf(buf, sizeof buf, "%08X", w);
      out += buf;
    }
  };
  if (e.address().is_v4()) {
    auto b = e.address().to_v4().to_bytes();
    words(b.data(), b.size());
  } else {
    auto b = e.address().to_v6().to_bytes();
    words(b.data(), b.size());
  }
  char port[6];
  std::snprintf(port, sizeof port, ":%04X", e.port());
  return out + port;
}

// The inode of the socket whose local end is `client` and whose peer is at `listen_port`;
// 0 when there is none, nothing when the table cannot be read.
std::optional<unsigned long> socket_inode(const char* table, const asio::ip::tcp::endpoint& client,
                                          std::uint16_t listen_port) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  const std::string local = proc_net_form(client);
  char peer_port[6];
  std::snprintf(peer_port, sizeof peer_port, ":%04X", listen_port);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    char sl[16], loc[64], rem[64], st[8], queues[40], timer[40], retr[16];
    unsigned uid = 0, timeout = 0;
    unsigned long inode = 0;
    // Reads sl, local, remote, state, queues, timer, retransmits, uid, timeout and inode; lines
    // that do not yield all ten fields are skipped.
    if (std::sscanf(line.c_str(), "%15s %63s %63s %7s %39s %39s %15s %u %u %lu", sl, loc, rem, st,
                    queues, timer, retr, &uid, &timeout, &inode) != 10)
      continue;
    // The local end must match exactly, but the remote end is matched by its port alone.
    if (local == loc && std::string_view(rem).ends_with(peer_port)) return inode;
  }
  return 0UL;
}

}  // namespace

bool opened_by_this_process(const asio::ip::tcp::endpoint& client, std::uint16_t listen_port) {
  auto inode = socket_inode(client.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6", client,
                            listen_port);
  // A table that cannot be read counts as "opened here", so the request is refused. An inode of 0
  // means no such socket was found.
  if (!inode) return true;
  if (*inode == 0) return false;
  const std::string name = "socket:[" + std::to_string(*inode) + "]";
  std::error_code ec;
  std::filesystem::directory_iterator fds("/proc/self/fd", ec);
  if (ec) return true;
  for (const auto& fd : fds) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd.path(), link_ec);
    // Socket descriptors link to "socket:[inode]", so a match means this process holds the
    // connection's client end.
    if (!link_ec && target.native() == name) return true;
  }
  return false;
}

bool is_page_origin(std::string_view origin, std::string_view dev_server) {
  if (origin == "orvalis://localhost") return true;
  // The development server's origin is its URL up to the path.
  const auto authority = dev_server.find("://");
  if (authority == std::string_view::npos) return false;
  const auto path = dev_server.find('/', authority + 3);
  const auto dev_origin = dev_server.substr(0, path);
  return dev_origin.size() > authority + 3 && origin == dev_origin;
}

bool is_page_origin(std::string_view origin) { return is_page_origin(origin, ORVALIS_DEV_SERVER); }

std::string serialize_command_response(const CommandResponse& response) {
  // ordered_json keeps the keys in the order cmd, status, message.
  nlohmann::ordered_json j;
  j["cmd"] = response.cmd;
  j["status"] = response.status;
  j["message"] = response.message;
  return dump_json(j);
}

namespace {

// The application's pages read the answer; other origins get no permission to.
void allow_page(Response& r, const Request& request) {
  auto origin = request.headers.get("origin");
  if (!origin || !is_page_origin(*origin)) return;
  // The origin is echoed back rather than a wildcard. Vary: Origin stops caches from reusing the
  // answer for another origin.
  r.headers.append("Access-Control-Allow-Origin", std::string(*origin));
  r.headers.append("Vary", "Origin");
}

// An answer to a control request, which the application's pages may read.
Response page_response(const Request& request, std::uint16_t status, std::string_view type,
                       std::string body) {
  Response r;
  r.status = status;
  r.version = kestrine::HttpVersion::Http11;
  if (!type.empty()) r.headers.append("Content-Type", std::string(type));
  allow_page(r, request);
  // An empty body leaves the response's default body in place.
  if (!body.empty()) r.body = kestrine::Body::from_string(std::move(body));
  return r;
}

}  // namespace

Response control_response(const Request& request) {
  return page_response(request, 200, "application/json",
                       serialize_command_response({"safe_mode", 200, "success"}));
}

Response refused_control_response(const Request& request) {
  return page_response(request, 403, "text/plain", "safe-mode control refused\n");
}

// A page's browser asks first whether it may send the key header; only the application's own
// pages are told yes.
Response preflight_response(const Request& request) {
  auto origin = request.headers.get("origin");
  auto method = request.headers.get("access-control-request-method");
  // A missing request-method header compares unequal to "GET", so the preflight is refused.
  if (!origin || !is_page_origin(*origin) || method != "GET")
    return refused_control_response(request);
  Response r = page_response(request, 204, {}, {});
  r.headers.append("Access-Control-Allow-Methods", "GET");
  r.headers.append("Access-Control-Allow-Headers", std::string(kControlKeyHeader));
  // Browsers may cache the preflight result for 600 seconds.
  r.headers.append("Access-Control-Max-Age", "600");
  return r;
}

}  // namespace orvalis::proxy

namespace orvalis {

boost::asio::awaitable<CommandResult> safe_mode_key() {
  // The key is returned JSON-encoded, that is, as a quoted string.
  co_return CommandResult::reply(nlohmann::json(proxy::control_key()).dump());
}

}  // namespace orvalis
