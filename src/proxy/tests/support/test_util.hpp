#pragma once
// Small helpers shared by the capture tests: scratch folders and running real client programs.
#include <filesystem>
#include <string>

// Memory figures mean nothing in the sanitizer build (shadow memory, freed blocks held in
// quarantine): tests that measure them skip themselves there.
#ifdef ORVALIS_SANITIZED
#define SKIP_MEMORY_FIGURES_UNDER_SANITIZERS() \
  GTEST_SKIP() << "memory figures are not the program's under the sanitizers"
#else
#define SKIP_MEMORY_FIGURES_UNDER_SANITIZERS() (void)0
#endif

namespace orvalis::test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CommandOutput {
  int exit_code = -1;
  std::string out;  // standard output only
};
// Runs `command` through /bin/sh.
CommandOutput run_command(const std::string& command);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace orvalis::test
