/*
 * Turns a "host:port" text into a connected TCP socket, plain or under TLS, with buffered reads
 * and writes that a Context, a deadline or a close from another thread can end. The socket is
 * non-blocking: a call tries its I/O first and, if it has to wait, sleeps in wait_ready on the
 * socket and an eventfd, then tries again. interrupt() wakes such a sleeper through the eventfd.
 * The mutexes in State cover descriptors, OpenSSL calls and deadlines but not the `in` and `out`
 * buffers, so those need one reader and one writer at a time.
 */
#include "netutil/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/task_group.h"
#include "base/text.h"
#include "netutil/tls_internal.h"

namespace corvane::netutil {

const Error ErrLineTooLong = Error::known("line too long");

namespace {

constexpr size_t kInputBuffer = 64 * 1024;
constexpr size_t kOutputBuffer = 4 * 1024;

using ConnectionClock = Connection::Clock;

Error addr_error(std::string_view address, std::string_view why) { return errorf("address {}: {}", address, why); }

}  // namespace

// Splits at the last colon; an IPv6 host must be in brackets. "[::1]:80" has "]" at 4 and its last
// colon at 5, so the host is "::1" and the port "80", while "::1:80" leaves a colon in the host
// and is refused. An empty host or port passes: ":80" gives host "" and port "80".
HostPort split_host_port(std::string_view address) {
  HostPort hp;
  auto last = address.rfind(':');
  if (last == std::string_view::npos) throw addr_error(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) throw addr_error(address, "missing ']' in address");
    if (end + 1 == address.size()) throw addr_error(address, "missing port in address");
    if (end + 1 != last) {
      // Something between "]" and the last colon.
      if (address[end + 1] == ':') throw addr_error(address, "too many colons in address");
      throw addr_error(address, "missing port in address");
    }
    host = address.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) throw addr_error(address, "unexpected '[' in address");
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string_view::npos) throw addr_error(address, "too many colons in address");
    if (host.find('[') != std::string_view::npos) throw addr_error(address, "unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) throw addr_error(address, "unexpected ']' in address");
  }
  std::string_view port = address.substr(last + 1);
  if (port.find('[') != std::string_view::npos) throw addr_error(address, "unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) throw addr_error(address, "unexpected ']' in address");
  hp.host = std::string(host);
  hp.port = std::string(port);
  return hp;
}

// Puts brackets round a host with a colon, so that split_host_port can take the result apart
// again: "::1" and "80" give "[::1]:80".
std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

NetKind kind_of_errno(int err) {
  switch (err) {
    case ECONNREFUSED: return NetKind::refused;
    case ECONNRESET:
    case ECONNABORTED: return NetKind::reset;
    case EPIPE: return NetKind::broken_pipe;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return NetKind::unreachable;
    case ETIMEDOUT: return NetKind::timeout;
    default: return NetKind::other;
  }
}

Error os_error(std::string_view op, std::string_view address, int err) {
  return Error(fmt::format("{} {}: {}", op, address, errno_text(err)), kind_of_errno(err));
}

// Numeric hosts skip the look-up thread in resolve() and are left out of SNI in handshake(). The
// buffer has the size of an IPv6 address, which also holds an IPv4 one.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Treats every family but AF_INET as IPv6, so the caller must pass one of these two; the look-up
// in resolve() drops the others.
std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return join_host_port(buf, std::to_string(ntohs(in->sin_port)));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return join_host_port(buf, std::to_string(ntohs(in6->sin6_port)));
}

