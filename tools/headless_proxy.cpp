// Runs the start_proxy command as the program does when its interface invokes it (the same
// dispatcher, the same command), with the window side replaced: each event the proxy emits is
// printed as one JSON line on standard output, and the command's reply ends the program the way
// the program ends when its last window closes.
//
//   headless-proxy [--config-dir DIR] [--extra-root PEM-FILE]... [--safe-mode on|off]
//
// --config-dir: where the CA lives (default: the user's configuration folder).
// --extra-root: a trust anchor for the upstream client besides the built-in ones.
// --safe-mode:  after "started", send the control request to the reported port, as the user
//               interface does; its reply is printed as the event "safe-mode-reply".
// The first SIGINT stops the proxy, the second ends the program with status 0. A rejected command
// prints "start_proxy rejected: <message>" on standard error and ends with status 1.
#include "application.hpp"
#include "core/app_handle.hpp"
#include "dispatch.hpp"
#include "proxy/hit_record.hpp"
#include "proxy/start_proxy.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace {

namespace asio = boost::asio;

void print_event(std::string_view name, std::string_view payload_json) {
  std::string line = "{\"event\":" + nlohmann::json(name).dump() + ",\"payload\":";
  line.append(payload_json).append("}\n");
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Sends the safe-mode control request as the user interface does: a GET to 127.0.0.1 at the
// reported port (listening by the time it is reported).
void send_safe_mode(std::uint16_t port, const std::string& mode) {
  const std::string target = "/dta/" + orvalis::proxy::safe_mode_token() + "/safe-mode/" + mode;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code connect_ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, connect_ec);
  if (connect_ec) {
    std::fprintf(stderr, "safe-mode request: cannot connect to port %u\n", port);
    return;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  auto body = reply.find("\r\n\r\n");
  print_event("safe-mode-reply", body == std::string::npos ? "null" : reply.substr(body + 4));
}

class PrintingAppHandle final : public orvalis::AppHandle {
 public:
  explicit PrintingAppHandle(std::string safe_mode) : safe_mode_(std::move(safe_mode)) {}

  bool emit(std::string_view event, std::string payload_json) override {
    print_event(event, payload_json);
    if (!safe_mode_.empty() && event == "proxy-event") maybe_send_safe_mode(payload_json);
    return true;
  }
  ListenerId listen(std::string, std::function<void(std::string)>) override { return 0; }
  void unlisten(ListenerId) override {}

 private:
  void maybe_send_safe_mode(const std::string& payload_json) {
    auto event = nlohmann::json::parse(payload_json, nullptr, false);
    if (!event.is_object() || event.value("event_id", "") != "started") return;
    auto data = nlohmann::json::parse(event.value("data", ""), nullptr, false);
    if (!data.is_object() || !data.contains("port")) return;
    auto port = static_cast<std::uint16_t>(std::stoul(data["port"].get<std::string>()));
    std::thread(send_safe_mode, port, safe_mode_).detach();
  }

  std::string safe_mode_;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "headless-proxy: %s\nusage: headless-proxy [--config-dir DIR] "
               "[--extra-root PEM-FILE]... [--safe-mode on|off]\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  orvalis::proxy::ProxyStartOptions options;
  std::string safe_mode;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value");
    std::string value = argv[++i];
    if (arg == "--config-dir") {
      options.config_dir = value;
    } else if (arg == "--extra-root") {
      std::ifstream in(value, std::ios::binary);
      if (!in) usage("cannot read the --extra-root file");
      options.extra_root_pems.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (arg == "--safe-mode") {
      if (value != "on" && value != "off") usage("--safe-mode takes on or off");
      safe_mode = value;
    } else {
      usage("unknown option");
    }
  }
  orvalis::prepare_process();
  orvalis::proxy::set_start_options(std::move(options));
  orvalis::APP_HANDLE.set(std::make_shared<PrintingAppHandle>(safe_mode));

  struct Reply {
    bool ok;
    std::string text;
  };
  std::promise<Reply> replied;
  webshell::Resolver resolver([&replied](bool ok, std::string text) { replied.set_value({ok, std::move(text)}); });
  // No windows: start_proxy never looks at them.
  orvalis::dispatch_command({"start_proxy", "null", webshell::WindowHandle("main", nullptr), resolver});
  Reply reply = replied.get_future().get();
  std::fflush(stdout);
  if (!reply.ok) {
    std::fprintf(stderr, "start_proxy rejected: %s\n", reply.text.c_str());
    return 1;
  }
  // As the program quits: tunnels that outlived the run end with the runtime.
  return 0;
}
