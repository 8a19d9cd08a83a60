#include "core/allocator.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvalis {

namespace {
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kSetting = "glibc.malloc.tcache_count";
// Guards against a restart loop should the C library ignore the setting.
constexpr const char* kMarker = "ORVALIS_ALLOCATOR_SET";
}  // namespace

std::optional<std::string> tunables_without_thread_caches(const char* current) {
  std::string tunables = current ? current : "";
  if (tunables.find(kSetting) != std::string::npos) return std::nullopt;
  if (!tunables.empty()) tunables += ':';
  tunables += kSetting;
  tunables += "=0";
  return tunables;
}

void start_without_thread_caches(char** argv) {
  if (std::getenv(kMarker) != nullptr) {
    ::unsetenv(kMarker);  // restarted already; our children start their own way
    return;
  }
  if (argv == nullptr || argv[0] == nullptr) return;
  auto tunables = tunables_without_thread_caches(std::getenv(kTunables));
  if (!tunables) return;
  if (::setenv(kTunables, tunables->c_str(), 1) != 0 || ::setenv(kMarker, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // The restart failed: run as we are.
}

}  // namespace orvalis
