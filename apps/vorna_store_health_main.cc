#include <iostream>
#include <string>
#include <vector>

#include "vorna/base/interrupt.h"
#include "vorna/storage/health.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A ^C or SIGTERM ends the measurement with its one line and status 130.
  vorna::install_interrupt_handlers();
  try {
    return vorna::storage::main(args, std::cout, std::cerr);
  } catch (const std::exception& error) {
    std::cerr << "[error] " << error.what() << std::endl;
    return 3;
  }
}
