/*
 * Prints the build's version and revision if -version or --version appears anywhere among the
 * arguments; otherwise it complains on standard error and returns 2.
 */
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "build_info.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      fmt::print("Corvane {} ({})\n", corvane::build::version, corvane::build::revision);
      return 0;
    }
  }
  std::fprintf(stderr, "corvane: the program itself is not built yet; only -version works\n");
  return 2;
}
