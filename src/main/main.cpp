// The process entry.
#include "application.hpp"
#include "core/allocator.hpp"

int main(int, char** argv) {
  orvalis::start_without_thread_caches(argv);
  orvalis::prepare_process();
  orvalis::run_application();
  return 0;
}
