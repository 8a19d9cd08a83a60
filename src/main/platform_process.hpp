#pragma once
// Runs a program to its end and collects what it writes, without a shell in between.
#include <optional>
#include <string>
#include <vector>

namespace orvalis {

struct ProcessOutput {
  bool started = false;  // false: the program could not be started; `error` says why
  int exit_status = -1;  // the exit code, or -1 when a signal ended it
  std::string out;       // standard output (with standard error when asked to merge it)
  std::string error;
};

// argv[0] is looked up in PATH. Standard input is /dev/null; standard error is dropped
// unless merge_stderr.
ProcessOutput run_capturing(const std::vector<std::string>& argv, bool merge_stderr = false);

// The first executable file of that name in PATH.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace orvalis
