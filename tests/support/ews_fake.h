#pragma once
// A stateful stand-in for Exchange Web Services, written from Microsoft's
// published EWS operation documents, for tests: a mailbox with the
// distinguished folders that really stores, pages, moves, copies and
// deletes messages with their MIME content, creates and sends messages,
// manages folders, answers with varied namespace prefixes, and injects
// HTTP failures, busy answers and missing ids.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class EwsFake {
 public:
  struct Item {
    std::string id;
    std::string folder;
    std::string mime;
    std::string subject;
    std::string from_name, from_address;
    std::vector<std::pair<std::string, std::string>> to;
    std::string received;  // RFC 3339 UTC
    bool is_read = false;
    bool is_draft = false;
    std::string importance = "Normal";
    std::vector<std::string> categories;
    std::map<std::string, std::string> ext;  // "0x1090" (lower-case hex) -> value
  };
  struct Folder {
    std::string id;
    std::string name;
    std::string parent;
    std::string folder_class = "IPF.Note";
    std::string distinguished;
    std::map<std::string, std::string> ext;  // "0x10f4" or a property name -> value
  };
  struct Sent {
    std::string mime;
    std::string disposition;  // "SendAndSaveCopy" or "SendItem"
    std::map<std::string, std::string> ext;
  };
  struct Logged {
    std::string op;  // local name of the operation element
    std::string body;
    std::string authorization;
    std::string anchor;
    std::string content_type;
  };
  // Answers `times` requests whose operation is `op` (empty: any) with the
  // status and body (a fixed SOAP body when `body` is empty and status is
  // 200 and `busy_ms` is set: an ErrorServerBusy message).
  struct Fault {
    std::string op;
    int status = 0;
    std::string retry_after;
    std::string body;
    std::optional<int> busy_ms;
    bool busy_without_value = false;
    int times = 1;
  };

  EwsFake();
  ~EwsFake();
  EwsFake(const EwsFake&) = delete;
  EwsFake& operator=(const EwsFake&) = delete;

  std::string url() const;
  std::string mailbox() const { return "alice@example.com"; }
  // The bearer token the fake accepts.
  std::string token() const;
  void rotate_token();  // the old token is refused from now on
  // Takes any bearer token (tokens of the Microsoft stand-in).
  void accept_any_token(bool on);
  // Lets distinguished-folder references name this address as well.
  void share_mailbox(const std::string& address);

  void reset();
  std::string folder_id(const std::string& distinguished);
  std::string add_folder(const std::string& name, const std::string& parent,
                         const std::string& folder_class = "IPF.Note");
  void set_folder_ext(const std::string& id, const std::string& key, const std::string& value);
  std::string add_item(const std::string& folder, const std::string& mime, const std::string& received,
                       bool read = false);
  void set_item_ext(const std::string& id, const std::string& key, const std::string& value);
  void remove_item(const std::string& id);
  std::optional<Item> item(const std::string& id);
  std::vector<Item> items_in(const std::string& folder);
  std::optional<Folder> folder(const std::string& id);
  std::vector<Folder> folders();
  std::vector<Sent> sent();
  // Item ids for which GetItem answers ErrorAccessDenied.
  void refuse_item(const std::string& id);
  // CreateItem answers without item ids from now on.
  void set_omit_created_ids(bool omit);
  // The largest page FindItem hands out, whatever was asked.
  void set_page_cap(int n);

  void add_fault(const Fault& f);
  void clear_faults();
  std::vector<Logged> log();
  void clear_log();
  std::vector<std::string> ops();  // the operations of the log, in order

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace corvane::testing
