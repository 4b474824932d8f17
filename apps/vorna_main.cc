#include "vorna/cli.h"

int main(int argc, char** argv) { return vorna::cli::run(argc, argv); }
