#pragma once
// Real websocket peers for the relay's tests: Debian's python3-websockets as upstream server
// (support/ws_upstream.py) and as client (support/ws_client.py).
#include "support/harness.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

// The upstream server on 127.0.0.1, with the event lines it prints.
class WsUpstream {
 public:
  explicit WsUpstream(std::optional<Origin::Tls> tls = std::nullopt);
  ~WsUpstream();
  WsUpstream(const WsUpstream&) = delete;
  WsUpstream& operator=(const WsUpstream&) = delete;

  unsigned short port() const { return port_; }
  // "127.0.0.1:port".
  std::string authority() const;
  // The next event line; empty after `timeout`.
  std::optional<std::string> next_event(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Skips events until one starts with `prefix`; returns it (empty after `timeout`).
  std::optional<std::string> wait_event(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  int pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  unsigned short port_ = 0;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> events_;
};

// Runs support/ws_client.py with `args` and waits for it.
ProcessResult ws_client(const std::vector<std::string>& args);

}  // namespace test
