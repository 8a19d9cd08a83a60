/*
 * Runs the websocket upstream script as a child process and turns its stdout into a queue of
 * lines. The constructor spawns python3 with pipes on the child's stdin and stdout; a reader
 * thread splits stdout into lines, pushes each onto events_ under m_ and wakes cv_. next_event and
 * wait_event take lines from that queue, and the constructor reads the first one as the port. The
 * destructor kills the child first, which ends the reader at end of file, then joins it.
 */
#include "support/ws_peers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace test {

WsUpstream::WsUpstream(std::optional<Origin::Tls> tls) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ORVALIS_TEST_DIR) + "/support/ws_upstream.py"};
  if (tls) argv.insert(argv.end(), {"--cert", tls->cert_file, "--key", tls->key_file});
  int out[2], in[2];
  // O_CLOEXEC keeps these ends out of other children; the dup2 copies onto fds 0 and 1 do not
  // carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends, so its read sees end of file once the child exits.
  close(out[1]);
  close(in[0]);
  stdin_ = in[1];
  stdout_ = out[0];
  if (rc != 0) throw std::runtime_error("cannot start the websocket upstream");
  reader_ = std::thread([this] {
    std::string line;
    char buf[4096];
    for (;;) {
      ssize_t n = read(stdout_, buf, sizeof buf);
      // End of file or an error ends the thread; bytes after the last newline never become an
      // event.
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line.push_back(buf[i]);
          continue;
        }
        std::lock_guard l(m_);
        events_.push_back(std::exchange(line, {}));
        cv_.notify_all();
      }
    }
  });
  auto first = next_event();
  if (!first) throw std::runtime_error("websocket upstream did not start");
  // stoi throws when the first line is not a number.
  port_ = static_cast<unsigned short>(std::stoi(*first));
}

WsUpstream::~WsUpstream() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Killing and reaping closes the child's stdout, which lets the reader's read return 0 and the
    // join below finish.
    waitpid(pid_, nullptr, 0);
  }
  close(stdin_);
  reader_.join();
  close(stdout_);
}

std::string WsUpstream::authority() const { return "127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> WsUpstream::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  if (!cv_.wait_for(l, timeout, [this] { return !events_.empty(); })) return std::nullopt;
  std::string e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<std::string> WsUpstream::wait_event(const std::string& prefix,
                                                  std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The remaining time is worked out again each round, so all the skipped events together stay
    // within one timeout.
    if (left.count() <= 0) return std::nullopt;
    auto e = next_event(left);
    if (!e) return std::nullopt;
    // A match at position 0 only; events that do not match are taken off the queue and lost.
    if (e->rfind(prefix, 0) == 0) return e;
  }
}

ProcessResult ws_client(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ORVALIS_TEST_DIR) + "/support/ws_client.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

}  // namespace test
