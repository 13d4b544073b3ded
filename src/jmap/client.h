#pragma once
// The JMAP client of one account (RFC 8620): the cached session resource,
// batched method calls with result references, blob upload and download, and
// the push event stream. Every JMAP service of the account and of its shared
// accounts goes through one Client.
//
// Credentials and tokens only ever go to the session's own host: a session
// whose API, upload, download or event-source URL names another host, or
// drops from https to http, is refused.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/reader.h"
#include "base/task_group.h"
#include "jmap/method_action.h"
#include "netutil/http_client.h"

namespace corvane {
class ChunkedText;
}

namespace corvane::jmap {

inline constexpr const char* kCore = "urn:ietf:params:jmap:core";
inline constexpr const char* kMail = "urn:ietf:params:jmap:mail";
inline constexpr const char* kSubmission = "urn:ietf:params:jmap:submission";
inline constexpr const char* kQuota = "urn:ietf:params:jmap:quota";
inline constexpr const char* kBlob = "urn:ietf:params:jmap:blob";
inline constexpr const char* kFileNode = "urn:ietf:params:jmap:filenode";
inline constexpr const char* kCalendars = "urn:ietf:params:jmap:calendars";
inline constexpr const char* kContacts = "urn:ietf:params:jmap:contacts";
inline constexpr const char* kVacation = "urn:ietf:params:jmap:vacationresponse";
inline constexpr const char* kSieve = "urn:ietf:params:jmap:sieve";
inline constexpr const char* kPrincipals = "urn:ietf:params:jmap:principals";
inline constexpr const char* kAvailability = "urn:ietf:params:jmap:principals:availability";

// "jmap: authentication failed"
extern const Error ErrJMAPAuthFailed;

struct Credentials {
  std::string username;
  std::string password;
  std::string bearer_token;  // wins over the other two when set
};

struct Account {
  std::string name;
  bool is_personal = false;
  bool is_read_only = false;
  std::map<std::string, std::string> account_capabilities;  // URI -> raw JSON
};

struct CoreCapability {
  std::int64_t max_size_upload = 0;
  int max_calls_in_request = 0;
  int max_objects_in_get = 0;
  int max_objects_in_set = 0;
};

// The session resource; shared read-only once stored.
struct Session {
  std::map<std::string, std::string> capabilities;  // URI -> raw JSON object
  std::map<std::string, Account> accounts;
  std::map<std::string, std::string> primary_accounts;
  std::string username;
  std::string api_url;
  std::string download_url;
  std::string upload_url;
  std::string event_source_url;
  std::string state;

  bool has(std::string_view capability) const;
  // Defaults: 256 objects per get and set, 16 calls per request.
  CoreCapability core_limits() const;
};
using SessionPtr = std::shared_ptr<const Session>;

// Decodes a session resource (throws on malformed JSON).
Session parse_session(std::string_view body);

// What one method answer may cost. The largest answer asked for is a page of
// up to 5,000 calendar events or one message with its text and HTML body
// values (megabytes at most); blobs are downloaded apart. 64 MB of text, two
// million values and 128 MB held once read (short values take dozens of
// times their text) stay far below what hostile answers of any shape would
// need.
inline constexpr std::size_t kAnswerBytes = 64u << 20;
inline constexpr std::size_t kAnswerValues = 2'000'000;
inline constexpr std::size_t kAnswerHeld = 128u << 20;

// Decodes a method answer within kAnswerValues and kAnswerHeld: its
// invocations, each [name, arguments, call id], and its session state
// (throws on malformed JSON or invocations). Reading stops once stop, when
// given, ends.
Json read_answer(std::string_view body, std::string* session_state, const Context* stop = nullptr);
// The same from the text as it was received, consumed as it is read.
Json read_answer(ChunkedText&& body, std::string* session_state, const Context* stop = nullptr);

// The technical text of a method-level error ("jmap <method>: <type> (<description>)").
std::string method_error_text(const std::string& method, const std::string& type, const std::string& description);
// A method-level error answer, thrown by Request::result; callers test its
// type ("cannotCalculateChanges", "unknownMethod", ...). Its text says in
// plain words which action the server refused (method_refusal); the
// technical detail goes to the log.
class MethodError : public Error {
 public:
  MethodError(std::string method, std::string type, const std::string& description)
      : MethodError(method_refusal(method, type), method, type, description) {}
  const std::string& method() const { return method_; }
  const std::string& type() const { return type_; }
  // method_error_text of the answer.
  const std::string& detail() const { return detail_; }

