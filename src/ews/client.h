#pragma once
// The Exchange Web Services client: SOAP 1.1 requests with bearer tokens and
// the anchor mailbox, the token renewed once after a 401, waits and retries
// when the server throttles or is busy, and the answer read into response
// messages (MIME content decoded from base64 while the answer is read).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "ews/xml.h"
#include "msgraph/client.h"
#include "netutil/http_client.h"

namespace corvane::ews {

using TokenSource = msgraph::TokenSource;

// "Exchange Web Services: access denied – ..."
extern const Error ErrEWSAccessDenied;

// A failed response message or SOAP fault, found in an error's chain.
struct ResponseCode {
  std::string code;
  std::string message;
};
Error response_error(const std::string& code, const std::string& message);
std::optional<ResponseCode> find_response_error(const Error& err);
// ErrorItemNotFound or ErrorFolderNotFound.
bool is_not_found(const Error& err);

struct ItemID {
  std::string id;
  std::string change_key;
};
struct Mailbox {
  std::string name;
  std::string email;
};
struct ExtendedProperty {
  std::string tag;   // PropertyTag
  std::string name;  // PropertyName
  std::string value;
};

struct Item {
  ItemID item_id, parent_folder_id, conversation_id;
  // The decoded MIME message; mime_error tells why it could not be decoded.
  bool has_mime = false;
  std::size_t mime_elements = 0;
  std::string mime;
  std::string mime_error;
  std::string subject;
  std::string received;
  std::int64_t size = 0;
  bool has_attachments = false;
  std::string importance;
  std::vector<std::string> categories;
  bool is_read = false;
  bool is_draft = false;
  std::string preview;
  std::optional<Mailbox> from;
  std::vector<Mailbox> to;
  std::vector<ExtendedProperty> extended;
  std::string ext(std::string_view key) const;
};

struct Folder {
  ItemID folder_id, parent_folder_id;
  std::string display_name;
  std::string folder_class;
  std::int64_t total = 0;
  std::int64_t unread = 0;
  std::vector<ExtendedProperty> extended;
  std::string ext(std::string_view key) const;
};

struct RootFolder {
  std::int64_t total = 0;
  bool includes_last = false;
  std::int64_t offset = 0;
  std::vector<Item> items;
  std::vector<Folder> folders;
};

struct ResponseMessage {
  std::string name;  // local name of the element
  std::string cls;   // ResponseClass
  std::string code;
  std::string text;
  std::vector<std::pair<std::string, std::string>> message_xml;
  std::vector<Item> items;
  std::vector<Folder> folders;
  std::optional<RootFolder> root;
  std::optional<Error> err() const;
};

// The value of the first property matching the key: a hexadecimal tag
// ("0x1090") for unnamed properties, the exact name for named ones.
std::string ext_value(const std::vector<ExtendedProperty>& props, std::string_view key);

// Elements, attributes and texts of one answer, each tens of bytes once
// read: a real answer (a page of 1,000 message summaries) has tens of
// thousands.
inline constexpr std::size_t kMaxAnswerNodes = 2'000'000;
// Every element and attribute costs one '<' or '=' of the text, every text
// one beside a '<': the marks of a piece of text, half a bound on its nodes.
std::size_t markup_marks(std::string_view text);

// Reads an answer; the body is used as scratch space and left changed. An
// answer that may hold more than kMaxAnswerNodes nodes is refused before it
// is read.
std::vector<ResponseMessage> parse_response(std::string& body, int status);

// The wait after a throttled answer: the whole seconds asked for (at most
// 30), else the attempt number squared.
std::chrono::milliseconds backoff(std::string_view retry_after, int attempt);
// The wait the first ErrorServerBusy message asks for (1 s to 30 s).
std::optional<std::chrono::milliseconds> server_busy(const std::vector<ResponseMessage>& messages);

// The whole request text around an operation element.
std::string envelope(Xml& op);

class Client {
 public:
  using SleepFn = std::function<void(const Context&, std::chrono::milliseconds)>;  // throws the ctx error

  // An unusable http client means a new one with 120 s; an empty url the
  // Exchange Online endpoint of the settings.
  Client(netutil::HttpClient hc, std::string url, std::string mailbox, std::shared_ptr<TokenSource> token,
         const Logger& log);

  const std::string& mailbox() const { return mailbox_; }
  // A client of the same connection and token acting on another mailbox.
  std::shared_ptr<Client> for_mailbox(std::string mailbox) const;
  const Logger& log() const { return log_; }

  // The answer is read up to limit bytes; a longer one fails ("Exchange Web
  // Services: the answer exceeds <n> MB").
  std::vector<ResponseMessage> call(const Context& ctx, Xml& op, std::size_t limit = kAnswerLimit) const;
  // The first message; throws when there is none or it failed.
  ResponseMessage one(const Context& ctx, Xml& op) const;
  // All messages; throws the first failed message's error.
  std::vector<ResponseMessage> all(const Context& ctx, Xml& op) const;

  void set_sleep(SleepFn fn) { sleep_ = std::move(fn); }  // tests

  // Answers without message sources are summaries, folders and small
  // records: a page of 1,000 summaries is a few megabytes.
  static constexpr std::size_t kAnswerLimit = 32u << 20;
  // An answer with the source of one message (base64 of up to 150 MB, the
  // service's own bound, with room).
  static constexpr std::size_t kMimeAnswerLimit = 300u << 20;

 private:
  netutil::HttpClient hc_;
  std::string url_;
  std::string mailbox_;
  std::shared_ptr<TokenSource> token_;
  Logger log_;
  SleepFn sleep_;
};

}  // namespace corvane::ews
