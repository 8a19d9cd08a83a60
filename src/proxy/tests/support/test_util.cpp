/*
 * Helpers for tests: a scratch folder that mkdtemp creates and that is removed recursively on
 * destruction, ignoring errors, plus whole-file reads and writes. There is also a shell runner
 * that reads a command's output to its end and turns the wait status into an exit code.
 */
#include "support/test_util.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvalis::test {

TempDir::TempDir() {
  std::string tmpl = "/tmp/orvalis-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CommandOutput run_command(const std::string& command) {
  CommandOutput result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  int status = ::pclose(pipe);
  // -1 stands for a child that did not exit normally, such as one killed by a signal.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace orvalis::test
