#pragma once
// A scripted IMAP peer on a free loopback port for tests of the client's
// exact wire behaviour, including misbehaviour that no real server shows
// (a BYE in the middle of a command, an IDLE that is never ended). One
// connection; the script runs on a thread of its own.
//
// Script lines: "S: text" sends text and CR LF (text may hold more lines);
// "C: text" expects the client's next line (without CR LF) to be exactly
// text; "CLOSE" closes the connection; "EOF" expects the client to close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::imap::testing {

class Peer {
 public:
  Peer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void run(std::vector<std::string> script) {
    thread_ = std::thread([this, script = std::move(script)] { play(script); });
  }

  // Waits for the script to end; the mismatches, empty when it went as written.
  std::vector<std::string> finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard l(mu_);
    return problems_;
  }

 private:
  void fail(std::string why) {
    std::lock_guard l(mu_);
    problems_.push_back(std::move(why));
  }

  // A generous guard so that a broken test ends instead of hanging.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 40000) > 0;
  }

  bool read_line(std::string& line) {
    line.clear();
    for (;;) {
      size_t p = buf_.find("\r\n");
      if (p != std::string::npos) {
        line = buf_.substr(0, p);
        buf_.erase(0, p + 2);
        return true;
      }
      if (!wait_readable(fd_)) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void play(const std::vector<std::string>& script) {
    if (!wait_readable(listen_fd_)) {
      fail("no connection");
      return;
    }
    fd_ = ::accept(listen_fd_, nullptr, nullptr);
    for (const std::string& step : script) {
      if (step.rfind("S: ", 0) == 0) {
        std::string out = step.substr(3) + "\r\n";
        ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      } else if (step.rfind("C: ", 0) == 0) {
        std::string line;
        if (!read_line(line)) {
          fail("expected \"" + step.substr(3) + "\", connection ended");
          break;
        }
        if (line != step.substr(3)) {
          fail("expected \"" + step.substr(3) + "\", got \"" + line.substr(0, 200) + "\"");
          break;
        }
      } else if (step == "CLOSE") {
        ::shutdown(fd_, SHUT_RDWR);
      } else if (step == "EOF") {
        std::string line;
        if (read_line(line)) fail("expected the client to close, got \"" + line + "\"");
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
  }

  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> problems_;
};

}  // namespace corvane::imap::testing
