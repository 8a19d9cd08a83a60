/*
 * Helpers that tests use to drive the system. run_ok runs a command and throws on failure,
 * wait_until polls a condition, and file_contains searches a whole file. TestNetns creates a named
 * network namespace through ip and deletes it when destroyed; it runs commands inside through ip,
 * or runs a function in a forked child that joined the namespace. ChildProcess spawns a background
 * program with its output sent to a file and stops it with signals.
 */
#include "support/netns.hpp"

#include "platform_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvalis::testing {

std::string run_ok(const std::vector<std::string>& argv) {
  // With stderr merged, the thrown message carries the command's diagnostics.
  ProcessOutput r = run_capturing(argv, /*merge_stderr=*/true);
  if (!r.started || r.exit_status != 0) {
    std::string cmd;
    // Each argument gets a trailing space, so a message reads like "ip netns add X failed: ...".
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error(cmd + "failed: " + (r.started ? r.out : r.error));
  }
  return r.out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before any sleep, so a zero timeout still tests it once. Each 20 ms
  // sleep is followed by another test, so the final test can land up to 20 ms after the deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool file_contains(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  // A missing file reads as empty, so it contains no non-empty text.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

std::optional<std::string> TestNetns::unavailable() {
  // The static local runs the probe once per process; later calls return the cached reason.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (!find_in_path("ip")) return "the ip tool (iproute2) is missing";
    try {
      // The probe namespace is created and deleted right away and only proves that ip netns add
      // works.
      TestNetns probe("probe");
    } catch (const std::exception& e) {
      return std::string("cannot make network namespaces: ") + e.what();
    }
    return std::nullopt;
  }();
  return reason;
}

// With pid 4242 and tag "a", the name is "orvt4242a". A failing ip throws from the constructor.
TestNetns::TestNetns(const std::string& tag) : name_("orvt" + std::to_string(getpid()) + tag) {
  run_ok({"ip", "netns", "add", name_});
}

// The result is ignored so the destructor never throws.
TestNetns::~TestNetns() { run_capturing({"ip", "netns", "delete", name_}); }

void TestNetns::ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  run_ok(args);
}

void TestNetns::exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  run_ok(argv);
}

std::string TestNetns::run_inside(const std::function<std::string()>& fn) const {
  int fds[2];
  // O_CLOEXEC keeps the pipe out of any program the child might exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    // Sends the step name and errno text to the parent as output, then exits 1.
    auto fail = [&](const char* what) {
      std::string msg = std::string(what) + ": " + std::strerror(errno);
      [[maybe_unused]] auto n = write(fds[1], msg.data(), msg.size());
      _exit(1);
    };
    // As `ip netns exec` does: the network namespace, and a /sys that shows its links.
    int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) fail("setns");
    // The child gets a private mount namespace, and rslave keeps the unmount and remount of /sys
    // from reaching the host's mounts.
    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) fail("mount --make-rslave /");
    umount2("/sys", MNT_DETACH);
    // A fresh sysfs mounted after setns lists this namespace's links.
    if (mount(name_.c_str(), "/sys", "sysfs", 0, nullptr) != 0) fail("mount sysfs");
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      // An exception's text travels back as the output, and exit status 1 makes the parent throw
      // with it.
      out = e.what();
      [[maybe_unused]] auto n = write(fds[1], out.data(), out.size());
      _exit(1);
    }
    const char* p = out.data();
    std::size_t left = out.size();
    // Loops because write may accept only part of the buffer.
    while (left > 0) {
      ssize_t n = write(fds[1], p, left);
      if (n <= 0) _exit(1);
      p += n, left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until EOF, which comes when the child exits and its write end closes; EINTR retries and
  // any other error stops reading.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Killed by a signal or a non-zero exit, the child's output becomes the exception message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("in " + name_ + ": " + out);
  return out;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file)
    : output_file_(output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, stdout truncates or creates the file, and stderr is duplicated onto the
  // same file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp searches PATH and passes this process's environment, including
  // DBUS_SYSTEM_BUS_ADDRESS.
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // pid_ stays -1 on failure.
    pid_ = -1;
    throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  }
}

void ChildProcess::stop() {
  // A failed spawn or a repeated stop returns here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits up to 5 s for SIGTERM to work, then sends SIGKILL and waits without a limit so the child
  // is always reaped.
  bool gone =
      wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!gone) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace orvalis::testing
