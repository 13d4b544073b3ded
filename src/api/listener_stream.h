#pragma once
// A connection seen as cpp-httplib's Stream: reads come from the bytes the
// listener already took in and then from the socket, writes go straight to it.
// Ownership: made on the worker that holds the connection (listener_conn.h)
// and used only there, for as long as it holds it; it owns nothing itself.
// Ending: reads and writes wait at most until the header deadline or the
// connection's I/O time limit, and a shut-down socket wakes them.

#include <poll.h>
#include <sys/types.h>

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "api/listener_conn.h"

namespace corvane::api {

constexpr size_t kReadChunk = 16 * 1024;

// The poll time-out for what is left until a deadline: rounded up, so that
// a wait ends at the deadline, not spinning through its last millisecond;
// 0 once it passed.
int wait_ms(Clock::duration left);

// Waits for events on fd; false on time-out (a shut-down socket wakes the wait).
bool wait_fd(int fd, short events, Clock::time_point deadline);

// The sockets do not block: a read or write waits only when the socket has
// nothing for it now.
ssize_t recv_until(int fd, char* buf, size_t size, Clock::time_point deadline);
ssize_t send_until(int fd, const char* buf, size_t size, Clock::time_point deadline);
// Sends head and then body whole, in one call when the socket takes them.
bool send_both(int fd, std::string_view head, std::string_view body, Clock::time_point deadline);

class ConnStream final : public httplib::Stream {
 public:
  explicit ConnStream(HttpListener::Conn& c) : c_(c) {}

  bool is_readable() const override;
  // Writes wait on their own (write()).
  bool is_writable() const override { return c_.fd >= 0; }

  ssize_t read(char* ptr, size_t size) override;
  // The head of a whole answer waits for its body, so that both leave in
  // one system call (and one packet when small).
  ssize_t write(const char* ptr, size_t size) override;
  // Sends a held head that no body followed; false when the peer is gone.
  bool flush();

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addr(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addr(false, ip, port); }
  socket_t socket() const override { return c_.fd; }

  // Reads and drops n bytes; false when the connection ended first.
  bool discard(size_t n);
  // Reads exactly n bytes; false when the connection ended first.
  bool read_exact(char* out, size_t n);
  bool read_line(std::string& line, size_t max);

 private:
  Clock::time_point read_deadline() const { return c_.deadline.value_or(Clock::now() + c_.limits->io_timeout); }
  void addr(bool peer, std::string& ip, int& port) const;

  HttpListener::Conn& c_;
};

}  // namespace corvane::api
