#pragma once
// What the device-service tests need of the system: network namespaces of their own, code run
// inside them, and background programs that the test ends and reaps itself.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvalis::testing {

// Runs a program and returns its output; throws with that output when it fails.
std::string run_ok(const std::vector<std::string>& argv);

// Polls `done` until it holds; false once `timeout` has passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
bool file_contains(const std::string& path, const std::string& text);

class TestNetns {
 public:
  // Why this machine cannot give a test a namespace, or nullopt when it can.
  static std::optional<std::string> unavailable();

  explicit TestNetns(const std::string& tag);  // named after the process and `tag`
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;

  const std::string& name() const { return name_; }
  // `ip -n NAME args...`
  void ip(std::vector<std::string> args) const;
  // A command run inside the namespace (`ip netns exec`).
  void exec(std::vector<std::string> argv) const;
  // Runs `fn` in a child process that entered the namespace, with the namespace's own /sys,
  // and returns what it returned; throws when the child failed.
  std::string run_inside(const std::function<std::string()>& fn) const;

 private:
  std::string name_;
};

// A background program whose output goes to a file; stopped (SIGTERM, then SIGKILL) and
// reaped by its owner.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_file);
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  void stop();
  const std::string& output_file() const { return output_file_; }

 private:
  pid_t pid_ = -1;
  std::string output_file_;
};

}  // namespace orvalis::testing
