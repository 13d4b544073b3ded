#pragma once
// A scripted SMTP peer for unit tests: listens on a free loopback port,
// accepts one connection and answers from a fixed list of replies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::smtp::testing {

class ScriptedPeer {
 public:
  // Stands for a reply that never comes: the peer waits for the client to
  // go away instead.
  static constexpr const char* kStall = "";

  // replies[0] is the greeting; each later one answers one line from the
  // client in order. After a reply that starts with "354" the data up to the
  // final "." counts as one line. When the replies run out the peer closes.
  explicit ScriptedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      throw std::runtime_error("scripted peer: cannot listen");
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~ScriptedPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      ::shutdown(listen_fd_, SHUT_RDWR);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Blocks until a client has connected.
  void wait_connected() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return connected_; });
  }

  // Blocks until the peer reached a kStall reply.
  void wait_stalled() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stalled_; });
  }

  // What the client sent, once the conversation is over: each line without
  // its CRLF, and the data stream as one entry as it came over the wire
  // (still dot-stuffed, without the final "." line).
  std::vector<std::string> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void run() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      conn_fd_ = fd;
      connected_ = true;
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    bool in_data = false;
    for (size_t i = 0; i < replies_.size(); ++i) {
      if (i > 0) {
        std::string got;
        if (in_data) {
          std::string line;
          while (read_line(fd, line) && line != ".\r\n") got += line;
          if (line != ".\r\n") break;
        } else {
          if (!read_line(fd, got)) break;
          if (got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0) got.resize(got.size() - 2);
        }
        received_.push_back(got);
      }
      const std::string& reply = replies_[i];
      if (reply.empty()) {
        {
          std::lock_guard lock(mu_);
          stalled_ = true;
        }
        cv_.notify_all();
        std::string ignored;
        while (read_line(fd, ignored)) {
        }
        break;
      }
      in_data = reply.rfind("354", 0) == 0;
      if (!write_all(fd, reply)) break;
    }
    std::lock_guard lock(mu_);
    ::close(fd);
    conn_fd_ = -1;
  }

  // One line with its line feed; false at the end of the stream.
  bool read_line(int fd, std::string& line) {
    line.clear();
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return true;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  static bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  std::vector<std::string> replies_;
  std::vector<std::string> received_;
  std::string buf_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int conn_fd_ = -1;
  bool connected_ = false;
  bool stalled_ = false;
  bool stopping_ = false;
};

}  // namespace corvane::smtp::testing
