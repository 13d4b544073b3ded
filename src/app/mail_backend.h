#pragma once
// The interface through which every mail protocol plugs into the system,
// and the side interfaces through which the account manager asks more of a
// backend. Every operation that takes a Context throws corvane::Error on
// failure; network failures keep their cause in the chain (net_kind) and a
// rejected credential is one of the errors the account manager recognises.
// Message and folder ids are opaque texts owned by the backend.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/reader.h"
#include "mail/records.h"

namespace corvane::mail {
class UploadStore;
}  // namespace corvane::mail

namespace corvane::app {

class ChangeWatcher;
class ServerMail;

// The four operations through which queued offline changes are replayed
// against the live backend; every mail backend is one.
class OpReplayer {
 public:
  virtual ~OpReplayer() = default;

  // permanent: removed for good; otherwise moved to the folder whose role is
  // "trash". from_folder: the folder the messages are deleted from, or empty;
  // where a message lies in several folders it leaves only that one.
  virtual void delete_messages(const Context& ctx, const std::vector<std::string>& message_ids, bool permanent,
                               const std::string& from_folder) = 0;
  virtual void move(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) = 0;
  virtual void set_categories(const Context& ctx, const std::vector<std::string>& message_ids,
                              const std::vector<std::string>& add, const std::vector<std::string>& remove) = 0;
  // Sets or clears only the marks present in the change.
  virtual void set_flags(const Context& ctx, const std::vector<std::string>& message_ids,
                         const mail::FlagChange& change) = 0;
};

class MailBackend : public OpReplayer {
 public:
  // The decoded content of one attachment; name and content type are those
  // the listing gave. The caller owns the reader.
  virtual ReaderPtr attachment(const Context& ctx, const std::string& message_id, const std::string& attachment_id,
                               const std::string& name, const std::string& content_type) = 0;
  // Releases the connection and the upload scratch files. Never throws.
  virtual void close() = 0;
  virtual void copy(const Context& ctx, const std::vector<std::string>& message_ids, const std::string& folder_id) = 0;
  // parent_id empty: top level. Gives the new folder's id.
  virtual std::string create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) = 0;
  virtual void delete_folder(const Context& ctx, const std::string& folder_id) = 0;
  // Removes every message of the folder.
  virtual void empty_folder(const Context& ctx, const std::string& folder_id) = 0;
  // Every mail folder; the cheapest live request, also the reachability probe.
  virtual std::vector<mail::Folder> folders(const Context& ctx) = 0;
  virtual mail::Message get(const Context& ctx, const std::string& message_id) = 0;
  virtual std::vector<mail::Identity> identities(const Context& ctx) = 0;
  // One page of a folder; a live backend normalises the query itself.
  virtual mail::ListResult list(const Context& ctx, const mail::Query& query) = 0;
  // The same page as its JSON text (json::encode of list). A backend that
  // keeps the text already overrides this to hand it out without decoding.
  virtual std::string list_json(const Context& ctx, const mail::Query& query);
  // json::encode of a page, written into one string sized for it up front.
  static std::string encode_list(const mail::ListResult& list);
  // The same text for rows held elsewhere, written without copying them.
  static std::string encode_list(std::int64_t total, std::int64_t offset, std::span<const mail::Summary* const> rows);
  virtual std::vector<mail::Quota> quotas(const Context& ctx) = 0;
  // The message source (RFC 5322). The caller owns the reader.
  virtual ReaderPtr raw(const Context& ctx, const std::string& message_id) = 0;
  // An empty name keeps the name; no parent keeps the parent, an empty one
  // moves the folder to the top level.
  virtual void rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                             const std::optional<std::string>& new_parent_id) = 0;
  // Stores the draft in the drafts folder, removing the earlier version the
  // draft names. Gives the stored draft's id.
  virtual std::string save_draft(const Context& ctx, const mail::Draft& draft) = 0;
  // A refusal for a reason other than the network is final.
  virtual void send(const Context& ctx, const mail::Draft& draft) = 0;
  virtual void set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) = 0;
  // Stores an attachment for a later draft; content_type may be empty.
  virtual mail::Upload upload(const Context& ctx, const std::string& name, const std::string& content_type,
                              Reader& data) = 0;

  // What the backend offers beyond this interface; null when it does not.
  // Callers ask the account (Account::change_watcher, server_mail).
  virtual ChangeWatcher* change_watcher() { return nullptr; }
  virtual ServerMail* server_mail() { return nullptr; }
};

// Offered by live backends that can watch their mailbox (IMAP, Graph, EWS).
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // Blocks until ctx ends, calling on_change (on the watcher's own thread)
  // whenever the mailbox changed, and on_lost with the failure whenever the
  // watch lost its server and could not reach it again (the watch goes on
  // trying). Both may be called from two threads at once.
  virtual void watch(const Context& ctx, const std::function<void()>& on_change,
                     const std::function<void(const Error&)>& on_lost) = 0;
};

// Offered by a mail backend whose identities live on the server (JMAP): the
// identity route edits them there instead of in the configuration, and
// attachments forwarded between two such accounts are copied on the server.
class ServerMail {
 public:
  virtual ~ServerMail() = default;
  // The server's id of the account the service is bound to.
  virtual std::string server_account_id() const = 0;
  virtual std::vector<mail::Identity> server_identities(const Context& ctx) = 0;
  // An empty id creates an identity; gives the identity's id.
  virtual std::string save_identity(const Context& ctx, const mail::Identity& identity) = 0;
  virtual void delete_identity(const Context& ctx, const std::string& id) = 0;
};

// What the cache wrappers need of the account manager.
class OfflineTracker {
 public:
  virtual ~OfflineTracker() = default;
  virtual bool is_offline(const std::string& account_id) = 0;
  // An offline change was queued for the account.
  virtual void queued(const std::string& account_id) = 0;
  virtual void set_offline(const std::string& account_id, bool offline) = 0;
};

// The bytes of an upload a draft names: a file from the store, or, for an id
// "<message id>|<part id>" of an attachment forwarded from a message, that
// part read from the backend. Throws when neither exists any more.
ReaderPtr open_upload(MailBackend& backend, mail::UploadStore& uploads, const mail::Upload& u);

}  // namespace corvane::app
