/*
 * Passes on the arguments after the program name; argc 0 gives none.
 */
#include <iostream>
#include <string>
#include <vector>

#include "vorna/pkg/vpkg.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vorna::pkg::main(args, std::cout, std::cerr);
}
