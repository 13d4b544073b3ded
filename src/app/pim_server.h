#pragma once
// What a calendar-and-contact service offers beyond the store interfaces when
// its server does more than store (JMAP): invitations read and answered from
// mail attachments, address-book sharing, principals and sieve scripts. The
// API finds it on an account's `pim` service; an account whose service does
// not offer it answers "feature not supported by this account".

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json_fwd.h"
#include "mail/records.h"
#include "pim/records.h"

namespace corvane::app {

class MailBackend;

// A user, group or resource of the server that things can be shared with.
struct Principal {
  std::string id;
  std::string type;
  std::string name;
  std::string email;
  std::string description;
  bool may_share_with = false;
};
CORVANE_JSON_DECLARE(Principal);

struct SieveScript {
  std::string id;
  std::string name;
  bool is_active = false;
  std::string blob_id;
  std::string content;  // left out when empty
  // The script is longer than what is read: content holds its start only,
  // and saving it back under its id is refused.
  bool truncated = false;
};
CORVANE_JSON_DECLARE(SieveScript);

class PimServerOps {
 public:
  virtual ~PimServerOps() = default;

  // The events of an iCalendar attachment, as event objects; stores nothing.
  virtual std::vector<Json> parse_icalendar(const Context& ctx, const std::string& blob_id) = 0;
  // Records the user's answer ("accepted", "declined", "tentative") to the
  // invitation; addresses are the user's, the account's own first. Gives the
  // id of the event that carries the answer.
  virtual std::string respond_invitation(const Context& ctx, const std::string& blob_id,
                                         const std::vector<std::string>& addresses, const std::string& status) = 0;
  // Replaces the book's sharing with the map (empty: no sharing).
  virtual void share_address_book(const Context& ctx, const std::string& book_id, const pim::ShareMap& share_with) = 0;

  // Every script with its content.
  virtual std::vector<SieveScript> sieve_scripts(const Context& ctx) = 0;
  // An empty id creates the script; gives the script's id.
  virtual std::string save_sieve_script(const Context& ctx, const std::string& id, const std::string& name,
                                        const std::string& content, bool activate) = 0;
  // An empty id deactivates the active script.
  virtual void set_sieve_active(const Context& ctx, const std::string& id) = 0;
  // Destroys the script; a script the server did not destroy is an error.
  virtual void delete_sieve_script(const Context& ctx, const std::string& id) = 0;

  // With ids (even none), the principals of those ids; without, those found
  // by the text. Sorted by name.
  virtual std::vector<Principal> principals(const Context& ctx, const std::string& text,
                                            const std::optional<std::vector<std::string>>& ids) = 0;
};

// Offered by a file store whose files a mail backend of the same server can
// attach without copying them.
class StoredFileAttacher {
 public:
  virtual ~StoredFileAttacher() = default;
  // The upload record referring to the stored file, or nothing when the mail
  // backend does not share this store's connection.
  virtual std::optional<mail::Upload> attach_stored(const Context& ctx, MailBackend& mail, const std::string& path) = 0;
};

}  // namespace corvane::app
