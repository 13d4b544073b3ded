#pragma once
// The mail backend of an "imap" account: every mail operation over one
// shared IMAP connection (one lock serialises them, a dropped connection is
// dialled again once), sending through SMTP submission with copies kept in
// the Sent folder, and a change watch on a second connection of its own.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mail_backend.h"
#include "backends/imap/large_messages.h"
#include "base/context.h"
#include "base/log.h"
#include "imap/client.h"
#include "mail/part_index_cache.h"
#include "mail/raw_cache.h"
#include "mail/records.h"
#include "mail/upload_store.h"
#include "netutil/tls_options.h"

namespace corvane::imapacct {

struct Config {
  std::string imap_addr;      // "host:port" (IPv6 hosts in brackets); required
  std::string imap_security;  // "tls", "starttls", anything else plain
  std::string smtp_addr;      // "host:port"
  std::string smtp_security;  // "tls", "starttls", anything else plain
  std::string username;
  std::string password;
  std::string smtp_username;              // empty: username and password serve SMTP too
  std::string smtp_password;              // used only with smtp_username
  std::optional<netutil::TLSConfig> tls;  // for IMAP and SMTP; absent: verified defaults
  std::vector<mail::Identity> identities;
  // Folder of the attachment upload store; the service owns that store and
  // clears it on close(). Ignored when `uploads` is given.
  std::string upload_dir;
  // An upload store kept by the caller across reconnects; close() leaves it
  // alone, its owner clears it.
  std::shared_ptr<mail::UploadStore> uploads;
  std::optional<Logger> log;  // absent: the process default logger
};

// The waits of the change watch. Only tests shorten them.
struct WatchTimings {
  std::chrono::milliseconds folder_poll{300'000};
  std::chrono::milliseconds idle_period{240'000};
  std::chrono::milliseconds noop_interval{120'000};
  std::chrono::milliseconds first_retry{5'000};
  std::chrono::milliseconds max_retry{120'000};
};

class Service : public app::MailBackend, public app::ChangeWatcher, public std::enable_shared_from_this<Service> {
 public:
  app::ChangeWatcher* change_watcher() override { return this; }
  // Opens no connection. Throws "IMAP server address is missing" or the
  // upload store's error.
  explicit Service(Config cfg);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One NOOP: dials and logs in when there is no connection yet.
  void test(const Context& ctx);

  // Blocks until ctx ends: IDLE (or NOOP polling) on INBOX over a second
  // connection, plus a check of every folder's counts. on_change and
  // on_lost may be called from two threads at once. on_lost gets every
  // failed folder check and every failed reconnect of the INBOX connection;
  // the caller decides which of them mean the server is out of reach.
  void watch(const Context& ctx, const std::function<void()>& on_change,
             const std::function<void(const Error&)>& on_lost) override;

  // MailBackend.
  ReaderPtr attachment(const Context& ctx, const std::string& message_id, const std::string& attachment_id,
                       const std::string& name, const std::string& content_type) override;
  void close() override;
  void copy(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) override;
  std::string create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) override;
  void delete_messages(const Context& ctx, const std::vector<std::string>& message_ids, bool permanent,
                       const std::string& from_folder) override;
  void delete_folder(const Context& ctx, const std::string& folder_id) override;
  void empty_folder(const Context& ctx, const std::string& folder_id) override;
  std::vector<mail::Folder> folders(const Context& ctx) override;
  mail::Message get(const Context& ctx, const std::string& message_id) override;
  std::vector<mail::Identity> identities(const Context& ctx) override;
  mail::ListResult list(const Context& ctx, const mail::Query& query) override;
  void move(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) override;
  std::vector<mail::Quota> quotas(const Context& ctx) override;
  ReaderPtr raw(const Context& ctx, const std::string& message_id) override;
  void rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                     const std::optional<std::string>& new_parent_id) override;
  std::string save_draft(const Context& ctx, const mail::Draft& draft) override;
  void send(const Context& ctx, const mail::Draft& draft) override;
  void set_categories(const Context& ctx, const std::vector<std::string>& message_ids,
                      const std::vector<std::string>& add, const std::vector<std::string>& remove) override;
  void set_flags(const Context& ctx, const std::vector<std::string>& message_ids,
                 const mail::FlagChange& change) override;
  void set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) override;
  mail::Upload upload(const Context& ctx, const std::string& name, const std::string& content_type,
                      Reader& data) override;

  void set_watch_timings(const WatchTimings& t) { timings_ = t; }

 private:
  using Op = std::function<void(imap::Client&)>;
  using FolderStep = std::function<void(imap::Client&, const std::string& raw, const std::string& uid_set)>;
  struct Fetched {
    std::shared_ptr<const std::string> bytes;
    std::optional<std::vector<std::string>> flags;  // absent when served from the cache
  };

  std::unique_ptr<imap::Client> dial(const Context& ctx);
  void with_conn(const Context& ctx, const Op& op);
  // The raw name of the folder with a role; nothing when the account has none.
  std::optional<std::string> find_role(const Context& ctx, const std::string& role);
  std::string role_raw(const Context& ctx, const std::string& role);
  // Runs inside with_conn only (reads the delimiter map under its lock).
  std::string child_name(const std::string& parent_raw, const std::string& name) const;
  void ensure_selected(imap::Client& c, const std::string& raw);
  void select(imap::Client& c, const std::string& raw);
  void unselect_if(imap::Client& c, const std::string& raw);
  Fetched fetch_raw(const Context& ctx, const std::string& raw, uint32_t uid);
  // One part of a message whose index is known, streamed from the server in
  // pieces; null when the message is no longer the one indexed.
  ReaderPtr stream_indexed_part(const Context& ctx, const std::string& raw, uint32_t uid,
                                const mail::PartIndexCache::Known& known, const std::string& part);
  // A message over the raw cache's bound read part by part: its header and
  // structure, then only the parts the record shows. Nothing when the
  // message is smaller, or its structure too odd to read this way.
  std::optional<mail::Message> open_by_parts(const Context& ctx, const std::string& raw, uint32_t uid);
  // The leaves of a message over the raw cache's bound, from its structure
  // alone, noted as for an opened message. Nothing as for open_by_parts.
  std::optional<LargeMessages::Opened> learn_leaves(const Context& ctx, const std::string& raw, uint32_t uid);
  // One leaf of a message opened part by part, streamed from the server in
  // pieces; null when the message is no longer the one opened.
  ReaderPtr stream_opened_part(const Context& ctx, const std::string& raw, uint32_t uid,
                               const LargeMessages::Opened& opened, const std::string& part);
  // The rest of a part's content after its first piece, fetched piece by
  // piece on a task of the reader's and decoded as it comes. The connection
  // is free between pieces, and a reader a few pieces behind holds the next
  // fetch back.
  struct PartPieces {
    std::string folder;  // raw name
    uint32_t uid = 0;
    std::int64_t size = 0;           // of the message, which must stay the same
    std::string section;             // of BODY[…], fetched in ranges
    std::size_t at = 0;              // where the piece after `first` starts
    std::optional<std::size_t> end;  // where the content ends; else at the first short piece
    bool more = true;                // false when `first` ended the content
    std::string encoding;            // Content-Transfer-Encoding
  };
  ReaderPtr stream_pieces(const Context& ctx, PartPieces pieces, std::string first);
  // A small first piece starts the download at once; the later ones are
  // large enough that a round trip each costs little.
  static constexpr std::size_t kFirstPiece = 64 << 10;
  static constexpr std::size_t kPiece = 1 << 20;
  void for_each_folder(const Context& ctx, const std::vector<std::string>& message_ids, const FolderStep& step);
  ReaderPtr open_upload(const mail::Upload& u);

  using LostFn = std::function<void(const Error&)>;
  void poll_folders(const Context& ctx, std::chrono::milliseconds interval, const std::function<void()>& cb,
                    const LostFn& lost);
  std::string folder_fingerprint(const Context& ctx);
  Error name_refusal(const imap::StatusError& e, const std::string& name, std::string_view action) const;
  void watch_inbox(const Context& ctx, const std::function<void()>& cb, const LostFn& lost);
  void watch_once(const Context& ctx, const std::function<void()>& cb, const std::function<void()>& ready);

  Config cfg_;
  Logger log_;
  std::mutex mu_;  // the service lock: guards the four members below
  std::unique_ptr<imap::Client> conn_;
  // The client keeps naming a folder as selected after UNSELECT; this marks
  // that no folder really is until the next SELECT.
  bool unselected_ = false;
  std::map<std::string, std::string> delims_;
  std::optional<std::map<std::string, std::string>> roles_;
  mail::RawCache cache_{mail::RawCache::kDefaultLimit};
  mail::PartIndexCache parts_;
  LargeMessages large_;
  std::shared_ptr<mail::UploadStore> uploads_;
  bool owns_uploads_ = false;
  WatchTimings timings_;
};

// The service of an account; see Service(Config).
std::shared_ptr<Service> make_service(Config cfg);

}  // namespace corvane::imapacct
