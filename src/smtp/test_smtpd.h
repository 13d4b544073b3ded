/*
 * Runs a mail server as a child process for the lifetime of one object and reads back what it
 * recorded. The constructor spawns the script with its standard output on a pipe and blocks until
 * the first line, a JSON object of ports and a fingerprint, has arrived. The accessors for
 * addresses and TLS read that object, while messages() and auth_log() read files from the
 * temporary directory handed to the child.
 */
#pragma once
// Test fixture: a private aiosmtpd started by tests/servers/smtpd.py on free
// loopback ports, stopped with the object. Header only, for tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "netutil/tls_options.h"
#include "support/temp_dir.h"

extern char** environ;

namespace corvane::smtp::testing {

inline std::string source_dir() {
  if (const char* d = std::getenv("CORVANE_SOURCE_DIR"); d && *d) return d;
  // Three parents up from this header, so /r/src/smtp/test_smtpd.h gives /r.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private aiosmtpd started by tests/servers/smtpd.py, stopped with the object.
class Smtpd {
 public:
  static constexpr const char* kUser = "alice@example.org";
  static constexpr const char* kPassword = "test-only-pw 4711";

  struct Stored {
    Json meta;  // mail_from, rcpt_tos, mail_options, login, tls
    std::string content;
  };

  explicit Smtpd(const std::string& user = kUser, const std::string& password = kPassword) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe's own descriptors close on exec; the copy made by dup2 does not, so the child keeps
    // only its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<std::string> env_text{"SMTPD_USER=" + user, "SMTPD_PASSWORD=" + password};
    std::vector<char*> env;
    // The pointers lead into env_text, which must stay unchanged until the spawn. These entries
    // precede the inherited ones, so a first-match lookup finds them.
    for (auto& e : env_text) env.push_back(e.data());
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    std::string python = "/usr/bin/python3";
    std::string script = source_dir() + "/tests/servers/smtpd.py";
    std::string dir = dir_.path().string();
    char* argv[] = {python.data(), script.data(), dir.data(), nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    if (rc != 0) throw std::runtime_error("smtpd did not start");
    std::string ready = next_line();
    if (ready.empty()) throw std::runtime_error("smtpd did not start");
    ready_ = json::parse(ready);
  }

  ~Smtpd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // Waiting here means the child has ended before dir_ is destroyed, which happens after this
      // body.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ != nullptr) std::fclose(out_);
  }

  Smtpd(const Smtpd&) = delete;
  Smtpd& operator=(const Smtpd&) = delete;

  // The next line the server prints (blocks); empty when it has gone.
  std::string next_line() {
    std::string line;
    // End of file arrives when the child exits, because the constructor closed the parent's copy
    // of the write end. A blank line also comes back empty.
    int c;
    while ((c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }

  // listener: "plain", "starttls", "starttls_login" or "tls".
  std::string address(const std::string& listener) const {
    return "127.0.0.1:" + std::to_string(ready_.at(listener).get<int>());
  }

  netutil::TLSConfig pinned_tls() const {
    netutil::TLSOptions o;
    o.pinned_sha256 = ready_.at("fingerprint").get<std::string>();
    return o.config();
  }

  std::vector<Stored> messages() const {
    std::vector<std::filesystem::path> metas;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "messages")) {
      if (e.path().extension() == ".json") metas.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting makes the result follow the file names.
    std::sort(metas.begin(), metas.end());
    std::vector<Stored> out;
    for (const auto& m : metas) {
      auto eml = m;
      eml.replace_extension(".eml");
      out.push_back({json::parse(read_whole(m)), read_whole(eml)});
    }
    return out;
  }

  std::string auth_log() const { return read_whole(dir_ / "auth.log"); }

 private:
  corvane::testing::TempDir dir_;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  Json ready_;
};

}  // namespace corvane::smtp::testing
