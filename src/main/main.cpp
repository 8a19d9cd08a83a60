// The process entry.
#include "application.hpp"

int main() {
  orvalis::prepare_process();
  orvalis::run_application();
  return 0;
}
