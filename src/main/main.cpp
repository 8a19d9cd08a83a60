// The process entry.
#include "application.hpp"
#include "process_setup.hpp"

int main() {
  orvalis::prepare_process();
  orvalis::run_application();
  return 0;
}
