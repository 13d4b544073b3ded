/*
 * Carries the client side of an SMTP conversation. Most commands go through cmd(), which sends one
 * line, reads the whole reply and turns an unwanted code into an Error. After read_greeting(),
 * hello() fills the extension and mechanism lists that auth() and mail() consult, and start_tls()
 * fills them anew. Message bytes bypass cmd(): data() resets the stuffer, write_data() feeds it,
 * and end_data() closes the stream and reads the verdict.
 */
#include "smtp/engine.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"

namespace corvane::smtp {
namespace {

// Reply lines are short in practice; these only stop a peer that never ends one.
constexpr size_t kMaxReplyLine = 64 * 1024;
constexpr size_t kMaxReply = 1024 * 1024;
// Input handled per step in write_data(). Stuffing adds at most one byte for each byte read, so
// pending_ holds no more than twice this.
constexpr size_t kDataChunk = 64 * 1024;

std::string decode_challenge(std::string_view in) {
  auto out = base64_decode(in, {.padding = Base64Padding::required});
  if (!out) throw Error("malformed base64 in server challenge");
  return *std::move(out);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether code starts with the digits of expect (0 accepts every code).
bool code_matches(int code, int expect) {
  if (expect <= 0) return true;
  if (expect < 10) return code / 100 == expect;
  // rcpt() passes 25: 250 and 251 both divide to 25 and are accepted, while 550 gives 55 and is
  // refused.
  if (expect < 100) return code / 10 == expect;
  return code == expect;
}

}  // namespace

std::string Reply::text() const { return join(lines, "\n"); }

Reply read_reply(netutil::Connection& conn, const Context& io) {
  Reply reply;
  size_t total = 0;
  while (true) {
    std::string line = conn.read_line(io, kMaxReplyLine);
    total += line.size();
    if (total > kMaxReply) throw Error("reply too long");
    // The length is tested before each index, so a short line such as "25" is rejected without
    // reading past its end.
    bool shaped = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && is_digit(line[1]) && is_digit(line[2]) &&
                  (line.size() == 3 || line[3] == ' ' || line[3] == '-');
    if (!shaped) throw errorf("malformed reply: {}", quote(line));
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // Code 0 means that no line has been read yet; every later line must repeat the first one's
    // code.
    if (reply.code != 0 && code != reply.code) throw errorf("malformed reply: {}", quote(line));
    reply.code = code;
    // A line without text, "250" or "334 ", still adds an empty entry, so lines has one entry per
    // line received.
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    // A hyphen after the code announces another line; a space or nothing ends the reply.
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

Error reply_error(const Reply& reply) {
  // 530 and 535: the server wants, or refused, the sign-in.
  bool refused = reply.code == 530 || reply.code == 535;
  return Error(fmt::format("{:03d} {}", reply.code, reply.text()),
               refused ? ErrorCode::unauthenticated : ErrorCode::internal);
}

void DotStuffer::write(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size() + in.size() / 64);
  for (char c : in) {
    // Only the extra dot is written here. The character itself goes on to the data branch below,
    // so ".\n" at a line start becomes "..\r\n".
    if (state_ == State::line_start) {
      if (c == '.') out += '.';
      state_ = State::data;
    }
    // The CR is already in the output, so a line feed here completes the pair without a second CR.
    // Another CR keeps the state: "\r\r\n" passes unchanged and still ends the line.
    if (state_ == State::after_cr) {
      out += c;
      if (c == '\n') {
        state_ = State::line_start;
      } else if (c != '\r') {
        state_ = State::data;
      }
      continue;
    }
    // State::data
    if (c == '\n') {
      out += "\r\n";
      state_ = State::line_start;
    } else {
      out += c;
      if (c == '\r') state_ = State::after_cr;
    }
  }
}

void DotStuffer::finish(std::string& out) {
  // Completes whatever line end is lacking, so that the final dot stands on its own line: "a" gets
  // CRLF, "a\r" only the line feed, and "a\r\n" nothing.
  switch (state_) {
    case State::data: out += "\r\n"; break;
    case State::after_cr: out += "\n"; break;
    case State::line_start: break;
  }
  out += ".\r\n";
  state_ = State::line_start;
}

Client::Client(std::shared_ptr<netutil::Connection> conn, std::string server_name, Context io)
    : conn_(std::move(conn)), server_name_(std::move(server_name)), io_(std::move(io)) {}

Client::~Client() { close(); }

void Client::close() {
  if (conn_) conn_->close();
}

void Client::read_greeting() {
  Reply r = read_reply(*conn_, io_);
  if (r.code != 220) throw reply_error(r);
}

void Client::send_line(std::string_view line) {
  // The server would take the text after a line break as a further command. Nothing has been
  // written when this throws.
  if (line.find_first_of("\r\n") != std::string_view::npos) throw Error("a line must not contain CR or LF");
  std::string out(line);
  out += "\r\n";
  conn_->write(io_, out);
  conn_->flush(io_);
}

Reply Client::cmd(int expect, std::string_view line) {
  send_line(line);
  Reply r = read_reply(*conn_, io_);
  if (!code_matches(r.code, expect)) throw reply_error(r);
  return r;
}

void Client::ehlo_or_helo() {
  // Cleared before sending, so that after a HELO fallback or a second EHLO no entry of an earlier
  // reply remains.
  ext_.clear();
  auth_mechanisms_.clear();
  // Accepts any code, because a refusal must lead to HELO and not to an exception.
  Reply r = cmd(0, "EHLO " + local_name_);
  if (r.code != 250) {
    cmd(250, "HELO " + local_name_);
    return;
  }
  // The first line is the server's greeting; each further one names an extension.
  for (size_t i = 1; i < r.lines.size(); ++i) {
    std::string_view l = r.lines[i];
    auto sp = l.find(' ');
    std::string key = to_upper(l.substr(0, sp));
    std::string params = sp == std::string_view::npos ? std::string() : std::string(l.substr(sp + 1));
    ext_[key] = params;
  }
  if (auto it = ext_.find("AUTH"); it != ext_.end()) {
    for (auto& m : split(it->second, ' ')) {
      if (!m.empty()) auth_mechanisms_.push_back(m);
    }
  }
}

void Client::hello(std::string_view local_name) {
  local_name_ = std::string(local_name);
  ehlo_or_helo();
}

std::optional<std::string> Client::extension(std::string_view name) const {
  auto it = ext_.find(to_upper(name));
  if (it == ext_.end()) return std::nullopt;
  return it->second;
}

void Client::start_tls(const netutil::TLSConfig& tls) {
  cmd(220, "STARTTLS");
  conn_->start_tls(io_, tls);
  // What the server offered before the handshake may no longer hold, so the list is asked for
  // again over TLS.
  ehlo_or_helo();
}

bool Client::is_tls() const { return conn_->is_tls(); }

void Client::auth(Auth& mechanism) {
  ServerInfo info{server_name_, is_tls(), auth_mechanisms_};
  Auth::Start start = mechanism.start(info);
  std::string line = "AUTH " + start.mechanism;
  if (start.initial_response) {
    line += ' ';
    // An empty initial response is sent as "=", which keeps it distinct from sending none.
    line += start.initial_response->empty() ? std::string("=") : base64_encode(*start.initial_response);
  }
  Reply r = cmd(0, line);
  while (true) {
    bool more = r.code == 334;
    // 334 asks for another answer and 235 is success. On success the mechanism still sees the
    // reply text, and may throw, but its answer is not sent.
    if (!more && r.code != 235) throw reply_error(r);
    std::optional<std::string> answer;
    try {
      std::string challenge = more ? decode_challenge(trim(r.text())) : r.text();
      answer = mechanism.next(challenge, more);
    } catch (const Error&) {
      // After a 235 the exchange is over and there is nothing to cancel.
      if (more) {
        // Tell the server the exchange is off; its answer does not matter.
        try {
          cmd(0, "*");
        } catch (const Error&) {
        }
      }
      throw;
    }
    if (!more) return;
    r = cmd(0, base64_encode(answer.value_or(std::string())));
  }
}

void Client::mail(std::string_view from, bool utf8_envelope) {
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  if (ext_.count("8BITMIME")) line += " BODY=8BITMIME";
  // Declared only when needed: a relay must bounce an SMTPUTF8 message that
  // its next hop cannot take.
  if (utf8_envelope && ext_.count("SMTPUTF8")) line += " SMTPUTF8";
  cmd(250, line);
}

void Client::rcpt(std::string_view to) { cmd(25, fmt::format("RCPT TO:<{}>", to)); }

void Client::data() {
  cmd(354, "DATA");
  stuffer_ = DotStuffer();
}

void Client::write_data(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, kDataChunk);
    bytes.remove_prefix(piece.size());
    pending_.clear();
    // The stuffer keeps its state between pieces, so a CR and LF split by a piece boundary are
    // still seen as one line end.
    stuffer_.write(piece, pending_);
    conn_->write(io_, pending_);
  }
}

void Client::end_data() {
  pending_.clear();
  stuffer_.finish(pending_);
  conn_->write(io_, pending_);
  conn_->flush(io_);
  Reply r = read_reply(*conn_, io_);
  if (r.code != 250) throw reply_error(r);
}

void Client::quit() {
  try {
    cmd(221, "QUIT");
  } catch (const Error&) {
    // The connection is closed even when the server answers badly or not at all; the caller still
    // gets the error.
    close();
    throw;
  }
  close();
}

}  // namespace corvane::smtp
