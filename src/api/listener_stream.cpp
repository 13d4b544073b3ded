/*
 * Moves bytes between a non-blocking socket and httplib's parser: a read or send tries the socket
 * first and polls when it would block, until a deadline. ConnStream reads take what is left in the
 * connection's input buffer before they ask the socket, and send a held answer head before that,
 * since the peer may be waiting for it. A write can be held back once, to leave together with the
 * next one. Buffer, read position, held head and header budget belong to the connection, so they
 * outlast the stream object.
 */
#include "api/listener_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace corvane::api {

int wait_ms(Clock::duration left) {
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll takes an int: a hundred years is cut to the largest int, where a plain cast could turn
  // negative, which poll takes as no time limit.
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

bool wait_fd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = wait_ms(deadline - Clock::now());
    if (left == 0) return false;
    // One poll lasts a minute at most, then the time left is worked out anew: 150 s become polls
    // of 60, 60 and 30 s.
    int timeout = std::min(left, 60'000);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read or write report it
  }
}

ssize_t recv_until(int fd, char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_fd(fd, POLLIN, deadline)) return -1;
  }
}

ssize_t send_until(int fd, const char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_fd(fd, POLLOUT, deadline)) return -1;
  }
}

bool send_both(int fd, std::string_view head, std::string_view body, Clock::time_point deadline) {
  while (!head.empty()) {
    iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    auto sent = static_cast<size_t>(n);
    // With a head of 200 bytes, a body of 1000 and 500 sent, 200 come off the head and 300 off the
    // body; the loop below sends the other 700.
    const size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  while (!body.empty()) {
    ssize_t n = send_until(fd, body.data(), body.size(), deadline);
    if (n < 0) return false;
    body.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ConnStream::is_readable() const {
  if (c_.pos < c_.in.size()) return true;
  // A held answer head (a "100 Continue") must be out before the peer sends more.
  if (!const_cast<ConnStream*>(this)->flush()) return true;  // let the read report it
  return wait_fd(c_.fd, POLLIN, read_deadline());
}

ssize_t ConnStream::read(char* ptr, size_t size) {
  if (c_.in_headers) {
    // The header reader keeps whatever it is given: cut it off at the limit.
    if (c_.header_budget == 0) {
      c_.close_after = true;
      return -1;
    }
    size = std::min(size, c_.header_budget);
  }
  if (c_.pos == c_.in.size()) {
    if (!flush()) return -1;
    if (!c_.in_headers && size >= kReadChunk) {
      // A body read goes straight to the caller, as much as the socket has:
      // a large upload passes through no buffer of ours.
      c_.in.clear();
      c_.pos = 0;
      ssize_t n = recv_until(c_.fd, ptr, size, read_deadline());
      // A read that came back short took what the socket had; a full one may have left more. The
      // cast keeps the comparison signed, so that -1 counts as short too.
      c_.drained = n < static_cast<ssize_t>(size);
      return n;
    }
    c_.in.resize(kReadChunk);
    c_.pos = 0;
    ssize_t n = recv_until(c_.fd, c_.in.data(), kReadChunk, read_deadline());
    c_.drained = n < static_cast<ssize_t>(kReadChunk);
    if (n <= 0) {
      // The buffer was grown to a whole chunk before the read; left so, its filler would pass for
      // input on the next call.
      c_.in.clear();
      return n;
    }
    c_.in.resize(static_cast<size_t>(n));
  }
  size_t n = std::min(size, c_.in.size() - c_.pos);
  std::memcpy(ptr, c_.in.data() + c_.pos, n);
  c_.pos += n;
  // The budget falls by what is handed out, not by what was received, so body bytes that came in
  // with the headers cost nothing.
  if (c_.in_headers) c_.header_budget -= n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnStream::write(const char* ptr, size_t size) {
  if (c_.hold_header) {
    c_.hold_header = false;
    // Copied, because the caller's buffer need not last until the next write; the full size is
    // reported though nothing was sent yet.
    c_.held.assign(ptr, size);
    return static_cast<ssize_t>(size);
  }
  const auto deadline = Clock::now() + c_.limits->io_timeout;
  if (c_.held.empty()) return send_until(c_.fd, ptr, size, deadline);
  bool ok = send_both(c_.fd, c_.held, std::string_view(ptr, size), deadline);
  c_.held.clear();
  return ok ? static_cast<ssize_t>(size) : -1;
}

bool ConnStream::flush() {
  c_.hold_header = false;
  if (c_.held.empty()) return true;
  bool ok = send_both(c_.fd, c_.held, {}, Clock::now() + c_.limits->io_timeout);
  c_.held.clear();
  return ok;
}

bool ConnStream::discard(size_t n) {
  char chunk[8192];
  while (n > 0) {
    // Asks for no more than is left of n, so the bytes of a following request stay in the buffer.
    ssize_t got = read(chunk, std::min(n, sizeof chunk));
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool ConnStream::read_exact(char* out, size_t n) {
  while (n > 0) {
    ssize_t got = read(out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool ConnStream::read_line(std::string& line, size_t max) {
  line.clear();
  char ch;
  // The limit counts the '\r' as well: with max 5, "abc\r\n" is read, while "abcd\r\n" fails
  // before its '\n'.
  while (line.size() < max) {
    if (read(&ch, 1) != 1) return false;
    if (ch == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.push_back(ch);
  }
  return false;
}

void ConnStream::addr(bool peer, std::string& ip, int& port) const {
  auto& known = peer ? c_.peer_addr : c_.local_addr;
  if (!known) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rc = peer ? ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    known.emplace(text, ntohs(a.sin_port));
  }
  ip = known->first;
  port = known->second;
}

}  // namespace corvane::api
