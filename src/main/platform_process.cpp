/*
 * Runs a program and captures its output, and finds programs on PATH. run_capturing spawns with
 * stdin from /dev/null and stdout, optionally stderr too, written into a pipe. It reads to end of
 * file, then reaps the child. ProcessOutput records whether the program started, its exit status
 * and any error text.
 */
#include "platform_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace orvalis {

ProcessOutput run_capturing(const std::vector<std::string>& argv, bool merge_stderr) {
  ProcessOutput result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  int fds[2];
  // O_CLOEXEC keeps other programs spawned meanwhile from inheriting the write end and holding the
  // pipe open; only the child's dup2 copy on descriptor 1 survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (merge_stderr)
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks up args[0] on PATH; rc is the error number itself, not errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or read() would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.error = std::strerror(rc);
    return result;
  }
  result.started = true;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A normal exit gives its code, for example 3 for exit(3); a child ended by a signal gives -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as empty, which gives nullopt.
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory; a system tool is never looked up there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      // Only a regular file that is executable qualifies. For example, PATH "/usr/bin::/bin" tries
      // /usr/bin/name, skips the empty entry, then tries /bin/name.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace orvalis
