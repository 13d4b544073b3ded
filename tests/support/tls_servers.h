#pragma once
// TLS test fixtures: certificates made with the openssl command,
// openssl s_server as a real TLS peer, and a bare loopback listener.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/launch.h"
#include "support/temp_dir.h"

namespace corvane::netutil::testing {

namespace fs = std::filesystem;

// Starts args[0] from PATH with its output on a pipe (or /dev/null). The
// child is killed should the test process die before it.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& cwd, int* out_fd) {
  int pipe_fds[2] = {-1, -1};
  if (out_fd != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int out = out_fd != nullptr ? pipe_fds[1] : LaunchSpec::kDevNull;
  pid_t pid = -1;
  try {
    pid = launch({.argv = args,
                  .search_path = true,
                  .workdir = cwd,
                  .fds = {{0, LaunchSpec::kDevNull}, {1, out}, {2, out}},
                  .die_with_parent = true});
  } catch (const Error& e) {
    if (out_fd != nullptr) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    throw std::runtime_error(args[0] + ": " + e.text());
  }
  if (out_fd != nullptr) {
    ::close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
  }
  return pid;
}

inline void run(const std::vector<std::string>& args) {
  if (wait_exit(spawn(args, {}, nullptr)) != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed");
}

struct TestCert {
  fs::path cert;
  fs::path key;
  std::string der;
};

inline std::string pem_to_der(const fs::path& pem) {
  std::string text = read_file(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) throw std::runtime_error("not a certificate: " + pem.string());
  unsigned char* buf = nullptr;
  int len = i2d_X509(x, &buf);
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  X509_free(x);
  return der;
}

// A self-signed certificate for `host`, valid for `days` (negative: already expired).
inline TestCert make_cert(const fs::path& dir, const std::string& name, const std::string& host, int days) {
  TestCert c{dir / (name + ".pem"), dir / (name + ".key"), {}};
  fs::path csr = dir / (name + ".csr");
  fs::path ext = dir / (name + ".ext");
  corvane::testing::write_text(ext, "subjectAltName=DNS:" + host + "\nbasicConstraints=critical,CA:TRUE\n");
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=" + host + "/O=Corvane Test", "-keyout", c.key.string(), "-out", csr.string()});
  run({"openssl", "x509", "-req", "-in", csr.string(), "-signkey", c.key.string(), "-days", std::to_string(days),
       "-extfile", ext.string(), "-out", c.cert.string()});
  c.der = pem_to_der(c.cert);
  return c;
}

// openssl s_server on a free loopback port; stopped when the object goes.
class SServer {
 public:
  // mode: "-rev" (answers each line reversed) or "-WWW" (serves files from dir).
  SServer(const TestCert& cert, const std::string& mode, const fs::path& dir) {
    int fd = -1;
    pid_ = spawn(
        {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert.string(), "-key", cert.key.string(), mode},
        dir, &fd);
    std::string seen;
    char ch;
    while (port_ == 0) {
      ssize_t n = ::read(fd, &ch, 1);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("s_server did not start: " + seen);
      }
      seen.push_back(ch);
      auto pos = seen.find("ACCEPT 127.0.0.1:");
      if (ch == '\n' && pos != std::string::npos) port_ = std::stoi(seen.substr(pos + 17));
    }
    // Keep its output flowing so that it never blocks on a full pipe.
    drain_ = std::thread([fd] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
  }
  ~SServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    drain_.join();
  }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::thread drain_;
};

// A listening socket on 127.0.0.1 with a port the system picked.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Wakes a thread waiting in accept().
  void stop() { ::shutdown(fd_, SHUT_RDWR); }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads up to and including the next line feed (empty at end of stream).
inline std::string recv_line(int fd) {
  std::string line;
  char ch;
  while (::recv(fd, &ch, 1, 0) == 1) {
    line.push_back(ch);
    if (ch == '\n') break;
  }
  return line;
}

// Runs the peer's side of one connection on a thread of its own.
class Peer {
 public:
  explicit Peer(std::function<void(int fd, Peer& self)> script)
      : thread_([this, script = std::move(script)] {
          // The peer may write to a client that has gone; that must not end the test.
          sigset_t pipe_set;
          sigemptyset(&pipe_set);
          sigaddset(&pipe_set, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
          int fd = listener_.accept();
          if (fd < 0) return;
          script(fd, *this);
          ::close(fd);
        }) {}
  ~Peer() {
    release();
    listener_.stop();  // when nobody came
    thread_.join();
  }
  std::string address() const { return listener_.address(); }
  // Lets a peer that waits in hold() go on.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void hold() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
  }

 private:
  Listener listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace corvane::netutil::testing
