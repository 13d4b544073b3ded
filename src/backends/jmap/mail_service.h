#pragma once
// The mail backend of a "jmap" account (RFC 8621) bound to one JMAP account:
// the server's primary mail account, or a shared account shown as a child.
// Every service of an account shares the account's one jmap::Client.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mail_backend.h"
#include "base/json_fwd.h"
#include "jmap/client.h"

namespace corvane::jmapmail {

class MailService : public app::MailBackend {
 public:
  // Bound to the primary mail account; fetching the session is the
  // connection test. owns_client: close() also ends the client's background
  // work (the account's own service; shared children leave it alone).
  static std::shared_ptr<MailService> make(const Context& ctx, jmap::ClientPtr client, bool owns_client = true);
  // Bound to the given account id; no request.
  static std::shared_ptr<MailService> make_for(jmap::ClientPtr client, std::string account_id);

  MailService(jmap::ClientPtr client, std::string account_id, bool owns_client);

  const std::string& account_id() const { return account_id_; }
  const jmap::ClientPtr& client() const { return client_; }

  // MailBackend
  ReaderPtr attachment(const Context& ctx, const std::string& message_id, const std::string& attachment_id,
                       const std::string& name, const std::string& content_type) override;
  void close() override;
  void copy(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder_id) override;
  std::string create_folder(const Context& ctx, const std::string& name, const std::string& parent_id) override;
  void delete_messages(const Context& ctx, const std::vector<std::string>& ids, bool permanent,
                       const std::string& from_folder) override;
  void delete_folder(const Context& ctx, const std::string& folder_id) override;
  void empty_folder(const Context& ctx, const std::string& folder_id) override;
  std::vector<mail::Folder> folders(const Context& ctx) override;
  mail::Message get(const Context& ctx, const std::string& message_id) override;
  std::vector<mail::Identity> identities(const Context& ctx) override;
  mail::ListResult list(const Context& ctx, const mail::Query& query) override;
  void move(const Context& ctx, const std::vector<std::string>& ids, const std::string& folder_id) override;
  std::vector<mail::Quota> quotas(const Context& ctx) override;
  ReaderPtr raw(const Context& ctx, const std::string& message_id) override;
  void rename_folder(const Context& ctx, const std::string& folder_id, const std::string& new_name,
                     const std::optional<std::string>& new_parent_id) override;
  std::string save_draft(const Context& ctx, const mail::Draft& draft) override;
  void send(const Context& ctx, const mail::Draft& draft) override;
  void set_categories(const Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& add,
                      const std::vector<std::string>& remove) override;
  void set_flags(const Context& ctx, const std::vector<std::string>& ids, const mail::FlagChange& change) override;
  void set_folder_subscribed(const Context& ctx, const std::string& folder_id, bool subscribed) override;
  mail::Upload upload(const Context& ctx, const std::string& name, const std::string& content_type,
                      Reader& data) override;

  // Identity editing of the local API (identities live on the server).
  std::string save_identity(const Context& ctx, const mail::Identity& identity);
  void delete_identity(const Context& ctx, const std::string& id);

  // The mailbox id of a role; reloads the folders when none is known.
  std::string role_id(const Context& ctx, const std::string& role);

 private:
  // Applies the patches (id -> patch object) in chunks, then destroys.
  void set_emails(const Context& ctx, const std::vector<std::pair<std::string, Json>>& patches,
                  const std::vector<std::string>& destroy);
  jmap::SetResponse set_mailbox(const Context& ctx, Json args);
  // What to tell of a folder the server refused under the name: "a folder
  // named ... already exists" when another beside it has it, else that the
  // server does not accept the name; other refusals as they are. parent_id
  // is the folder's parent, or nothing for that of folder_id.
  Error folder_refusal(const Context& ctx, const jmap::SetRefused& refused, const std::string& name,
                       const std::optional<std::string>& parent_id, const std::string& folder_id);
  void copy_foreign_blobs(const Context& ctx, mail::Draft& draft);
  // The trash id, reloading a map that lacks it; empty when there is none.
  std::string trash_id(const Context& ctx);

  jmap::ClientPtr client_;
  std::string account_id_;
  bool owns_client_;
  std::mutex mu_;  // guards roles_
  std::optional<std::map<std::string, std::string>> roles_;
};

// The Email object of a draft for the drafts mailbox.
Json draft_object(const mail::Draft& draft, const std::string& drafts_id);
// A category as a keyword the server accepts and no system keyword.
std::string category_keyword(std::string_view category);
// A JSON Pointer reference token ("~" -> "~0", "/" -> "~1").
std::string pointer_escape(std::string_view token);

// Decoding of the server's records, for tests.
mail::Summary summary_of(const Json& email);
mail::Message message_of(const Json& email);
Json list_filter(const mail::Query& q);

}  // namespace corvane::jmapmail
