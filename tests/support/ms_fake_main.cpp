// The Microsoft stand-in as a program of its own, for page tests: prints one
// JSON line with its addresses and runs until its standard input closes.

#include <unistd.h>

#include <cstdio>

#include "support/ms_fake.h"

int main() {
  corvane::testing::MsFake fake;
  std::printf("{\"authority\":\"%s\",\"graph\":\"%s\",\"ca\":\"%s\"}\n", fake.authority().c_str(),
              fake.graph_url().c_str(), fake.ca_file().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
