#pragma once
// What a backend tells the account manager about its account type: the one
// registration per type. The manager asks this descriptor wherever accounts
// of different types are handled differently, and never names a type itself.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/account.h"
#include "app/errors.h"
#include "config/account.h"
#include "config/account_rules.h"

namespace corvane::app {

class MicrosoftSignIn;

// Which CalDAV, CardDAV and WebDAV services the manager attaches to an
// account from the addresses in its record.
enum class DavAttachment {
  none,       // the backend serves calendars, contacts and files itself
  files,      // only a WebDAV folder
  all,        // CalDAV/CardDAV and WebDAV, while the account is built
  all_later,  // as all, but after a connect in the background, so that mail is usable at once
};

struct AccountType {
  std::string name;  // the record's type, as config.json keeps it

  // What a record of this type must hold; once registered, validate knows
  // the type by them. Unset: the rules registered so far stay.
  config::AccountRules record_rules;

  // Builds and tests an account. Unset: the type is known but has no
  // backend in this build.
  Builder build;
  // Builds the account's children; unset: the type has none.
  ChildrenBuilder children;
  // True when the record itself names children, which a save then tests;
  // unset: children come from the server and a save does not open them.
  std::function<bool(const config::Account&)> record_names_children;
  // Each child watches its mail itself; otherwise the parent's session
  // announces the children's changes.
  bool children_watch = false;

  DavAttachment dav = DavAttachment::none;
  // The DAV services this backend offers to every type that attaches them;
  // one registered type offers them.
  DavConnectors dav_services;

  // Set: the secret is the grant of a Microsoft sign-in, not a password,
  // and these are the sign-ins; one registered type offers them.
  std::shared_ptr<MicrosoftSignIn> microsoft_sign_in;
  // The sender identities live in the record rather than on the server.
  bool record_identities = false;

  // The refusals of this type's servers that ask for a new password or
  // sign-in. Any registered type's counts for every account, whose DAV
  // services may be another type's. Unset: none.
  CredentialCheck rejects_credential;
};

// The children builder of a type whose builder binds the children to the
// account it built (Account::own_children). An account without them is
// logged as an error, naming what is missing, and gets no children.
ChildrenBuilder children_bound_by_builder(std::string missing);

}  // namespace corvane::app
