/*
 * Opens an IMAP connection, logs in and runs commands over it one at a time. Each command is
 * written with a fresh tag, then lines are read until that tag comes back. A refusal leaves as
 * StatusError with the connection intact, while a failed read or write goes through fail_locked,
 * which closes it for good. mu_ serializes commands; state_mu_ guards the cached capabilities and
 * is also taken while mu_ is held, so code holding state_mu_ must not start a command.
 */
#include "imap/client.h"

#include <exception>

#include "base/base64.h"
#include "base/free_memory.h"
#include "base/text.h"
#include "imap/utf7.h"
#include "netutil/socket.h"
#include "netutil/tls_options.h"

namespace corvane::imap {

const Error ErrClosed = Error::known("imap: connection closed");
const Error ErrIMAPAuthFailed = Error::known("imap: authentication failed", ErrorCode::unauthenticated);

namespace {

// Marks refused commands in error chains.
const Error kRefused = Error::known("imap: command refused");

constexpr char kTagLetter = 'A';
constexpr size_t kMaxQuoted = 1000;
// LITERAL- allows literals without a go-ahead from the server only up to this many bytes.
constexpr size_t kMaxLiteralMinus = 4096;
// A message source is read through this buffer and handed on a buffer at a
// time: at 64 KiB the hand-offs made a streamed 50 MB source cost up to 1.5x
// a plain read of it, at 256 KiB under 1x (bench/imap_page_bench).
constexpr size_t kReadBuffer = 256 * 1024;

// Without a separator the whole text is the word. "AUTHENTICATE PLAIN ..." gives only
// AUTHENTICATE, which keeps credentials out of the errors built from it.
std::string first_word_upper(std::string_view command) {
  std::string_view t = trim_view(command);
  size_t end = t.find_first_of(" \t\r\n");
  return to_upper(t.substr(0, end));
}

std::vector<std::string> fields_of(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

// The base is initialized before the members, so the message is formatted while the three strings
// are still intact; the moves come afterwards.
StatusError::StatusError(std::string status, std::string text, std::string cmd)
    : Error(Error::wrap(fmt::format("imap {}: {} {}", cmd, status, text), kRefused)),
      status_(std::move(status)),
      reply_(std::move(text)),
      cmd_(std::move(cmd)) {}

// Tests for the mark in the chain and not for the C++ type, so a refusal wrapped in another Error
// is still recognized.
bool is_status_error(const Error& err) { return is(err, kRefused); }

bool quotable(std::string_view s) {
  if (s.size() > kMaxQuoted) return false;
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and the last comparison would miss
    // them without this cast.
    auto b = static_cast<unsigned char>(c);
    if (b == '\r' || b == '\n' || b == 0 || b >= 0x80) return false;
  }
  return true;
}

// Reads through the connection; the context is the dial's while connecting, else none.
struct Client::Source : ByteSource {
  // Borrowed from conn_. STARTTLS upgrades that same object, so the pointer stays valid across the
  // handshake.
  netutil::Connection* conn = nullptr;
  Context ctx;
  size_t read_some(char* buf, size_t n) override { return conn->read_some(ctx, buf, n); }
};

Client::Client() = default;

Client::~Client() {
  if (conn_) conn_->close();
}

std::unique_ptr<Client> Client::dial(const Context& ctx, std::string_view address, std::string_view security,
                                     const netutil::TLSConfig* tls, const DialOptions& options) {
  netutil::HostPort hp;
  try {
    hp = netutil::split_host_port(address);
  } catch (const Error& e) {
    throw wrapf(e, "imap: invalid address {}: {}", corvane::quote(address), e);
  }
  netutil::TLSConfig cfg = tls ? *tls : netutil::TLSConfig();
  // Implicit TLS and STARTTLS both use this copy, so the host has to be filled in before
  // connecting.
  if (cfg.server_name().empty()) cfg = cfg.with_server_name(hp.host);

  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Client> c(new Client());
  try {
    c->conn_ = netutil::Connection::dial(ctx, address, security == "tls" ? &cfg : nullptr);
  } catch (const Error& e) {
    throw wrapf(e, "imap: connect {}: {}", address, e);
  }
  c->src_ = std::make_unique<Source>();
  c->src_->conn = c->conn_.get();
  c->src_->ctx = ctx;
  c->limits_ = options.limits;
  c->rd_ = std::make_unique<Reader>(*c->src_, kReadBuffer, c->limits_);
  c->timeout_ = options.timeout.count() == 0 ? std::chrono::milliseconds(60000) : options.timeout;
  c->command_timeout_ =
      options.command_timeout.count() == 0 ? std::chrono::milliseconds(600000) : options.command_timeout;
  c->log_ = (options.logger ? *options.logger : default_logger())
                .with({{"component", "imap"}, {"addr", std::string(address)}});

  Line greeting;
  try {
    // The greeting answers no command, but it needs the reader's bounds and a deadline as well.
    c->begin_response(true);
    greeting = c->read_line_raw(c->timeout_);
  } catch (const Error& e) {
    c->conn_->close();
    throw wrapf(e, "imap: read greeting: {}", e);
  }
  if (iequals(as_string(greeting.field(0)), "BYE")) {
    c->conn_->close();
    throw errorf("imap: server refused connection: {}", greeting.text);
  }
  c->set_caps_from(greeting.text);

  if (security == "starttls") {
    try {
      c->execute("STARTTLS");
    } catch (...) {
      c->conn_->close();
      throw;
    }
    // Bytes already buffered here arrived in plain text before the handshake. Parsing them later
    // would pass them off as TLS data, so the connection is given up.
    if (c->rd_->buffered() > 0 || c->conn_->buffered() > 0) {
      c->conn_->close();
      throw Error("imap: unexpected data after STARTTLS response");
    }
    try {
      c->conn_->start_tls(ctx, cfg);
    } catch (const Error& e) {
      c->conn_->close();
      throw wrapf(e, "imap: STARTTLS handshake: {}", e);
    }
    // Reading restarts with an empty buffer on the encrypted stream. Capabilities announced before
    // TLS may no longer hold, so they are forgotten and the next has() asks again.
    c->rd_ = std::make_unique<Reader>(*c->src_, kReadBuffer, c->limits_);
    std::lock_guard s(c->state_mu_);
    c->caps_.reset();
  }
  // The dial's context may end once dialing is over; later reads must not fail because of that.
  c->src_->ctx = Context::background();
  return c;
}

std::string Client::next_tag() { return kTagLetter + std::to_string(++tag_seq_); }

void Client::begin_response(bool timed, uint64_t expected_numbers) {
  rd_->begin_command(expected_numbers);
  command_deadline_ =
      timed ? std::chrono::steady_clock::now() + command_timeout_ : std::chrono::steady_clock::time_point::max();
}

// Two limits apply, and the nearer one becomes the socket deadline. With 60 s per line and 600 s
// per command, a read starting at 570 s gets the remaining 30 s, and its timeout is reported as
// the command's limit. Other errors, and timeouts of the line limit, pass through unchanged.
Line Client::read_line_raw(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto over_time = [&] {
    return Error(fmt::format("imap: response not complete within the time limit of {:g} s for one command",
                             std::chrono::duration<double>(command_timeout_).count()),
                 NetKind::timeout);
  };
  // Checked here too, since lines already buffered never reach the socket's deadline.
  if (now >= command_deadline_) throw over_time();
  const bool overall = command_deadline_ - now < limit;
  conn_->set_read_deadline(overall ? command_deadline_ : now + limit);
  try {
    return rd_->read_line();
  } catch (const Error& e) {
    if (!overall || net_kind(e) != NetKind::timeout) throw;
    throw over_time();
  }
}

// The caller holds mu_. Later commands then fail with ErrClosed before anything is written.
void Client::fail_locked(const Error& cause) {
  closed_ = true;
  conn_->close();
  // Most causes already come from this client; one prefix is enough.
  if (cause.text().starts_with("imap: ")) throw cause;
  throw wrapf(cause, "imap: {}", cause);
}

// Consults only the cache and gives false while nothing is known. execute_locked relies on this:
// has() could start a CAPABILITY command there and block on mu_, which is already held.
bool Client::has_known(std::string_view capability) {
  std::lock_guard s(state_mu_);
  return caps_ && caps_->count(to_upper(capability)) > 0;
}

// Text without a CAPABILITY response code leaves the cached set as it was; a new list replaces it
// whole.
void Client::set_caps_from(std::string_view text) {
  auto [code, arg] = response_code(text);
  if (code != "CAPABILITY") return;
  std::set<std::string> set;
  for (auto& name : fields_of(arg)) set.insert(to_upper(name));
  std::lock_guard s(state_mu_);
  caps_ = std::move(set);
}

std::vector<Line> Client::execute(std::string_view command, const std::vector<Arg>& args) {
  return execute_expecting(command, args, 0);
}

std::vector<Line> Client::execute_expecting(std::string_view command, const std::vector<Arg>& args,
                                            uint64_t expected_numbers) {
  std::lock_guard lock(mu_);
  std::vector<Line> lines;
  try {
    lines = execute_locked(command, args, expected_numbers);
  } catch (...) {
    // A response that failed at a bound may have filled the heap with
    // pieces the allocator keeps once freed: they go back to the system.
    constexpr uint64_t kReleaseAbove = 8 << 20;
    if (rd_->held() > kReleaseAbove) give_free_memory_back();
    throw;
  }
  // After UNSELECT or CLOSE no mailbox is selected any more; a later command
  // on the same name must select it again.
  const std::string verb = first_word_upper(command);
  // Reached only after an OK, since a refused CLOSE throws above and keeps the selection.
  if (verb == "UNSELECT" || verb == "CLOSE") {
    std::lock_guard s(state_mu_);
    selected_.clear();
    selected_exists_ = 0;
  }
  return lines;
}

// The caller must hold mu_. The returned lines also include those that arrived while a literal was
// waiting for its go-ahead.
std::vector<Line> Client::execute_locked(std::string_view command, const std::vector<Arg>& args,
                                         uint64_t expected_numbers) {
  if (closed_) throw ErrClosed;
  const std::string tag = next_tag();
  const std::string verb = first_word_upper(command);
  const Context none;
  std::vector<Line> lines;
  // Must come before the writing, because waiting for a literal's go-ahead already reads lines
  // under these bounds.
  begin_response(true, expected_numbers);

  try {
    std::lock_guard w(wmu_);
    conn_->set_write_deadline(std::chrono::steady_clock::now() + timeout_);
    std::string head = tag;
    head.push_back(' ');
    head.append(command);
    conn_->write(none, head);
    for (const Arg& arg : args) {
      conn_->write(none, " ");
      // Inside the switch, continue moves on to the next argument, while break falls through to
      // the literal code below.
      switch (arg.kind()) {
        case Arg::Kind::integer:
        case Arg::Kind::uint32: conn_->write(none, std::to_string(arg.number())); continue;
        case Arg::Kind::raw: conn_->write(none, arg.text()); continue;
        case Arg::Kind::text:
          if (quotable(arg.text())) {
            conn_->write(none, quote(arg.text()));
            continue;
          }
          break;
        case Arg::Kind::literal: break;
      }
      std::string_view bytes = arg.text();
      // With only LITERAL- known, 4096 bytes go out at once as {4096+}, but 4097 are announced as
      // {4097} and wait for the server.
      bool nonsync = has_known("LITERAL+") || (has_known("LITERAL-") && bytes.size() <= kMaxLiteralMinus);
      if (nonsync) {
        conn_->write(none, fmt::format("{{{}+}}\r\n", bytes.size()));
      } else {
        conn_->write(none, fmt::format("{{{}}}\r\n", bytes.size()));
        // The announcement has to leave the buffer first; otherwise the server waits for it while
        // this side waits for the go-ahead.
        conn_->flush(none);
        for (;;) {
          Line l = read_line_raw(timeout_);
          if (l.tag == "+") break;
          // A tagged reply instead of "+" ends the command, so the literal's bytes must not be
          // sent.
          if (l.tag == tag) throw StatusError(as_string(l.field(0)), l.text, verb);
          lines.push_back(std::move(l));
        }
      }
      conn_->write(none, bytes);
    }
    conn_->write(none, "\r\n");
    conn_->flush(none);
  } catch (const StatusError&) {
    // Caught ahead of the general handler, which would close a connection that is still usable
    // after a refusal.
    throw;
  } catch (const std::exception& e) {
    fail_locked(to_error(e));
  }

  log_.debug("command", {{"tag", tag}, {"cmd", redact(command)}});

  for (;;) {
    Line l;
    try {
      l = read_line_raw(timeout_);
    } catch (const std::exception& e) {
      fail_locked(to_error(e));
    }
    if (l.tag == tag) {
      if (l.fields.empty()) throw Error(fmt::format("imap {}: tagged reply without status", verb));
      std::string status = to_upper(as_string(l.field(0)));
      set_caps_from(l.text);
      if (status != "OK") throw StatusError(std::move(status), l.text, verb);
      lines.push_back(std::move(l));
      return lines;
    }
    if (l.tag == "*") {
      // During LOGOUT a BYE is the normal prelude to the tagged OK; at other times the server is
      // hanging up.
      if (iequals(as_string(l.field(0)), "BYE") && verb != "LOGOUT") {
        fail_locked(errorf("server closed connection: {}", l.text));
      }
      lines.push_back(std::move(l));
    } else if (l.tag == "+") {
      lines.push_back(std::move(l));
    }
    // Lines with a foreign tag are dropped.
  }
}

// Asks the server only when nothing is cached. The lock's block ends before capability(), which
// locks state_mu_ itself, and a failed query counts as the capability being absent.
bool Client::has(std::string_view capability_name) {
  {
    std::lock_guard s(state_mu_);
    if (caps_) return caps_->count(to_upper(capability_name)) > 0;
  }
  try {
    capability();
  } catch (const Error&) {
    return false;
  }
  return has_known(capability_name);
}

// The returned names keep the server's spelling and duplicates, while the cached set is
// upper-cased for look-ups. An answer without a CAPABILITY line caches an empty set, so has() then
// reports false without asking again.
std::vector<std::string> Client::capability() {
  std::vector<Line> lines = execute("CAPABILITY");
  std::vector<std::string> names;
  std::set<std::string> set;
  for (const Line& l : lines) {
    if (l.tag != "*" || !iequals(as_string(l.field(0)), "CAPABILITY")) continue;
    for (size_t i = 1; i < l.fields.size(); ++i) {
      names.push_back(as_string(l.fields[i]));
      set.insert(to_upper(names.back()));
    }
  }
  std::lock_guard s(state_mu_);
  caps_ = std::move(set);
  return names;
}

void Client::login(std::string_view user, std::string_view password) {
  try {
    if (has("AUTH=PLAIN") && has("SASL-IR")) {
      // SASL PLAIN is an empty authorization identity, the user and the password, separated by NUL
      // bytes: "ann" with "pw" makes 7 bytes. SASL-IR is required because this goes on the command
      // line itself.
      std::string cred;
      cred.push_back('\0');
      cred.append(user);
      cred.push_back('\0');
      cred.append(password);
      execute("AUTHENTICATE PLAIN " + base64_encode(cred));
    } else if (has("LOGINDISABLED")) {
      throw Error("imap: server disabled LOGIN on this connection (TLS required)");
    } else {
      execute("LOGIN", {user, password});
    }
  } catch (const StatusError& e) {
    // Only NO means rejected credentials. BAD and other statuses stay StatusErrors, whereas the
    // replacement below does not carry the refusal mark.
    if (e.status() != "NO") throw;
    throw Error::wrap(fmt::format("{}: {}", ErrIMAPAuthFailed.text(), e.reply()), ErrIMAPAuthFailed);
  }
  {
    std::lock_guard s(state_mu_);
    caps_.reset();
  }
  // Servers may offer other capabilities after login, hence the reset. Calling this directly lets
  // a failure reach the caller, where has() would turn it into false.
  capability();
  if (has("ENABLE") && has("UTF8=ACCEPT")) {
    try {
      execute("ENABLE UTF8=ACCEPT");
      std::lock_guard s(state_mu_);
      utf8_ = true;
    } catch (const Error&) {
      // Names then travel in modified UTF-7 and searches name their charset.
    }
  }
}

// Does nothing on a closed client. It calls execute_locked because mu_ is already held, and it
// keeps any exception until the connection is closed, so a refused LOGOUT closes it too.
void Client::logout() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::exception_ptr failure;
  try {
    execute_locked("LOGOUT", {}, 0);
  } catch (...) {
    failure = std::current_exception();
  }
  closed_ = true;
  conn_->close();
  if (failure) std::rethrow_exception(failure);
}

// Waits for a running command to finish, because closed_ is guarded by the command lock.
bool Client::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Client::utf8_enabled() {
  std::lock_guard s(state_mu_);
  return utf8_;
}

// The result depends on whether login enabled UTF-8, so a name built before login may be in the
// wrong form afterwards. In modified UTF-7, "R&D" becomes "R&-D".
std::string Client::mailbox_name(std::string_view name) {
  if (utf8_enabled()) return std::string(name);
  return encode_mailbox(name);
}

}  // namespace corvane::imap
