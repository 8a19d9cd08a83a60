// Runs the proxy start-up exactly as the start_proxy command does, without a desktop shell:
// each event the proxy emits is printed as one JSON line on standard output.
//
//   headless-proxy [--config-dir DIR] [--extra-root PEM-FILE]... [--safe-mode on|off]
//
// --config-dir: where the CA lives (default: the user's configuration folder).
// --extra-root: a trust anchor for the upstream client besides the built-in ones.
// --safe-mode:  after "started", send the control request to the reported port, as the user
//               interface does; its reply is printed as the event "safe-mode-reply".
// The first SIGINT stops the proxy, the second ends the program with status 0.
#include "core/allocator.hpp"
#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "proxy/hit_record.hpp"
#include "proxy/start_proxy.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

namespace asio = boost::asio;

// Hits come here inside the capture lock: the payload is written as it is, not copied, and the
// stream's lock keeps the line whole against other threads' lines.
void print_event(std::string_view name, std::string_view payload_json) {
  const std::string head = "{\"event\":" + nlohmann::json(name).dump() + ",\"payload\":";
  flockfile(stdout);
  fwrite_unlocked(head.data(), 1, head.size(), stdout);
  fwrite_unlocked(payload_json.data(), 1, payload_json.size(), stdout);
  fwrite_unlocked("}\n", 1, 2, stdout);
  funlockfile(stdout);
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
    // Only "started" asks for the request: an event without the word (nearly every hit) is
    // not parsed for it.
    if (!safe_mode_.empty() && event == "proxy-event" &&
        payload_json.find("started") != std::string::npos)
      maybe_send_safe_mode(payload_json);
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
  orvalis::start_without_thread_caches(argv);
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
  std::signal(SIGPIPE, SIG_IGN);

  orvalis::APP_HANDLE.set(std::make_shared<PrintingAppHandle>(safe_mode));
  auto& runtime = orvalis::Runtime::shared();
  auto done = asio::co_spawn(runtime.executor(), orvalis::proxy::run_proxy(std::move(options)),
                             asio::use_future);
  orvalis::CommandResult result = done.get();
  std::fflush(stdout);
  if (!result.ok) {
    std::fprintf(stderr, "start_proxy rejected: %s\n", result.error.c_str());
    std::_Exit(1);
  }
  // Tunnels may outlive the run; the process ends with them.
  std::_Exit(0);
}
