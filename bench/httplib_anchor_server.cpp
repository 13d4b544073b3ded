// The anchor of the API load tests (bench/api_wrk.sh): a plain cpp-httplib
// server that answers every GET and POST with the same bytes, read once from
// a file. Prints {"port": N} on one line and serves until SIGINT or SIGTERM.
//
//   httplib_anchor_server BODY_FILE

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BODY_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string body = buf.str();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httplib::Server server;
  // Configured as the API listener is: connections kept open, no Nagle
  // delay between header and body, and threads enough for every connection
  // wrk opens (the default pool of 8 would make the others wait).
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_keep_alive_max_count(1'000'000);
  server.set_tcp_nodelay(true);
  auto answer = [&body](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json; charset=utf-8");
  };
  server.Get(".*", answer);
  server.Post(".*", answer);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("{\"port\":%d}\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  serving.join();
  return 0;
}
