#pragma once
// One connection to an IMAP server. Commands run one at a time with their
// own tags; a refused command throws StatusError and leaves the connection
// usable, while any read or write failure closes the client for good (the
// owner dials a new one). A client serves one caller at a time.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/instant.h"
#include "base/log.h"
#include "imap/proto.h"

namespace corvane::netutil {
class Connection;
class TLSConfig;
}  // namespace corvane::netutil

namespace corvane::imap {

extern const Error ErrClosed;          // "imap: connection closed"
extern const Error ErrIMAPAuthFailed;  // "imap: authentication failed"

// A tagged reply other than OK: "imap <cmd>: <status> <text>".
class StatusError : public Error {
 public:
  StatusError(std::string status, std::string text, std::string cmd);
  const std::string& status() const { return status_; }  // NO, BAD, ... (upper-cased)
  const std::string& reply() const { return reply_; }    // the reply's text, response code included
  const std::string& cmd() const { return cmd_; }        // first word of the command, upper-cased

 private:
  std::string status_;
  std::string reply_;
  std::string cmd_;
};

// True when the chain of err holds a refused command (the connection is still usable).
bool is_status_error(const Error& err);

// Command arguments. Each is written after one blank: numbers in decimal,
// Raw verbatim, text quoted (or as a literal when it cannot be quoted),
// Literal always as a literal. Arguments refer to the caller's data, which
// must outlive the call.
struct Raw {
  std::string_view text;
};
struct Literal {
  std::string_view bytes;
};

class Arg {
 public:
  enum class Kind { integer, uint32, raw, text, literal };
  Arg(int v) : kind_(Kind::integer), num_(v) {}
  Arg(long v) : kind_(Kind::integer), num_(v) {}
  Arg(long long v) : kind_(Kind::integer), num_(v) {}
  Arg(uint32_t v) : kind_(Kind::uint32), num_(v) {}
  Arg(Raw r) : kind_(Kind::raw), text_(r.text) {}
  Arg(Literal l) : kind_(Kind::literal), text_(l.bytes) {}
  Arg(std::string_view s) : kind_(Kind::text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::text), text_(s) {}
  Arg(const char* s) : kind_(Kind::text), text_(s) {}

  Kind kind() const { return kind_; }
  int64_t number() const { return num_; }
  std::string_view text() const { return text_; }

 private:
  Kind kind_;
  int64_t num_ = 0;
  std::string_view text_;
};

// Whether a text argument goes as a quoted string (else as a literal).
bool quotable(std::string_view s);

struct MailboxInfo {
  std::string name;                     // decoded for display
  std::string raw;                      // as the server sent it; used in every command
  std::string delimiter;                // "" when the server sent NIL
  std::vector<std::string> attributes;  // as sent (\HasChildren, \Noselect, \Sent ...)
  bool subscribed = false;
  int64_t messages = 0;
  int64_t unseen = 0;
  bool has_status = false;

  bool has_attr(std::string_view attr) const;
  // "inbox", "sent", "drafts", "trash", "junk", "archive" or "".
  std::string special_use() const;
};

struct SelectResult {
  int64_t exists = 0;
  uint32_t uid_validity = 0;
  uint32_t uid_next = 0;
  bool read_only = false;
};

struct FetchItem {
  int64_t seq = 0;
  uint32_t uid = 0;
  // Item name (upper-cased, BODY.PEEK[ as BODY[, partial origin removed) -> value.
  std::map<std::string, Token> items;
  bool cut = false;  // some value was cut at the reader's element or depth limit

