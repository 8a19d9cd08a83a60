#pragma once
// The proxy start-up: CA, port, upstream client and hooks, then the engine until SIGINT.
#include "core/command.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvalis::proxy {

struct ProxyStartOptions {
  // Where the installation's CA lives; empty: the user's configuration folder.
  std::filesystem::path config_dir;
  // PEM texts of trust anchors the upstream client accepts besides the built-in ones.
  std::vector<std::string> extra_root_pems;
  std::uint16_t first_port = 7777;
  std::uint16_t last_port = 7789;
};

// The DER of every PEM section with that label ("PRIVATE KEY", "CERTIFICATE"), in order; other
// sections are skipped. Nothing when the text cannot be read.
std::optional<std::vector<std::string>> pem_sections(std::string_view pem, std::string_view label);

// A listening socket on 0.0.0.0 at the first port of the range that can be bound.
std::optional<boost::asio::ip::tcp::acceptor> listen_on_first_free_port(
    const boost::asio::any_io_executor& ex, std::uint16_t first, std::uint16_t last);

// What the start_proxy command starts with: the defaults in the program; a harness without the
// desktop shell sets its own (CA folder, test roots) before it dispatches the command.
void set_start_options(ProxyStartOptions options);
ProxyStartOptions start_options();

// What the start_proxy command runs; replies null once the proxy has stopped and a second SIGINT
// has come. A CA in the configuration folder that cannot be used rejects the command with a text
// naming the folder and the fault; the files are left alone.
boost::asio::awaitable<CommandResult> run_proxy(ProxyStartOptions options);

}  // namespace orvalis::proxy

namespace orvalis {

// The start_proxy command: run_proxy with start_options().
boost::asio::awaitable<CommandResult> start_proxy();

}  // namespace orvalis
