#pragma once
// A server in a child process, so that only the client's memory and CPU
// count: `serve` starts it and hands its address to `ready`, which keeps it
// running until the parent is done with it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace corvane::bench {

class ServerProcess {
 public:
  using Ready = std::function<void(const std::string&)>;

  explicit ServerProcess(const std::function<void(const Ready&)>& serve) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      serve([&](const std::string& address) {
        (void)!::write(up[1], address.data(), address.size());
        ::close(up[1]);
        char c;
        (void)!::read(down[0], &c, 1);  // until the parent closes its end
      });
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    control_ = down[1];
    char buf[256];
    ssize_t n = ::read(up[0], buf, sizeof buf);
    ::close(up[0]);
    address_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ~ServerProcess() {
    ::close(control_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int control_ = -1;
  std::string address_;
};

}  // namespace corvane::bench