 private:
  MethodError(Refusal r, std::string method, std::string type, const std::string& description)
      : Error(std::move(r.text), r.code),
        method_(std::move(method)),
        type_(std::move(type)),
        detail_(method_error_text(method_, type_, description)) {}
  std::string method_;
  std::string type_;
  std::string detail_;
};

// A per-object set error: type, ": description", " [properties]".
struct SetError {
  std::string type;
  std::string description;
  std::vector<std::string> properties;
  std::string text() const;
};

// A record the server refused in a */set call. Its text says in plain words
// what was refused (set_refusal); the technical text goes to the log.
class SetRefused : public Error {
 public:
  // op is "create", "update" or "destroy"; id the record's (creation) id.
  SetRefused(std::string method, std::string op, std::string id, SetError error);
  const std::string& method() const { return method_; }
  const std::string& op() const { return op_; }
  const std::string& id() const { return id_; }
  const SetError& error() const { return error_; }
  // "<op> <id>: <SetError text>".
  std::string detail() const;

 private:
  SetRefused(Refusal r, std::string method, std::string op, std::string id, SetError error);
  std::string method_;
  std::string op_;
  std::string id_;
  SetError error_;
};

// Logs the refusal's detail ("the server refused a record") and gives it to throw.
SetRefused refused(const Logger& log, std::string method, std::string op, std::string id, SetError error);

// The answer of any */set call.
struct SetResponse {
  std::string old_state;
  std::string new_state;
  std::map<std::string, std::string> created;  // creation id -> raw JSON object
  std::map<std::string, std::string> updated;
  std::vector<std::string> destroyed;
  std::map<std::string, SetError> not_created;
  std::map<std::string, SetError> not_updated;
  std::map<std::string, SetError> not_destroyed;

  // Throws the first failure of the method's call as a SetRefused, logged on log.
  void check(const std::string& method, const Logger& log) const;
  std::string created_id(const std::string& creation_id) const;
};
SetResponse parse_set_response(const Json& args);

struct UploadResponse {
  std::string account_id;
  std::string blob_id;
  std::string type;
  std::int64_t size = 0;
};

// Normalises a server address as typed into the session URL.
std::string normalize_session_url(std::string_view address);

// RFC 3986 reference resolution; an absolute reference is returned as is.
std::string resolve_reference(const std::string& base, const std::string& ref);

// Replaces every "{name}" by the value escaped as one path segment.
std::string expand_template(std::string text, const std::map<std::string, std::string>& values);

// The server-sent-events subset of the push stream, fed piece by piece.
class EventStreamParser {
 public:
  using Handler = std::function<void(const std::string& type, const std::string& data)>;
  explicit EventStreamParser(Handler handler) : handler_(std::move(handler)) {}
  // Throws when a line is longer than 4 MiB.
  void feed(std::string_view chunk);

 private:
  void line(std::string_view l);
  Handler handler_;
  std::string buf_;
  std::string type_;
  std::string data_;
};

class Client;
using ClientPtr = std::shared_ptr<Client>;

// One batched request; used by one thread and sent once.
class Request {
 public:
  // Appends a call; gives its id ("c0", "c1", ...).
  std::string add(const std::string& method, Json args);
  void send(const Context& ctx);
  // Decodes the answer of the call into out (may be null): a MethodError
  // for an "error" answer, "jmap: no response for call <call id>" when missing.
  // The arguments are handed over: a second read of them is an error.
  void result(const std::string& call_id, Json* out) const;
  size_t size() const;

 private:
  friend class Client;
  explicit Request(Client* client, std::vector<std::string> using_);
  Client* client_;
  std::vector<std::string> using_;
  std::vector<std::pair<std::string, std::string>> calls_;  // method, call id
  std::shared_ptr<Json> invocations_;
  std::shared_ptr<Json> responses_;
};

// {"resultOf": call_id, "name": method, "path": path}
Json ref(const std::string& call_id, const std::string& method, const std::string& path);

class Client : public std::enable_shared_from_this<Client> {
  struct Private {};

