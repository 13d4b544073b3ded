/*
 * Plays a scripted server for one client on a loopback port. The constructor listens, run starts a
 * thread that accepts one connection and takes the steps in order, and the test's thread follows
 * and steers it through flags guarded by mu_ and signalled on cv_. Mismatches are collected as
 * problems, which finish returns after joining the thread.
 */
#include "support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace corvane::testing {

namespace {

// A generous guard so that a broken test ends instead of hanging.
bool wait_readable(int fd) {
  // The wait is at most 40 seconds; poll returns 0 when time runs out, which counts as not
  // readable.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 40000) > 0;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE,
    // which would by default end the test program.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string quoted_excerpt(const std::string& s) { return "\"" + s.substr(0, 200) + "\""; }

}  // namespace

ScriptedPeer::ScriptedPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port; getsockname reads it back into sa.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("scripted peer: cannot listen");
  }
  port_ = ntohs(sa.sin_port);
}

ScriptedPeer::ScriptedPeer(std::vector<std::string> script) : ScriptedPeer() { run(std::move(script)); }

ScriptedPeer::~ScriptedPeer() {
  {
    // stopping_ ends a HOLD step, and the shutdowns wake a thread blocked on a socket. The
    // descriptors are closed only after the join, so the thread never uses a closed one.
    std::lock_guard lock(mu_);
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  ::close(listen_fd_);
}

void ScriptedPeer::run(std::vector<std::string> script) {
  // An earlier thread must be joined before a second call, because assigning to a joinable
  // std::thread terminates the program.
  thread_ = std::thread([this, script = std::move(script)] { play(script); });
}

std::vector<std::string> ScriptedPeer::finish() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return problems_;
}

std::vector<std::string> ScriptedPeer::received() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return received_;
}

void ScriptedPeer::wait_connected() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return connected_; });
}

void ScriptedPeer::wait_stalled() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stalled_; });
}

void ScriptedPeer::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void ScriptedPeer::fail(std::string why) {
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(why));
}

bool ScriptedPeer::read_line(std::string& line) {
  line.clear();
  for (;;) {
    // Bytes past the first line end stay in buf_ for the next call: with "A\r\nB\r\n" buffered,
    // this call returns "A", erases 3 bytes and leaves "B\r\n".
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

void ScriptedPeer::play(const std::vector<std::string>& script) {
  if (!wait_readable(listen_fd_)) {
    fail("no connection");
    return;
  }
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  {
    std::lock_guard lock(mu_);
    if (fd < 0) {
      problems_.push_back("no connection");
      return;
    }
    fd_ = fd;
    connected_ = true;
    // The destructor may have done its shutdowns while fd_ was still -1; then this thread has to
    // shut the new connection down itself.
    if (stopping_) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  for (const std::string& step : script) {
    if (step.rfind("S: ", 0) == 0) {
      std::string out = step.substr(3);
      // "S: OK" sends "OK\r\n", while text that already ends in a newline goes out unchanged.
      if (out.empty() || out.back() != '\n') out += "\r\n";
      if (!send_all(fd_, out)) break;
    } else if (step.rfind("C: ", 0) == 0 || step == "ANY") {
      bool any = step == "ANY";
      std::string want = any ? "" : step.substr(3);
      std::string line;
      if (!read_line(line)) {
        fail(any ? "expected a line, connection ended" : "expected " + quoted_excerpt(want) + ", connection ended");
        break;
      }
      {
        std::lock_guard lock(mu_);
        received_.push_back(line);
      }
      if (!any && line != want) {
        fail("expected " + quoted_excerpt(want) + ", got " + quoted_excerpt(line));
        break;
      }
    } else if (step == "CLOSE") {
      ::shutdown(fd_, SHUT_RDWR);
    } else if (step == "EOF") {
      std::string line;
      if (read_line(line)) fail("expected the client to close, got " + quoted_excerpt(line));
    } else if (step == "HOLD") {
      std::unique_lock lock(mu_);
      // released_ stays true, so one release also lets later HOLD steps pass.
      cv_.wait(lock, [this] { return released_ || stopping_; });
    } else if (step == "STALL") {
      {
        std::lock_guard lock(mu_);
        stalled_ = true;
      }
      cv_.notify_all();
      std::string ignored;
      // Lines are dropped here without an answer or an entry in received_, until the connection
      // ends or 40 seconds pass without data.
      while (read_line(ignored)) {
      }
      break;
    } else {
      fail("unknown script step " + quoted_excerpt(step));
      break;
    }
  }
  // The client sees the connection end here, but the descriptor stays open until the destructor.
  std::lock_guard lock(mu_);
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace corvane::testing