// Parallel vectors: lens[i] is the address length that connect() needs for addrs[i].
struct Resolved {
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

// getaddrinfo cannot be interrupted, so a name look-up runs on a thread of its
// own that the caller stops waiting for when the Context ends.
Resolved resolve(const Context& ctx, const std::string& host, const std::string& port) {
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    Resolved result;
  };
  // Captures nothing, so the look-up thread can hold a copy with no link to the caller's stack.
  // SOCK_STREAM keeps getaddrinfo from listing the same address once per socket type.
  auto lookup = [](const std::string& h, const std::string& p, int flags, Resolved& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
    if (rc != 0) return rc;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      out.addrs.push_back(ss);
      out.lens.push_back(ai->ai_addrlen);
    }
    freeaddrinfo(res);
    return 0;
  };
  auto fail = [&](int rc) -> Error {
    if (rc == EAI_SERVICE) return Error(fmt::format("dial tcp: lookup tcp/{}: unknown port", port));
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : to_lower(gai_strerror(rc));
    return Error(fmt::format("dial tcp: lookup {}: {}", host, why), NetKind::dns);
  };

  Resolved out;
  // An empty host means the IPv4 loopback address. AI_NUMERICHOST rules out a name query, so this
  // path can run on the caller's own thread.
  if (host.empty() || is_ip_literal(host)) {
    int rc = lookup(host.empty() ? "127.0.0.1" : host, port, AI_NUMERICHOST, out);
    if (rc != 0) throw fail(rc);
    return out;
  }
  ctx.check();
  auto job = std::make_shared<Job>();
  // getaddrinfo cannot be interrupted: a cancelled caller leaves, the lookup
  // ends on its own and only touches the job it shares.
  static TaskGroup lookups;
  // The thread owns copies of host and port and a share of the job, so it may finish after the
  // caller has thrown. It fills a local Resolved and takes the lock only to publish, which leaves
  // the caller free to wake meanwhile.
  lookups.spawn_always([job, host, port, lookup] {
    Resolved r;
    int rc = lookup(host, port, 0, r);
    std::lock_guard lock(job->mu);
    job->rc = rc;
    job->result = std::move(r);
    job->done = true;
    job->cv.notify_all();
  });
  // Taking job->mu before notifying keeps the wake-up from falling between the waiter's test of
  // ctx.done() and its sleep.
  auto reg = ctx.on_cancel([job] {
    std::lock_guard lock(job->mu);
    job->cv.notify_all();
  });
  std::unique_lock lock(job->mu);
  job->cv.wait(lock, [&] { return job->done || ctx.done(); });
  // A finished look-up wins over a Context that ended at the same time.
  if (!job->done) throw *ctx.err();
  if (job->rc != 0) throw fail(job->rc);
  if (job->result.addrs.empty()) throw fail(EAI_NONAME);
  return std::move(job->result);
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL so a lost peer is an error.
int bio_write(BIO* b, const char* data, size_t len, size_t* written) {
  // Stale retry flags would make SSL_get_error report a wait that this call did not ask for.
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

// Marks end of stream with a flag on the BIO, since a return of 0 also stands for "try again" and
// for a hard error. OpenSSL asks for the flag through BIO_CTRL_EOF in bio_ctrl.
int bio_read(BIO* b, char* data, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  ssize_t n = ::recv(fd, data, len, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  *got = 0;
  if (n == 0) {
    BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(b);
  }
  return 0;
}

// Flush has to answer 1, because OpenSSL flushes the BIO during the handshake and takes 0 as
// failure; send() has already passed the bytes on, so there is nothing left to do.
long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

// A BIO that is not marked as initialised refuses reads and writes.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The method table is built once, on first use, and kept. The BIO only carries the descriptor's
// number and has no destroy callback, so closing the descriptor stays with State.
BIO* new_socket_bio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  BIO* b = BIO_new(method);
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

}  // namespace

// Owns the descriptors, the SSL object and the buffers of one connection. `closed` and `aborted`
// are never reset, so an interrupted connection stays dead.
struct Connection::State {
  std::string address;

  mutable std::mutex mu;  // guards fd, wake_fd, closed, aborted
  int fd = -1;
  int wake_fd = -1;      // eventfd, signalled once the connection is closed or aborted
  bool closed = false;   // close() was called
  bool aborted = false;  // a Context ended during a call

  mutable std::mutex ssl_mu;  // guards every call on ssl; never held while waiting
  SSL* ssl = nullptr;

  mutable std::mutex deadline_mu;  // guards the two deadlines
  std::optional<ConnectionClock::time_point> read_deadline;
  std::optional<ConnectionClock::time_point> write_deadline;

  // Reader's side.
  std::vector<char> in = std::vector<char>(kInputBuffer);
  // Unread input is in[in_pos, in_end); equal positions mean an empty buffer.
  size_t in_pos = 0;
  size_t in_end = 0;
  // Writer's side.
  std::string out;

  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Ends the connection without closing the descriptor: shutdown() stops the I/O while the number
  // stays taken, so a thread still in recv() or poll() can't end up on a reused one. The eventfd
  // is written but never drained, so it stays readable and later polls wake at once too.
  void interrupt(bool by_close) {
    std::lock_guard lock(mu);
    if (by_close) {
      closed = true;
    } else {
      aborted = true;
    }
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (wake_fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
  }

  bool dead() const {
    std::lock_guard lock(mu);
    return closed || aborted;
  }

  std::optional<ConnectionClock::time_point> deadline_for(bool reading) const {
    std::lock_guard lock(deadline_mu);
    return reading ? read_deadline : write_deadline;
  }

  // Throws the Context's error (ending the connection) or the closed error.
  void check_alive(const Context& ctx, std::string_view op) {
    // The Context is asked first, so a cancelled call reports the Context's error even when
    // guard()'s callback has already marked the connection dead.
    if (ctx.done()) {
      interrupt(false);
      throw *ctx.err();
    }
    if (dead()) {
      throw Error(fmt::format("{} {}: use of closed network connection", op, address), NetKind::closed);
    }
  }

  // Waits until the socket is ready for `events`, the Context ends, the
  // connection is closed or a deadline passes.
  void wait_ready(const Context& ctx, short events, std::optional<ConnectionClock::time_point> conn_deadline,
                  std::string_view op) {
    // Time-outs, EINTR and the eventfd all lead back to these checks, which pick the error. The
    // Context's deadline kills the connection; a read or write deadline does not mark it dead, so
    // the caller may set a new one and go on.
    while (true) {
      check_alive(ctx, op);
      auto ctx_deadline = ctx.deadline();
      auto now = ConnectionClock::now();
      if (ctx_deadline && now >= *ctx_deadline) {
        interrupt(false);
        throw ErrDeadlineExceeded;
      }
      if (conn_deadline && now >= *conn_deadline) {
        throw Error(fmt::format("{} {}: i/o timeout", op, address), NetKind::timeout);
      }
      std::optional<ConnectionClock::time_point> until = conn_deadline;
      if (ctx_deadline && (!until || *ctx_deadline < *until)) until = ctx_deadline;
      int timeout_ms = -1;
      if (until) {
        // Rounds up: with 0.4 ms left, truncation would give 0 and the loop would spin until the
        // deadline, while ceil gives 1. A wait beyond INT_MAX milliseconds is cut short and simply
        // starts again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        timeout_ms = static_cast<int>(std::min<long long>(ms, INT_MAX));
      }
      int sock;
      int wake;
      {
        // Copied under the lock, which is released before poll() so that interrupt() can take it
        // and wake this thread.
        std::lock_guard lock(mu);
        sock = fd;
        wake = wake_fd;
      }
      pollfd fds[2] = {{sock, events, 0}, {wake, POLLIN, 0}};
      int r = ::poll(fds, 2, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw os_error(op, address, errno);
      }
      if (r == 0 || fds[1].revents != 0) continue;  // the loop's checks report why
      return;                                       // ready, or an error the next call reports
    }
  }

  // Lets the end of the Context interrupt a sleeping poll(), so callers hold the returned
  // Registration for the whole call. The callback has only a weak_ptr and doesn't keep the State
  // alive between calls.
  Context::Registration guard(const Context& ctx, const std::shared_ptr<State>& self) {
    std::weak_ptr<State> weak = self;
    return ctx.on_cancel([weak] {
      if (auto s = weak.lock()) s->interrupt(false);
    });
  }

  Error eof_error(const Context& ctx, std::string_view op) {
    check_alive(ctx, op);  // a shut-down socket also reads as end of stream
    return ErrEOF;
  }

  // Returns at least one byte or throws. n must not be 0, since recv() would then return 0 and
  // look like end of stream. Data already in the kernel is returned even after the read deadline,
  // which is looked at only when waiting.
  size_t raw_read(const Context& ctx, char* buf, size_t n) {
    while (true) {
      check_alive(ctx, "read");
      ssize_t r = ::recv(fd, buf, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) throw eof_error(ctx, "read");
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        wait_ready(ctx, POLLIN, deadline_for(true), "read");
        continue;
      }
      // After interrupt() the socket error is only a symptom, so the Context's or the closed error
      // takes its place.
      check_alive(ctx, "read");
      throw os_error("read", address, err);
    }
  }

  // May send less than n; write_all loops over the rest.
  size_t raw_write(const Context& ctx, const char* buf, size_t n) {
    while (true) {
      check_alive(ctx, "write");
      ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        wait_ready(ctx, POLLOUT, deadline_for(false), "write");
        continue;
      }
      check_alive(ctx, "write");
      throw os_error("write", address, err);
    }
  }

  // One OpenSSL call: its result, the error class, errno and the error text.
  struct SslOutcome {
    int ret = 1;
    int err = SSL_ERROR_NONE;
    int sys_errno = 0;
    bool unexpected_eof = false;
    std::string text;
  };

  template <class F>
  SslOutcome ssl_call(F&& fn) {
    SslOutcome o;
    // SSL_get_error needs an error queue that was empty before the call and no other call on ssl
    // in between, so the lock spans all of it. The zeroed errno lets callers tell a system error
    // from a bare end of stream.
    std::lock_guard lock(ssl_mu);
    ERR_clear_error();
    errno = 0;
    o.ret = fn();
    if (o.ret == 1) return o;
    o.err = SSL_get_error(ssl, o.ret);
    o.sys_errno = errno;
    if (o.err == SSL_ERROR_SSL || o.err == SSL_ERROR_SYSCALL) {
      // Peeks, so that the entry is still queued when openssl_error_text() runs.
      unsigned long code = ERR_peek_error();
      o.unexpected_eof = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
      o.text = openssl_error_text();
    }
    return o;
  }

  // Turns a failed TLS call into the error it stands for, or waits and
  // returns when the call should be repeated.
  void after_ssl_failure(const Context& ctx, const SslOutcome& o, bool reading, std::string_view op) {
    // The awaited direction can differ from the operation: a TLS read may have to send first and
    // then waits for POLLOUT, but still under the read deadline.
    switch (o.err) {
      case SSL_ERROR_WANT_READ: wait_ready(ctx, POLLIN, deadline_for(reading), op); return;
      case SSL_ERROR_WANT_WRITE: wait_ready(ctx, POLLOUT, deadline_for(reading), op); return;
      case SSL_ERROR_ZERO_RETURN: throw eof_error(ctx, op);
      case SSL_ERROR_SYSCALL:
        // Our own shutdown() looks like a lost peer here, so a dead connection is ruled out before
        // end of stream is reported.
        check_alive(ctx, op);
        if (o.sys_errno == 0 || o.unexpected_eof) throw ErrEOF;
        throw os_error(op, address, o.sys_errno);
      default:
        check_alive(ctx, op);
        if (o.unexpected_eof) throw ErrEOF;
        throw Error(fmt::format("{} {}: tls: {}", op, address, o.text.empty() ? "protocol error" : o.text),
                    NetKind::other);
    }
  }

  size_t tls_read(const Context& ctx, char* buf, size_t n) {
    while (true) {
      check_alive(ctx, "read");
      size_t got = 0;
      auto o = ssl_call([&] { return SSL_read_ex(ssl, buf, n, &got); });
      if (o.ret == 1) return got;
      after_ssl_failure(ctx, o, true, "read");
    }
  }

  // OpenSSL wants a write that had to wait repeated with the same arguments, so buf and n stay
  // unchanged round the loop.
  size_t tls_write(const Context& ctx, const char* buf, size_t n) {
    while (true) {
      check_alive(ctx, "write");
      size_t put = 0;
      auto o = ssl_call([&] { return SSL_write_ex(ssl, buf, n, &put); });
      if (o.ret == 1) return put;
      after_ssl_failure(ctx, o, false, "write");
    }
  }

  // Goes past the input buffer, so call it only when that is empty, or bytes would come out of
  // order.
  size_t read_raw_or_tls(const Context& ctx, const std::shared_ptr<State>& self, char* buf, size_t n) {
    auto reg = guard(ctx, self);
    return ssl != nullptr ? tls_read(ctx, buf, n) : raw_read(ctx, buf, n);
  }

  // After an exception some of the data may already be sent, and the caller isn't told how much.
  void write_all(const Context& ctx, const std::shared_ptr<State>& self, std::string_view data) {
    auto reg = guard(ctx, self);
    while (!data.empty()) {
      size_t n = ssl != nullptr ? tls_write(ctx, data.data(), data.size()) : raw_write(ctx, data.data(), data.size());
      data.remove_prefix(n);
    }
  }

  // Returns true or throws. Both positions go back to 0 before the read, so a failed read leaves
  // the buffer empty. Bytes already buffered are served even after the connection was closed.
  bool fill(const Context& ctx, const std::shared_ptr<State>& self) {
    if (in_pos < in_end) return true;
    in_pos = 0;
    in_end = 0;
    in_end = read_raw_or_tls(ctx, self, in.data(), in.size());
    return true;
  }

  // The TLS handshake on the connected socket; `verify_host` asks OpenSSL to
  // check the chain and the host name, a pin is checked afterwards.
  void handshake(const Context& ctx, const std::shared_ptr<State>& self, const TLSConfig& cfg,
                 const std::string& server_name, std::optional<ConnectionClock::time_point> deadline) {
    SSL_CTX* sctx = cfg.ssl_ctx();
    SSL* s = SSL_new(sctx);
    if (s == nullptr) throw Error("tls: " + openssl_error_text());
    {
      // Stored at once, so that ~State frees it whatever fails below.
      std::lock_guard lock(ssl_mu);
      ssl = s;
    }
    BIO* bio = new_socket_bio(fd);
    if (bio == nullptr) throw Error("tls: " + openssl_error_text());
    // With the same BIO on both sides SSL takes over a single reference, and SSL_free releases it.
    SSL_set_bio(s, bio, bio);
    // SNI carries DNS names only, so an IP address is not sent.
    if (!server_name.empty() && !is_ip_literal(server_name)) SSL_set_tlsext_host_name(s, server_name.c_str());
    bool verify = (SSL_CTX_get_verify_mode(sctx) & SSL_VERIFY_PEER) != 0;
    if (verify) {
      // The chain alone would accept a certificate issued for some other host, so verifying
      // without a name is refused.
      if (server_name.empty()) throw Error("tls: no server name to verify the certificate against");
      SSL_set1_host(s, server_name.c_str());
    }
    auto reg = guard(ctx, self);
    while (true) {
      check_alive(ctx, "tls handshake");
      auto o = ssl_call([&] { return SSL_connect(s); });
      if (o.ret == 1) break;
      if (o.err == SSL_ERROR_WANT_READ || o.err == SSL_ERROR_WANT_WRITE) {
        wait_ready(ctx, o.err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "tls handshake");
        continue;
      }
      check_alive(ctx, "tls handshake");
      // A rejected certificate surfaces as a general TLS failure; asking for the verify result
      // first gives it its own reason and ErrorCode.
      long vr = SSL_get_verify_result(s);
      if (verify && vr != X509_V_OK) {
        throw Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(vr)),
                    ErrorCode::certificate_refused);
      }
      if (o.unexpected_eof || (o.err == SSL_ERROR_SYSCALL && o.sys_errno == 0)) throw ErrEOF;
      if (o.err == SSL_ERROR_SYSCALL) throw os_error("tls handshake", address, o.sys_errno);
      throw Error(fmt::format("tls handshake with {}: {}", address, o.text.empty() ? "failed" : o.text),
                  NetKind::other);
    }
    // Applies whether or not the chain was verified, and before the caller can exchange data
    // through this connection.
    const std::string& pin = cfg.pin();
    if (!pin.empty()) {
      if (auto bad = pin_mismatch(SSL_get0_peer_certificate(s), pin)) {
        throw Error(*bad, ErrorCode::certificate_refused);
      }
    }
  }
};

