/*
 * Runs a real Dovecot server for a test by calling out to a shell script and to the dovecot and
 * doveadm programs. The constructor starts it in the temporary folder and reads back the ports and
 * certificate fingerprint the script left there, which the address, TLS and delivery methods then
 * use. Mail goes in over a hand-written LMTP exchange. Calls that depend on another process, such
 * as restart() and kick(), poll until the effect can be seen, so a test can go on at once.
 */
#include "support/dovecot.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <functional>
#include <stdexcept>

#include "base/context.h"
#include "base/text.h"
#include "netutil/socket.h"
#include "support/process.h"
#include "support/source_dir.h"

namespace corvane::testing {

namespace {

std::string script() { return source_dir() + "/tests/servers/dovecot.sh"; }

}  // namespace

Dovecot::Dovecot(const std::vector<std::string>& settings) {
  // The settings follow the folder as separate arguments, so one setting with spaces in it stays
  // one argument.
  std::vector<std::string> args{"bash", script(), "start", dir_.path().string()};
  args.insert(args.end(), settings.begin(), settings.end());
  if (run_program(args) != 0) throw std::runtime_error("dovecot did not start");
  std::ifstream env(dir_ / "ports.env");
  std::string line;
  while (std::getline(env, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // Text after the '=' must start with a number, even under a key not used here, as std::stoi
    // throws otherwise.
    int value = std::stoi(line.substr(eq + 1));
    if (key == "IMAP_PORT") imap_port_ = value;
    if (key == "IMAPS_PORT") imaps_port_ = value;
    if (key == "LMTP_PORT") lmtp_port_ = value;
  }
  std::ifstream fp(dir_ / "cert.sha256");
  std::getline(fp, fingerprint_);
}

// Drops the exit status, unlike stop(): an exception leaving a destructor would end the test
// program.
Dovecot::~Dovecot() { run_program({"bash", script(), "stop", dir_.path().string()}); }

void Dovecot::stop() {
  if (run_program({"bash", script(), "stop", dir_.path().string()}) != 0)
    throw std::runtime_error("dovecot did not stop");
}

void Dovecot::restart() {
  // The killed master may linger as a zombie nobody reaps here, which
  // Dovecot would take for a running instance.
  std::filesystem::remove(dir_.path() / "run" / "master.pid");
  if (run_program({"dovecot", "-c", (dir_.path() / "dovecot.conf").string()}) != 0) {
    throw std::runtime_error("dovecot did not restart");
  }
  // A zero exit status does not show that the port answers yet, so this dials up to 300 times with
  // 100 ms between failures.
  for (int i = 0; i < 300; ++i) {
    try {
      netutil::Connection::dial(Context().with_timeout(std::chrono::seconds(1)), imap_address(), nullptr);
      return;
    } catch (const Error&) {
      Context().sleep_for(std::chrono::milliseconds(100));
    }
  }
  throw std::runtime_error("dovecot did not come back");
}

namespace {

// Process ids of the user's sessions as the server's registry lists them.
std::vector<pid_t> session_pids(const std::filesystem::path& conf, const std::string& user) {
  std::string out;
  RunOptions o;
  o.output = &out;
  if (run_program({"doveadm", "-c", conf.string(), "who", "-1", user}, o) != 0) return {};
  std::vector<pid_t> pids;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, proto, pid;
    // Skips lines with fewer than three fields and lines whose first field is another name, such
    // as a heading.
    if (!(fields >> name >> proto >> pid) || name != user) continue;
    try {
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
    } catch (const std::exception&) {
    }
  }
  return pids;
}

}  // namespace

void Dovecot::kick(const std::string& user) const {
  const auto conf = dir_.path() / "dovecot.conf";
  // A fresh login reaches the registry a moment after the client saw OK.
  std::vector<pid_t> pids;
  // An empty list also stands for a failed doveadm run, so both cases are retried, with pauses
  // adding up to 10 seconds.
  for (int i = 0; i < 200 && pids.empty(); ++i) {
    pids = session_pids(conf, user);
    if (pids.empty()) Context().sleep_for(std::chrono::milliseconds(50));
  }
  if (pids.empty()) throw std::runtime_error("dovecot lists no session of " + user);
  if (run_program({"doveadm", "-c", conf.string(), "kick", user}, {.quiet = true}) != 0) {
    throw std::runtime_error("doveadm kick failed");
  }
  for (pid_t pid : pids) {
    int i = 0;
    // Signal 0 only probes the process. ESRCH means it is gone, while EPERM means it still runs
    // under another user, so that counts as alive.
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
      if (++i > 200) throw std::runtime_error("a kicked session of " + user + " did not end");
      Context().sleep_for(std::chrono::milliseconds(50));
    }
  }
}

netutil::TLSConfig Dovecot::pinned_tls() const {
  netutil::TLSOptions o;
  o.pinned_sha256 = fingerprint_;
  return o.config();
}

void Dovecot::deliver(const std::string& user, const std::string& message) const {
  Context ctx;
  auto c = netutil::Connection::dial(ctx, "127.0.0.1:" + std::to_string(lmtp_port_), nullptr);
  // Both deadlines are fixed points in time, so the 30 seconds cover the whole exchange and not
  // one line.
  c->set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  c->set_write_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  // Reads one reply, checking the first digit of each line. "250-SIZE" has a '-' in fourth place
  // and reads on; "250 OK" ends the reply.
  auto expect = [&](char code) {
    for (;;) {
      std::string l = c->read_line(ctx, 4096);
      if (l.empty() || l[0] != code) throw std::runtime_error("lmtp: " + l);
      if (l.size() < 4 || l[3] != '-') return;
    }
  };
  auto send = [&](const std::string& s) {
    c->write(ctx, s);
    c->flush(ctx);
  };
  expect('2');
  send("LHLO localhost\r\n");
  expect('2');
  send("MAIL FROM:<sender@example.org>\r\n");
  expect('2');
  send("RCPT TO:<" + user + ">\r\n");
  expect('2');
  send("DATA\r\n");
  expect('3');
  std::string body;
  std::vector<std::string> lines = split(message, '\n');
  // A final newline leaves an empty last piece, which would otherwise be sent as an extra blank
  // line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (const auto& l : lines) {
    std::string line = l;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A lone dot ends the data, so a leading dot is doubled: ".b" travels as "..b".
    if (!line.empty() && line[0] == '.') line.insert(0, ".");
    body += line + "\r\n";
  }
  send(body + ".\r\n");
  expect('2');
  send("QUIT\r\n");
}

std::string test_message(const std::string& subject, const std::string& body) {
  // The id is a hash of the subject, so two messages with the same subject share a Message-ID
  // within a run.
  return "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: Thu, 07 Mar 2024 09:05:00 +0100\r\nMessage-ID: <" +
         std::to_string(std::hash<std::string>{}(subject)) + "@example.org>\r\n\r\n" + body + "\r\n";
}

}  // namespace corvane::testing
