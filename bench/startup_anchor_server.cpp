// The anchor of the start-up benchmark: the least a loopback HTTP program
// does before it can be used. A cpp-httplib server on a free loopback port
// prints its URL on one line and serves until SIGINT or SIGTERM.

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // Its end is not measured; stop() need not wake the blocked accept.
  std::_Exit(0);
}
