/*
 * Runs a Python mail server as a child process and reads its results from a pipe and from files.
 * Construction blocks until the child prints one line of JSON, which later supplies the ports and
 * the certificate fingerprint. Stored messages and the login log are read from the temporary
 * folder afresh on each call.
 */
#include "support/smtpd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/launch.h"
#include "support/source_dir.h"

namespace corvane::testing {

namespace {

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Smtpd::Smtpd(const std::string& user, const std::string& password) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  LaunchSpec spec;
  spec.argv = {"/usr/bin/python3", source_dir() + "/tests/servers/smtpd.py", dir_.path().string()};
  spec.env_set = {{"SMTPD_USER", user}, {"SMTPD_PASSWORD", password}};
  spec.fds = {{STDOUT_FILENO, fds[1]}};
  try {
    pid_ = launch(spec);
  } catch (const Error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("smtpd did not start");
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now, so the child's exit ends this stream and
  // next_line() returns instead of blocking.
  out_ = ::fdopen(fds[0], "r");
  std::string ready = next_line();
  if (ready.empty()) throw std::runtime_error("smtpd did not start");
  ready_ = json::parse(ready);
}

Smtpd::~Smtpd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Members are destroyed after this body, so the server has ended before dir_ removes its
    // folder.
    wait_exit(pid_);
  }
  if (out_ != nullptr) std::fclose(out_);
}

std::string Smtpd::next_line() {
  std::string line;
  int c;
  while ((c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
  return line;
}

std::string Smtpd::address(const std::string& listener) const {
  return "127.0.0.1:" + std::to_string(ready_.at(listener).get<int>());
}

netutil::TLSConfig Smtpd::pinned_tls() const {
  netutil::TLSOptions o;
  o.pinned_sha256 = ready_.at("fingerprint").get<std::string>();
  return o.config();
}

std::vector<Smtpd::Stored> Smtpd::messages() const {
  std::vector<std::filesystem::path> metas;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "messages")) {
    if (e.path().extension() == ".json") metas.push_back(e.path());
  }
  // Directory iteration has no fixed order, so the file names decide it, compared as text:
  // "10.json" sorts before "9.json".
  std::sort(metas.begin(), metas.end());
  std::vector<Stored> out;
  for (const auto& m : metas) {
    auto eml = m;
    eml.replace_extension(".eml");
    out.push_back({json::parse(read_whole(m)), read_whole(eml)});
  }
  return out;
}

std::string Smtpd::auth_log() const { return read_whole(dir_ / "auth.log"); }

}  // namespace corvane::testing
