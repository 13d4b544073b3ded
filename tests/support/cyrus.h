#pragma once
// A private Cyrus IMAP with JMAP for tests: started by tests/servers/cyrus.sh
// in a fresh temporary folder on free loopback ports (IMAP, LMTP, HTTP, and a
// plain SMTP relay that delivers sent mail back into it), stopped when the
// object goes. Any password logs in.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::jmap::testing {

inline std::string source_dir() {
  if (const char* d = std::getenv("CORVANE_SOURCE_DIR"); d && *d) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

class Cyrus {
 public:
  static constexpr const char* kPassword = "secret";

  // settings: extra imapd.conf lines such as "jmap_max_objects_in_set: 3".
  explicit Cyrus(const std::vector<std::string>& settings = {}) {
    std::vector<std::string> args{"bash", script("cyrus.sh"), "start", dir_.path().string()};
    args.insert(args.end(), settings.begin(), settings.end());
    if (corvane::testing::run_program(args) != 0) throw std::runtime_error("cyrus did not start");
    std::ifstream env(dir_ / "ports.env");
    std::string line;
    while (std::getline(env, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      int value = std::stoi(line.substr(eq + 1));
      if (key == "IMAP_PORT") imap_port_ = value;
      if (key == "HTTP_PORT") http_port_ = value;
      if (key == "SMTP_PORT") smtp_port_ = value;
    }
  }
  ~Cyrus() { corvane::testing::run_program({"bash", script("cyrus.sh"), "stop", dir_.path().string()}); }
  Cyrus(const Cyrus&) = delete;
  Cyrus& operator=(const Cyrus&) = delete;

  std::string session_url() const { return "http://127.0.0.1:" + std::to_string(http_port_) + "/.well-known/jmap"; }
  std::string http_origin() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  int imap_port() const { return imap_port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What the relay received: NNNN.eml and NNNN.json per message.
  std::filesystem::path relay_dir() const { return dir_.path() / "relay"; }

  // Runs an IMAP fixture command of tests/servers/cyrus_imap.py as the user.
  void imap(const std::string& user, std::vector<std::string> command) const {
    std::vector<std::string> args{"/usr/bin/python3", script("cyrus_imap.py"), std::to_string(imap_port_), user};
    args.insert(args.end(), command.begin(), command.end());
    if (corvane::testing::run_program(args) != 0) throw std::runtime_error("cyrus imap fixture failed");
  }
  std::string imap_output(const std::string& user, std::vector<std::string> command) const {
    std::vector<std::string> args{"/usr/bin/python3", script("cyrus_imap.py"), std::to_string(imap_port_), user};
    args.insert(args.end(), command.begin(), command.end());
    std::string out;
    corvane::testing::RunOptions o;
    o.output = &out;
    if (corvane::testing::run_program(args, o) != 0) throw std::runtime_error("cyrus imap fixture failed");
    return out;
  }
  // Indexes the user's mail, which text search finds only once indexed.
  void index(const std::string& user) const {
    if (corvane::testing::run_program({"bash", script("cyrus.sh"), "index", dir_.path().string(), user}) != 0) {
      throw std::runtime_error("cyrus index failed");
    }
  }
  // Appends a message (CRLF line ends) to a folder of the user, n times.
  void append(const std::string& user, const std::string& folder, const std::string& message,
              const std::string& flags = "", int n = 1) const {
    auto path = dir_ / ("append-" + std::to_string(++appended_) + ".eml");
    std::ofstream(path, std::ios::binary) << message;
    imap(user, {"append", folder, path.string(), flags, std::to_string(n)});
  }

 private:
  static std::string script(const char* name) { return source_dir() + "/tests/servers/" + name; }

  corvane::testing::TempDir dir_;
  int imap_port_ = 0;
  int http_port_ = 0;
  int smtp_port_ = 0;
  mutable int appended_ = 0;
};

}  // namespace corvane::jmap::testing