  // The value of an item, or a missing token.
  const Token& item(const std::string& name) const;
};

// Reads one FETCH answer; nothing when the line is not one. The second form
// moves the values out of the line.
std::optional<FetchItem> parse_fetch(const Line& line);
std::optional<FetchItem> parse_fetch(Line&& line);

struct DialOptions {
  std::chrono::milliseconds timeout{0};  // per line read and per command write; 0 means 60 s
  // The whole response of one command (IDLE cycles have their own watchdog); 0 means 10 min.
  std::chrono::milliseconds command_timeout{0};
  ReaderLimits limits;           // bounds of one response line and one command's response
  std::optional<Logger> logger;  // the process's default logger when absent
};

class Client {
 public:
  // Connects to "host:port". security: "tls" (implicit TLS), "starttls", or
  // anything else for plain text. tls: the TLS settings, or the defaults
  // (TLS 1.2 or later, verified) when null.
  static std::unique_ptr<Client> dial(const Context& ctx, std::string_view address, std::string_view security,
                                      const netutil::TLSConfig* tls, const DialOptions& options = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command. On success: the untagged and continuation lines in
  // arrival order, followed by the tagged OK line.
  std::vector<Line> execute(std::string_view command, const std::vector<Arg>& args = {});

  bool has(std::string_view capability);
  std::vector<std::string> capability();
  void login(std::string_view user, std::string_view password);
  void logout();
  bool closed();
  // Whether ENABLE UTF8=ACCEPT succeeded.
  bool utf8_enabled();

  // The raw name to send for a UTF-8 mailbox name.
  std::string mailbox_name(std::string_view name);

  // Mailbox and message commands.
  std::vector<MailboxInfo> list();
  SelectResult select(std::string_view raw, bool read_only);
  std::string selected();
  // Criteria are written verbatim; search strings go as text arguments after them.
  std::vector<uint32_t> uid_search(std::string_view criteria, const std::vector<Arg>& args = {});
  std::vector<uint32_t> uid_sort(std::string_view sort_criteria, std::string_view search_criteria,
                                 const std::vector<Arg>& args = {});
  std::vector<FetchItem> uid_fetch(std::string_view uid_set, std::string_view items);
  // The same, with the literals the sink takes passed to it as they arrive.
  std::vector<FetchItem> uid_fetch(std::string_view uid_set, std::string_view items, LiteralSink& sink);
  void uid_store(std::string_view uid_set, std::string_view op, const std::vector<std::string>& flags);
  void uid_copy(std::string_view uid_set, std::string_view target_raw);
  void uid_move(std::string_view uid_set, std::string_view target_raw);
  void delete_uids(std::string_view uid_set);
  uint32_t append(std::string_view mailbox_raw, const std::vector<std::string>& flags,
                  const std::optional<Instant>& internal_date, std::string_view message);
  void create(std::string_view raw);
  void rename(std::string_view old_raw, std::string_view new_raw);
  void delete_mailbox(std::string_view raw);
  void subscribe(std::string_view raw, bool on);
  std::vector<Line> noop();

  // One IDLE cycle on the selected mailbox; true when the mailbox changed.
  // Ends at the first update, after max_wait, or when ctx ends.
  bool idle(const Context& ctx, std::chrono::milliseconds max_wait);

 private:
  struct Source;
  Client();
  std::string next_tag();
  // execute, with the number of SEARCH or SORT numbers the answer may hold
  // (see Reader::begin_command).
  std::vector<Line> execute_expecting(std::string_view command, const std::vector<Arg>& args,
                                      uint64_t expected_numbers);
  std::vector<Line> execute_locked(std::string_view command, const std::vector<Arg>& args, uint64_t expected_numbers);
  // Starts the bounds of one command's response; no overall time limit when `timed` is false.
  void begin_response(bool timed, uint64_t expected_numbers = 0);
  // The selected mailbox's size at SELECT: what a search in it may find.
  uint64_t selected_size();
  Line read_line_raw(std::chrono::steady_clock::duration limit);
  [[noreturn]] void fail_locked(const Error& cause);
  bool has_known(std::string_view capability);
  void set_caps_from(std::string_view text);

  std::unique_ptr<netutil::Connection> conn_;
  std::unique_ptr<Source> src_;
  std::unique_ptr<Reader> rd_;
  std::mutex wmu_;  // held while anything is written
  Logger log_;
  std::mutex mu_;  // the command lock: one command (or IDLE cycle) at a time
  uint64_t tag_seq_ = 0;
  bool closed_ = false;  // guarded by mu_
  std::chrono::milliseconds timeout_{60000};
  std::chrono::milliseconds command_timeout_{600000};
  ReaderLimits limits_;
  std::chrono::steady_clock::time_point command_deadline_ = std::chrono::steady_clock::time_point::max();

  std::mutex state_mu_;  // guards the four below (read between commands)
  std::optional<std::set<std::string>> caps_;
  std::string selected_;
  uint64_t selected_exists_ = 0;
  bool utf8_ = false;
};

// The APPEND date-time form, such as 07-Mar-2024 09:05:00 +0100, at the instant's own offset.
std::string format_internal_date(const Instant& t);

}  // namespace corvane::imap
