#pragma once
// A stateful stand-in for the Microsoft identity platform and Microsoft
// Graph v1.0 mail, written from their published protocol documents, for
// tests: authorisation code with PKCE, refresh tokens that rotate, access
// tokens that expire, a mailbox that really stores, moves and pages
// messages with their MIME sources, JSON batches, upload sessions over
// HTTPS, and injected delays, throttling and server errors.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class MsFakeCalendar;

class MsFake {
 public:
  struct User {
    std::string id = "u-1";
    std::string display_name = "Alice Example";
    std::string mail = "alice@example.com";
    std::string upn = "alice@example.com";
    std::string tenant = "tenant-1";
  };
  // One request as the fake received it (top-level or batch item).
  struct Logged {
    std::string method;
    std::string target;  // path and query as sent, after the Graph base
    std::string authorization;
    std::string content_type;
    std::string content_range;
    std::string prefer;
    std::string accept;
    std::string body;
    bool in_batch = false;
  };
  // Answers matching requests with status (and Retry-After when not empty)
  // `times` times, after waiting `delay`.
  struct Fault {
    std::string method;         // empty: any
    std::string path_contains;  // matched against the target
    int status = 0;             // 0: only the delay
    std::string retry_after;
    int times = 1;
    std::chrono::milliseconds delay{0};
  };
  struct Attachment {
    std::string name;
    std::string content_type;
    std::string bytes;
    bool is_inline = false;
    std::string content_id;
  };
  struct Message {
    std::string id;
    std::string folder;
    std::string raw;  // MIME source; empty for messages made from JSON
    std::string subject;
    std::string from_name, from_address;
    std::vector<std::pair<std::string, std::string>> to, cc, bcc, reply_to;
    std::string received;  // RFC 3339 UTC
    bool is_read = false;
    bool is_draft = false;
    std::string flag_status = "notFlagged";
    std::vector<std::string> categories;
    std::string importance = "normal";
    std::string conversation_id;
    std::map<std::string, std::string> ext;  // property id -> value
    std::string body_type, body;
    bool read_receipt = false;
    std::vector<Attachment> attachments;
  };
  struct Folder {
    std::string id;
    std::string name;
    std::string parent;  // "" at the top
    std::string well_known;
    bool hidden = false;
    std::map<std::string, std::string> ext;
  };
  struct Sent {
    std::string raw;  // MIME of sendMail, or the draft's synthesized source
    std::string message_id;
    std::map<std::string, std::string> ext;
  };

  MsFake();
  ~MsFake();
  MsFake(const MsFake&) = delete;
  MsFake& operator=(const MsFake&) = delete;

  std::string authority() const;  // for CORVANE_MS_AUTHORITY
  std::string graph_url() const;  // for CORVANE_MS_GRAPH_URL
  std::string resource() const;   // scheme and host of graph_url()
  // The CA file that makes the HTTPS upload listener trusted.
  std::string ca_file() const;
  int port() const { return port_; }

  // ---- identity platform ----
  void set_user(const User& u);
  User user();
  // A refresh token that the token endpoint accepts (as after a sign-in).
  std::string issue_refresh_token();
  void set_token_lifetime(std::int64_t seconds);
  void set_rotation(bool rotate);
  void expire_access_tokens();
  void revoke_refresh_tokens();
  // Answer the next browser visit of the authorize endpoint with an error.
  void deny_next_sign_in(const std::string& error, const std::string& subcode);
  int token_requests();
  std::vector<std::string> token_scopes();  // "scope" of each token request

  // ---- mailbox ----
  // Resets the mailbox to the well-known folders and the sample messages.
  void reset_mailbox();
  std::string folder_id(const std::string& well_known);
  std::string add_folder(const std::string& name, const std::string& parent, bool hidden = false);
  std::string add_message(const std::string& folder, const std::string& raw, const std::string& received,
                          bool read = false);
  std::optional<Message> message(const std::string& id);
  std::vector<Message> messages_in(const std::string& folder);
  std::optional<Folder> folder(const std::string& id);
  std::vector<Folder> folders();
  std::vector<Sent> sent();
  void set_page_size(int n);  // largest page the fake hands out
  // Lets "/users/<address>" reach the mailbox as well (a shared mailbox).
  void share_mailbox(const std::string& address);

  // ---- more resources ----
  // A route of its own for resources this file does not serve: given the
  // method, the target after the Graph base, the body and the request's
  // header of that name, it answers or declines (nothing).
  struct Reply {
    int status = 200;
    std::string body;  // JSON
  };
  struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  using Route = std::function<std::optional<Reply>(const Request&)>;
  void add_route(Route route);
  // Calendars, schedules, sharing and contacts (ms_fake_calendar.h).
  MsFakeCalendar& calendar();

  // ---- faults and log ----
  void add_fault(const Fault& f);
  void clear_faults();
  std::vector<Logged> log();
  void clear_log();

  struct State;

 private:
  std::unique_ptr<State> s_;
  int port_ = 0;
  int tls_port_ = 0;
};

// A multipart message with a text part and one attachment, and a plain one.
std::string sample_mime(const std::string& subject, const std::string& from, const std::string& to,
                        bool with_attachment, const std::string& date = "Mon, 01 Jan 2024 10:00:00 +0000");

}  // namespace corvane::testing
