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
#include "core/app_handle.hpp"
#include "dispatch.hpp"
#include "process_setup.hpp"
#include "proxy/control.hpp"
#include "proxy/start_proxy.hpp"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Hits come here inside the capture lock: the payload is written as it is, not copied, and the
// stream's lock keeps the line whole against other threads' lines.
void print_event(std::string_view name, std::string_view payload_json) {
  // The event names are plain words: quoted as they are, with no JSON value built per hit.
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  flockfile(stdout);
  fwrite_unlocked("{\"event\":", 1, 9, stdout);
  if (plain) {
    fputc_unlocked('"', stdout);
    fwrite_unlocked(name.data(), 1, name.size(), stdout);
    fputc_unlocked('"', stdout);
  } else {
    const std::string quoted = nlohmann::json(name).dump();
    fwrite_unlocked(quoted.data(), 1, quoted.size(), stdout);
  }
  fwrite_unlocked(",\"payload\":", 1, 11, stdout);
  fwrite_unlocked(payload_json.data(), 1, payload_json.size(), stdout);
  fwrite_unlocked("}\n", 1, 2, stdout);
  funlockfile(stdout);
}

// Sends the safe-mode control request as the user interface does: a GET to 127.0.0.1 at the
// reported port with this run's key. It goes from curl, another process: the proxy obeys no
// control request that comes from a socket of its own process.
void send_safe_mode(std::uint16_t port, const std::string& mode) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/dta/" +
                          orvalis::proxy::safe_mode_token() + "/safe-mode/" + mode;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The key header comes on standard input, so it shows in no process list.
  std::vector<std::string> args{"curl", "-sSf", "--noproxy", "*", "--max-time",
                                "10",   "-H",   "@-",        url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned == 0) {
    const std::string header = std::string(orvalis::proxy::kControlKeyHeader) + ": " +
                               orvalis::proxy::control_key() + "\n";
    (void)!::write(in[1], header.data(), header.size());
  }
  ::close(in[1]);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "safe-mode request: curl could not reach port %u\n", port);
    return;
  }
  print_event("safe-mode-reply", reply.empty() ? "null" : reply);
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
  std::fprintf(stderr,
               "headless-proxy: %s\nusage: headless-proxy [--config-dir DIR] "
               "[--extra-root PEM-FILE]... [--safe-mode on|off]\n",
               why);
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
      options.extra_root_pems.emplace_back(std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>());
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
  webshell::PagePromise resolver([&replied](bool ok, std::string text) {
    replied.set_value({ok, std::move(text)});
  });
  // No windows: start_proxy never looks at them.
  orvalis::dispatch_command(
      {"start_proxy", "null", webshell::WindowHandle("main", nullptr), resolver});
  Reply reply = replied.get_future().get();
  std::fflush(stdout);
  if (!reply.ok) {
    std::fprintf(stderr, "start_proxy rejected: %s\n", reply.text.c_str());
    return 1;
  }
  // As the program quits: tunnels that outlived the run end with the runtime.
  return 0;
}