Connection::Connection() : s_(std::make_shared<State>()) {}

Connection::~Connection() = default;

// Tries the addresses one after another, in the order resolved, under a single budget. With 10
// seconds, a look-up of 2 and a silent first address use it all up, and the second address is not
// tried. If anything throws, conn goes out of scope and State closes the descriptors.
std::unique_ptr<Connection> Connection::dial(const Context& ctx, std::string_view address, const TLSConfig* tls,
                                             const DialOptions& options) {
  HostPort hp = split_host_port(address);
  std::unique_ptr<Connection> conn(new Connection());
  conn->address_ = std::string(address);
  conn->host_ = hp.host;
  State& s = *conn->s_;
  s.address = conn->address_;
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) throw os_error("dial tcp", address, errno);

  // The connect time-out also covers the handshake; it reads as an i/o
  // time-out, the caller's own deadline as the Context's error.
  Context dctx = ctx.with_timeout(options.connect_timeout);
  // Tells the two deadlines apart: dctx has expired while ctx still runs only for the connect
  // time-out.
  auto timed_out = [&](const Error& e) { return is(e, ErrDeadlineExceeded) && !ctx.done(); };

  Resolved addrs;
  try {
    addrs = resolve(dctx, hp.host, hp.port);
  } catch (const Error& e) {
    if (timed_out(e)) throw Error(fmt::format("dial tcp {}: i/o timeout", address), NetKind::timeout);
    throw;
  }

  // Keeps the error of the first address that failed, which is the one reported if none connects.
  std::optional<Error> first;
  for (size_t i = 0; i < addrs.addrs.size(); ++i) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&addrs.addrs[i]);
    std::string where = sockaddr_text(sa);
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = os_error("dial tcp", where, errno);
      continue;
    }
    {
      std::lock_guard lock(s.mu);
      s.fd = fd;
    }
    try {
      auto reg = s.guard(dctx, conn->s_);
      if (::connect(fd, sa, addrs.lens[i]) != 0) {
        if (errno != EINPROGRESS)
          throw Error(fmt::format("dial tcp {}: connect: {}", where, errno_text(errno)), kind_of_errno(errno));
        s.wait_ready(dctx, POLLOUT, std::nullopt, "dial tcp");
        // Writable means that the connect has ended, not that it worked; SO_ERROR holds the
        // result, 0 for success.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw Error(fmt::format("dial tcp {}: connect: {}", where, errno_text(err)), kind_of_errno(err));
      }
      break;
    } catch (const Error& e) {
      {
        std::lock_guard lock(s.mu);
        ::close(s.fd);
        // Keeps ~State and interrupt() off a closed number, and lets the test after the loop see
        // that no address worked.
        s.fd = -1;
      }
      Error why = timed_out(e) ? Error(fmt::format("dial tcp {}: i/o timeout", where), NetKind::timeout) : e;
      // A time-out ends the loop: the budget is spent and the State is marked aborted, so the next
      // address would fail in check_alive.
      if (ctx.done() || timed_out(e)) throw why;
      if (!first) first = why;
    }
  }
  if (s.fd < 0) throw first ? *first : Error(fmt::format("dial tcp {}: no addresses", address), NetKind::dns);

  // Without TCP_NODELAY a small flush could be held back while earlier data is unacknowledged;
  // `out` already does the gathering.
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Zero or less leaves probing off. One value sets both times: 30 means a first probe after 30
  // idle seconds, then one every 30.
  if (options.keepalive.count() > 0) {
    int secs = static_cast<int>(options.keepalive.count());
    ::setsockopt(s.fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }

  if (tls != nullptr) {
    std::string name = tls->server_name().empty() ? hp.host : tls->server_name();
    try {
      // Needs no deadline of its own, since dctx carries what is left of the connect time-out.
      s.handshake(dctx, conn->s_, *tls, name, std::nullopt);
    } catch (const Error& e) {
      if (timed_out(e)) throw Error(fmt::format("tls handshake with {}: i/o timeout", address), NetKind::timeout);
      throw;
    }
  }
  return conn;
}

