#pragma once
// The loopback control service of a stand-in program (seeding and reading its
// state from page tests).

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace corvane::testing {

// Prints `hello` with the service's address as "control" as one JSON line,
// serves `control` on a loopback port until standard input closes, then stops.
inline void serve_until_stdin_closes(httplib::Server& control, nlohmann::json hello) {
  const int port = control.bind_to_any_port("127.0.0.1");
  std::thread serving([&control] { control.listen_after_bind(); });
  hello["control"] = "http://127.0.0.1:" + std::to_string(port);
  std::printf("%s\n", hello.dump().c_str());
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  control.stop();
  serving.join();
}

}  // namespace corvane::testing
