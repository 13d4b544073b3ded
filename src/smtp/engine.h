#pragma once
// The SMTP client engine: replies (single and multi-line), the EHLO
// extension list, commands, the AUTH exchange in base64, and the DATA
// stream with dot-stuffing and its final line. It knows nothing of
// submission policy; send() in smtp.h drives it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netutil/socket.h"

namespace corvane::smtp {

// One reply of the server.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line after the code

  // The lines joined by line feeds.
  std::string text() const;
};

// Reads one reply. Malformed replies throw "malformed reply: <quoted line>"; replies
// of more than 1 MiB throw "reply too long". Network failures propagate
// with their NetKind.
Reply read_reply(netutil::Connection& conn, const Context& io);

// A reply whose code is not the expected one, as an error: "<code> <text>".
Error reply_error(const Reply& reply);

// What an authentication mechanism may know of the server.
struct ServerInfo {
  std::string name;               // the server name the engine was given
  bool tls = false;               // the connection is encrypted
  std::vector<std::string> auth;  // mechanisms the EHLO reply named
};

// An authentication mechanism as the AUTH exchange drives it.
class Auth {
 public:
  struct Start {
    std::string mechanism;
    std::optional<std::string> initial_response;  // nothing: none sent with AUTH
  };

  virtual ~Auth() = default;
  // Throws to abort before anything is sent.
  virtual Start start(const ServerInfo& server) = 0;
  // challenge: the decoded server challenge (or the success text when more
  // is false). Returns the answer, or nothing when there is none to send.
  virtual std::optional<std::string> next(std::string_view challenge, bool more) = 0;
};

// Turns message bytes into the DATA stream: every line that begins with "."
// gets a second one, a line feed without a carriage return before it
// becomes CRLF, and finish() ends the last line and adds the final ".".
// Works on pieces of any size.
class DotStuffer {
 public:
  // Appends the stream for `in` to `out`.
  void write(std::string_view in, std::string& out);
  // Appends the end of the data to `out`.
  void finish(std::string& out);

 private:
  enum class State { line_start, data, after_cr };
  State state_ = State::line_start;
};

// One SMTP conversation on one connection. Every call is bounded by the
// connection's deadlines and by the Context given at construction; a caller
// that wants a cancellation to surface as an I/O failure passes a Context
// that never ends and closes the connection instead. Not thread-safe, except
// close(), which may be called from any thread.
class Client {
 public:
  Client(std::shared_ptr<netutil::Connection> conn, std::string server_name, Context io = Context());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the greeting (220).
  void read_greeting();
  // EHLO, or HELO when the server refuses EHLO; keeps the extension list.
  void hello(std::string_view local_name);
  // The parameter text of an EHLO extension (empty when it has none), or
  // nothing when the server did not name it. Names compare without case.
  std::optional<std::string> extension(std::string_view name) const;
  // STARTTLS, the handshake, then EHLO again with the name of hello().
  void start_tls(const netutil::TLSConfig& tls);
  bool is_tls() const;
  // The AUTH exchange with a mechanism. A mechanism that fails in the middle
  // of the exchange cancels it with "*"; its error is rethrown.
  void auth(Auth& mechanism);
  // MAIL FROM, with BODY=8BITMIME when the server offers it, and SMTPUTF8
  // when it offers that and the envelope has addresses beyond ASCII.
  void mail(std::string_view from, bool utf8_envelope = false);
  // RCPT TO (250 or 251).
  void rcpt(std::string_view to);
  // DATA (354); then write_data() any number of times and end_data().
  void data();
  void write_data(std::string_view bytes);
  // Ends the data, flushes and reads the verdict (250).
  void end_data();
  // QUIT (221); closes the connection.
  void quit();
  void close();

 private:
  // Sends one command line and reads the reply; throws reply_error() when
  // its code does not start with the digits of `expect` (0 accepts any).
  Reply cmd(int expect, std::string_view line);
  void send_line(std::string_view line);
  void ehlo_or_helo();

  std::shared_ptr<netutil::Connection> conn_;
  std::string server_name_;
  Context io_;
  std::string local_name_;
  std::map<std::string, std::string> ext_;  // upper-cased keyword -> parameters
  std::vector<std::string> auth_mechanisms_;
  DotStuffer stuffer_;
  std::string pending_;
};

}  // namespace corvane::smtp