// Upgrades a plain connection in place. Call flush() first, since text left in `out` would go out
// only after the handshake, encrypted. The earlier of the read and write deadlines is taken once,
// at the start, and bounds the whole handshake.
void Connection::start_tls(const Context& ctx, const TLSConfig& tls) {
  if (s_->ssl != nullptr) throw Error("tls: connection already uses TLS");
  auto rd = s_->deadline_for(true);
  auto wd = s_->deadline_for(false);
  std::optional<ConnectionClock::time_point> deadline = rd;
  if (wd && (!deadline || *wd < *deadline)) deadline = wd;
  // Drops plaintext that was read ahead, so that it can't later pass for data received under TLS.
  s_->in_pos = 0;
  s_->in_end = 0;
  std::string name = tls.server_name().empty() ? host_ : tls.server_name();
  s_->handshake(ctx, s_, tls, name, deadline);
}

bool Connection::is_tls() const {
  std::lock_guard lock(s_->ssl_mu);
  return s_->ssl != nullptr;
}

// Empty without TLS or without a peer certificate. i2d_X509 runs twice, first for the length, then
// to fill the string; the second call moves p past the end, hence the separate pointer. The X509
// is borrowed and must not be freed.
std::string Connection::peer_certificate_der() const {
  std::lock_guard lock(s_->ssl_mu);
  if (s_->ssl == nullptr) return {};
  X509* leaf = SSL_get0_peer_certificate(s_->ssl);
  if (leaf == nullptr) return {};
  int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return {};
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(leaf, &p);
  return der;
}

