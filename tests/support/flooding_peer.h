/*
 * Runs a one-connection TCP server on a background thread, to test how a client copes with endless
 * input. The constructor has the port listening before it starts the thread, so a client can
 * connect to address() at once. sent() may be read while the flood runs, and destruction waits for
 * the thread to end.
 */
#pragma once
// A hostile IMAP server on a free loopback port: it greets, reads one
// command line, then sends what `chunk` makes (the first call gets 0, then
// 1, 2, ...), optionally pausing between chunks, until the client hangs up
// or 2 GiB went.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace corvane::testing {

class FloodingPeer {
 public:
  FloodingPeer(std::function<std::string(size_t)> chunk, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : chunk_(std::move(chunk)), pause_(pause) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    // Port 0 in the bind let the kernel choose, so the real port is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { play(); });
  }
  ~FloodingPeer() {
    // Joined before the close because play() still uses listen_fd_; with no client this waits up
    // to 40 seconds.
    thread_.join();
    ::close(listen_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t sent() const { return sent_; }

 private:
  static constexpr size_t kCap = size_t{2} << 30;

  void play() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 40000) <= 0) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    std::string greeting = "* OK [CAPABILITY IMAP4rev1] hostile\r\n";
    ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
    std::string in;
    while (in.find("\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      char tmp[4096];
      ssize_t n = ::poll(&q, 1, 40000) > 0 ? ::recv(fd, tmp, sizeof tmp, 0) : 0;
      // A timeout or hang-up only ends the wait for a command; the flood is still tried.
      if (n <= 0) break;
      in.append(tmp, static_cast<size_t>(n));
    }
    // The cap is checked before each chunk, so the last may pass it; 1 MiB chunks sent whole make
    // 2048 calls.
    for (size_t i = 0; sent_ < kCap; ++i) {
      std::string c = chunk_(i);
      ssize_t n = ::send(fd, c.data(), c.size(), MSG_NOSIGNAL);
      // MSG_NOSIGNAL turns a client's hang-up into an error here instead of a SIGPIPE; an empty
      // chunk also ends the flood.
      if (n <= 0) break;
      sent_ += static_cast<size_t>(n);
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    ::close(fd);
  }

  std::function<std::string(size_t)> chunk_;
  std::chrono::milliseconds pause_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Bytes the kernel accepted, not bytes the client read.
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

}  // namespace corvane::testing
