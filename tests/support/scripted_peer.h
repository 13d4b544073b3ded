#pragma once
// A scripted server on a free loopback port for tests of a client's exact
// wire behaviour (IMAP, SMTP), including misbehaviour that no real server
// shows (a BYE in the middle of a command, a reply that never comes). It
// accepts one connection and plays its script on a thread of its own.
//
// Script steps:
//   "S: text"  sends text and CR LF (text may hold more lines); text that
//              already ends with a line feed is sent as it is.
//   "C: text"  expects the client's next line (without CR LF) to be exactly
//              text.
//   "ANY"      takes the client's next line, whatever it is.
//   "CLOSE"    closes the connection.
//   "EOF"      expects the client to close.
//   "STALL"    sends nothing more and waits until the client goes away.
//   "HOLD"     sends nothing until release() is called, then goes on.
// A line that is not what its step expects ends the script. When the script
// ends, the peer closes the connection.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class ScriptedPeer {
 public:
  ScriptedPeer();
  // Starts playing at once.
  explicit ScriptedPeer(std::vector<std::string> script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Plays the script; once per peer.
  void run(std::vector<std::string> script);

  // Waits for the script to end; the mismatches, empty when it went as written.
  std::vector<std::string> finish();
  // Waits for the script to end; every line the client sent, without CR LF.
  std::vector<std::string> received();

  // Blocks until a client has connected.
  void wait_connected();
  // Blocks until the script has reached its STALL step.
  void wait_stalled();
  // Lets a script waiting at a HOLD step (or reaching one later) go on.
  void release();

 private:
  void play(const std::vector<std::string>& script);
  bool read_line(std::string& line);
  void fail(std::string why);

  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::string buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool stalled_ = false;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::string> problems_;
  std::vector<std::string> received_;
};

}  // namespace corvane::testing