// Counts from the next wait on; a thread already in poll() keeps the deadline it started with.
// nullopt removes the limit.
void Connection::set_read_deadline(std::optional<ConnectionClock::time_point> when) {
  std::lock_guard lock(s_->deadline_mu);
  s_->read_deadline = when;
}

void Connection::set_write_deadline(std::optional<ConnectionClock::time_point> when) {
  std::lock_guard lock(s_->deadline_mu);
  s_->write_deadline = when;
}

// Leaves in_pos where it is, so the next read returns the same byte again.
unsigned char Connection::peek(const Context& ctx) {
  s_->fill(ctx, s_);
  return static_cast<unsigned char>(s_->in[s_->in_pos]);
}

unsigned char Connection::read_byte(const Context& ctx) {
  s_->fill(ctx, s_);
  return static_cast<unsigned char>(s_->in[s_->in_pos++]);
}

// Returns the line without its "\n" or "\r\n". max_len counts the "\r" too: with max_len 5,
// "hello\r\n" gives a take of 6 and throws. Five bytes are consumed by then, so the stream no
// longer stands at the start of a line.
std::string Connection::read_line(const Context& ctx, size_t max_len) {
  State& s = *s_;
  std::string line;
  while (true) {
    s.fill(ctx, s_);
    const char* begin = s.in.data() + s.in_pos;
    size_t avail = s.in_end - s.in_pos;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', avail));
    size_t take = nl != nullptr ? static_cast<size_t>(nl - begin) : avail;
    if (line.size() + take > max_len) {
      s.in_pos += std::min(avail, max_len - line.size());
      throw ErrLineTooLong;
    }
    line.append(begin, take);
    if (nl != nullptr) {
      s.in_pos += take + 1;
      // Tested on the line, not the buffer, so a "\r" that ended the previous fill is dropped as
      // well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    s.in_pos += take;
  }
}

// Buffered bytes go first. With the buffer empty, a rest of 64 KiB or more is read straight into
// dst without a second copy; a smaller one goes through fill(), which may read ahead. On an
// exception, bytes already taken are not put back.
void Connection::read_exact(const Context& ctx, char* dst, size_t n) {
  State& s = *s_;
  while (n > 0) {
    if (s.in_pos == s.in_end && n >= s.in.size()) {
      size_t got = s.read_raw_or_tls(ctx, s_, dst, n);
      dst += got;
      n -= got;
      continue;
    }
    s.fill(ctx, s_);
    size_t take = std::min(n, s.in_end - s.in_pos);
    std::memcpy(dst, s.in.data() + s.in_pos, take);
    s.in_pos += take;
    dst += take;
    n -= take;
  }
}

std::string Connection::read_exact(const Context& ctx, size_t n) {
  std::string out;
  // Grow with what arrives rather than trusting a length from the peer.
  size_t chunk = 0;
  while (out.size() < n) {
    // Each step at most doubles the string once it holds 64 KiB: for n = 300000 the sizes are
    // 65536, 131072, 262144 and 300000.
    chunk = std::min(n - out.size(), std::max<size_t>(kInputBuffer, out.size()));
    size_t at = out.size();
    out.resize(at + chunk);
    read_exact(ctx, out.data() + at, chunk);
  }
  return out;
}

// May return fewer bytes than asked, but at least one unless n is 0. It turns to the socket only
// when nothing is buffered.
size_t Connection::read_some(const Context& ctx, char* dst, size_t n) {
  State& s = *s_;
  if (n == 0) return 0;
  if (s.in_pos == s.in_end && n >= s.in.size()) return s.read_raw_or_tls(ctx, s_, dst, n);
  s.fill(ctx, s_);
  size_t take = std::min(n, s.in_end - s.in_pos);
  std::memcpy(dst, s.in.data() + s.in_pos, take);
  s.in_pos += take;
  return take;
}

// Leaves out bytes that still wait in the kernel or inside OpenSSL, so 0 doesn't mean that a read
// would block.
size_t Connection::buffered() const { return s_->in_end - s_->in_pos; }

// Gathers small writes and keeps their order. With 4000 bytes pending, 200 more would make 4200,
// above 4096, so the 4000 are sent and the 200 stay in `out` until a later write or flush().
void Connection::write(const Context& ctx, std::string_view data) {
  State& s = *s_;
  if (s.out.size() + data.size() <= kOutputBuffer) {
    s.out.append(data);
    return;
  }
  if (!s.out.empty()) {
    std::string pending;
    // Emptied before sending, so that a failed write can't lead to the same bytes being sent
    // twice.
    pending.swap(s.out);
    s.write_all(ctx, s_, pending);
  }
  if (data.size() >= kOutputBuffer) {
    s.write_all(ctx, s_, data);
  } else {
    s.out.append(data);
  }
}

void Connection::flush(const Context& ctx) {
  State& s = *s_;
  if (s.out.empty()) return;
  std::string pending;
  pending.swap(s.out);
  s.write_all(ctx, s_, pending);
}

// Sends neither the text left in `out` nor a TLS close message, so call flush() first. A call
// blocked in another thread wakes and throws; the descriptors are released with State.
void Connection::close() { s_->interrupt(true); }

// Also true once a Context has ended during a call, not only after close().
bool Connection::closed() const { return s_->dead(); }

}  // namespace corvane::netutil
