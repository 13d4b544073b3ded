/*
 * Keeps one process-wide table from type name to rules, which backends fill and which validation
 * and record reading consult. Lookups return copies made under the lock, so callers run the rule
 * functions without holding it.
 */
#include "config/account_rules.h"

#include <map>
#include <mutex>

#include "base/error.h"

namespace corvane::config {

namespace {

struct Registry {
  std::mutex mu;  // guards rules
  std::map<std::string, AccountRules> rules;
};

Registry& registry() {
  // Built on first use, so a type can register even while static objects are still being
  // initialised.
  static Registry r;
  return r;
}

}  // namespace

void register_account_rules(const std::string& type, AccountRules rules) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.rules[type] = std::move(rules);
}

std::optional<AccountRules> account_rules(const std::string& type) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.rules.find(type);
  if (it == r.rules.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, AccountRules> all_account_rules() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.rules;
}

bool known_account_type(const std::string& type) { return account_rules(type).has_value(); }

void check_mail_address(const Account& account) {
  if (account.email.find('@') == std::string::npos) throw Error("a valid e-mail address is required");
}

}  // namespace corvane::config
