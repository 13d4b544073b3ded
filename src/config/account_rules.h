#pragma once
// The account types that validate knows, each with the rules of its own
// fields. Each backend registers its type's rules at start-up, so that this
// layer checks only what every account shares.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config/account.h"

namespace corvane::config {

struct AccountRules {
  // Normalises and checks the type's own fields once the shared ones are
  // trimmed; throws Error with a sentence for the user.
  std::function<void(Account&)> check;
  // The type's own fields out of a record's JSON object (the whole record or
  // its part), as config.json writes them; throws Error on a value of the
  // wrong kind. Unset: the type has no fields of its own. account_part.h
  // makes one from the part's record.
  std::function<Json(const Json&)> part;
};

// Replaces the rules of a type registered before.
void register_account_rules(const std::string& type, AccountRules rules);
// The rules of a registered type; nullopt for one that is not.
std::optional<AccountRules> account_rules(const std::string& type);
// Every registered type's rules, by type.
std::map<std::string, AccountRules> all_account_rules();
// Whether validate knows the type.
bool known_account_type(const std::string& type);

// Throws unless the account has a valid e-mail address.
void check_mail_address(const Account& account);

}  // namespace corvane::config