 public:
  // http: a client from the account's TLS options (its time-out bounds API
  // requests; transfers use a low-speed limit instead). Throws the
  // normalisation errors.
  static ClientPtr make(netutil::HttpClient http, const std::string& session_url, Credentials creds,
                        std::optional<Logger> log = std::nullopt);
  Client(Private, netutil::HttpClient http, std::string session_url, Credentials creds, Logger log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& session_url() const { return session_url_; }
  const Logger& log() const { return log_; }
  void on_accounts_changed(std::function<void()> callback);

  // The cached session, fetched first when there is none.
  SessionPtr session(const Context& ctx);
  SessionPtr refresh_session(const Context& ctx);
  std::string account_id(const Context& ctx, const std::string& capability);
  int session_limit(const Context& ctx);
  int session_get_limit(const Context& ctx);
  // Every account other than the primary mail account that offers mail.
  std::map<std::string, Account> shared_mail_accounts(const Context& ctx);

  Request new_request(std::vector<std::string> capabilities);
  // Sends the calls; gives the "methodResponses" array.
  Json call(const Context& ctx, const std::vector<std::string>& using_, const Json& invocations);

  UploadResponse upload(const Context& ctx, const std::string& account_id, const std::string& type, Reader& data);
  // The open body and its Content-Type.
  std::pair<ReaderPtr, std::string> download(const Context& ctx, const std::string& account_id,
                                             const std::string& blob_id, const std::string& name,
                                             const std::string& type);
  // Blocks until ctx ends, reconnecting with a growing delay. While the
  // event source delivers nothing, the mail states are asked for on an
  // interval instead (changes reach cb as pushed ones would), and the event
  // source is tried again after each. Announcements reach cb merged: at most
  // one per push window, with the last state of each account and type (cb
  // runs on a thread of its own).
  void watch(const Context& ctx, const std::vector<std::string>& types,
             const std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)>& cb);
  // One connection to the event source; gives the error that ended it. A
  // burst of more than kMaxPushBurst announcements ends the connection: what
  // it named so far stands for all of it, and the back-off holds off the
  // next one.
  static constexpr std::size_t kMaxPushBurst = 65536;
  Error watch_once(const Context& ctx, const std::vector<std::string>& types,
                   const std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)>& cb);

  // Ends the background refreshes and callbacks and waits for them; later
  // ones are not started.
  void close();

  // Tests: the push back-off waits, by default 1 s doubling to 128 s.
  void set_watch_delays(std::chrono::milliseconds first, std::chrono::milliseconds ceiling);
  // Tests: the window of merged push announcements (default 500 ms).
  void set_push_window(std::chrono::milliseconds w) { push_window_ = w; }
  // Tests: the interval of the state checks without push (default 60 s).
  void set_poll_interval(std::chrono::milliseconds interval) { poll_interval_ = interval; }
  // Tests: the low-speed limit of transfers (default 60 s below 1 byte/s).
  void set_stall_limit(std::chrono::seconds s) { stall_limit_ = s; }

 private:
  friend class Request;
  void apply(netutil::HttpRequest& req) const;
  // delivered: set once the stream gave any event.
  Error watch_stream(const Context& ctx, const std::vector<std::string>& types,
                     const std::function<void(const std::map<std::string, std::map<std::string, std::string>>&)>& cb,
                     bool& delivered);
  // The mail states of the primary mail account, by account and type.
  std::map<std::string, std::map<std::string, std::string>> poll_states(const Context& ctx);
  // Runs fn on a task of its own unless the client was closed.
  void spawn(std::function<void()> fn);

  netutil::HttpClient http_;
  std::string session_url_;
  Credentials creds_;
  Logger log_;

  mutable std::shared_mutex mu_;  // guards session_, session_seq_, on_accounts_
  SessionPtr session_;
  std::uint64_t session_seq_ = 0;  // fetch order of the installed session
  std::function<void()> on_accounts_;
  std::atomic<std::uint64_t> fetch_seq_{0};

  TaskGroup tasks_;
  Context life_;  // ends with close()

  std::chrono::milliseconds watch_first_{1000};
  std::chrono::milliseconds watch_ceiling_{120000};
  std::chrono::milliseconds push_window_{500};
  std::chrono::milliseconds poll_interval_{60000};
  std::chrono::seconds stall_limit_{60};
};

// The accounts-changed test between two sessions.
bool accounts_differ(const Session& a, const Session& b);

}  // namespace corvane::jmap
