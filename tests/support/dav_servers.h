#pragma once
// The real DAV servers of the integration tests, each started once per test
// program by its script in tests/servers on a free loopback port in a fresh
// temporary folder: Radicale and Xandikos (CalDAV, CardDAV) and Apache with
// mod_dav (WebDAV files).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::webdav::testing {

inline std::string source_dir() {
  if (const char* d = std::getenv("CORVANE_SOURCE_DIR"); d && *d) return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

class ScriptServer {
 public:
  explicit ScriptServer(std::string script) : script_(source_dir() + "/tests/servers/" + script) {
    if (corvane::testing::run_program({"bash", script_, "start", dir_.path().string()}) != 0) {
      throw std::runtime_error(script_ + " did not start");
    }
    std::ifstream env(dir_ / "ports.env");
    std::string line;
    while (std::getline(env, line)) {
      if (line.rfind("PORT=", 0) == 0) port_ = std::stoi(line.substr(5));
    }
  }
  ~ScriptServer() { corvane::testing::run_program({"bash", script_, "stop", dir_.path().string()}); }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  std::string script_;
  corvane::testing::TempDir dir_;
  int port_ = 0;
};

// Users "alice" and "bob", password "secret"; alice has the writable
// calendar /alice/work/ and address book /alice/people/, and the read-only
// calendar /alice/holidays/ and address book /alice/directory/.
inline ScriptServer& radicale() {
  static ScriptServer server("radicale.sh");
  return server;
}

// Whoever logs in is "alice", with the calendar home /alice/calendars/.
inline ScriptServer& xandikos() {
  static ScriptServer server("xandikos.sh");
  return server;
}

// /files/ needs "alice" with "secret"; /old/ answers 301 and /moved/ 302 to
// /files/, /loop/ redirects to itself.
inline ScriptServer& apache() {
  static ScriptServer server("apache_dav.sh");
  return server;
}

}  // namespace corvane::webdav::testing
