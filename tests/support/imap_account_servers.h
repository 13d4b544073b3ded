/*
 * Plays an IMAP server on a single background thread, which takes one connection at a time: serve
 * accepts, talk holds the dialogue until it returns, and serve closes the descriptor. A further
 * client waits in the listen backlog meanwhile. Every wait goes through readable, which watches
 * the stop flag so that the destructor can end the thread.
 */
#pragma once
// Servers for the account service's integration tests: the private aiosmtpd
// of tests/servers/smtpd.py, and a loopback IMAP peer that logs every
// connection in and then drops it at the first other command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/dovecot.h"
#include "support/smtpd.h"
#include "netutil/tls_options.h"
#include "support/temp_dir.h"

namespace corvane::imapacct::testing {

using corvane::testing::Smtpd;

// An IMAP peer that accepts any number of connections, greets, answers
// LOGIN, CAPABILITY and LOGOUT, and closes the connection at any other
// command: every operation loses its connection.
class DroppingPeer {
 public:
  DroppingPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back
    // below. A failed socket call ends here too, since bind refuses descriptor -1.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("peer: bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingPeer() {
    // The flag must be set before the join, which then takes about 100 ms at most when the peer is
    // idle. The listening socket is closed last because the thread polls it.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  DroppingPeer(const DroppingPeer&) = delete;
  DroppingPeer& operator=(const DroppingPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  bool readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      // A hangup or error also makes poll return above 0, so the caller's recv sees the end of the
      // connection. A timeout or an interrupted call only checks stop_ again.
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
  // end the test program.
  void send_text(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void serve() {
    while (readable(listen_fd_)) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      talk(fd);
      ::close(fd);
    }
  }

  void talk(int fd) {
    send_text(fd, "* OK [CAPABILITY IMAP4rev1] ready\r\n");
    std::string buf;
    for (;;) {
      size_t eol = buf.find("\r\n");
      if (eol == std::string::npos) {
        if (!readable(fd)) return;
        char tmp[4096];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
        continue;
      }
      std::string line = buf.substr(0, eol);
      buf.erase(0, eol + 2);
      std::string tag = line.substr(0, line.find(' '));
      // "a1 LOGIN u p" gives tag "a1" and rest "LOGIN u p". A line without a space is all tag; min
      // keeps substr in range, rest is empty and the connection ends.
      std::string rest = line.substr(std::min(line.size(), tag.size() + 1));
      if (rest.rfind("LOGIN", 0) == 0) {
        send_text(fd, tag + " OK logged in\r\n");
      } else if (rest.rfind("CAPABILITY", 0) == 0) {
        send_text(fd, "* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
      } else if (rest.rfind("LOGOUT", 0) == 0) {
        send_text(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        return;
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace corvane::imapacct::testing
