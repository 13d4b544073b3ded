#pragma once
// Automatic replies and inbox rules of an "exchange" account over Microsoft
// Graph: the mailbox's automatic-replies setting as the shared Vacation
// record, and the inbox's message rules as shared Rules (rules that say more
// than one condition and one action are kept as foreign rules).

#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "msgraph/client.h"
#include "pim/stores.h"

namespace corvane::exchange {

// "automatic replies and rules cannot be changed: sign in with Microsoft
// again (account settings) to grant the permission, or ask your administrator"
extern const Error ErrSettingsDenied;

class SettingsService : public pim::VacationStore, public pim::RuleStore {
 public:
  // read: the account's main client; write: the client of the mailbox
  // settings key, which makes every change; root: "/me".
  SettingsService(std::shared_ptr<msgraph::Client> read, std::shared_ptr<msgraph::Client> write, std::string root);

  pim::Vacation vacation(const Context& ctx) override;
  void set_vacation(const Context& ctx, const pim::Vacation& v) override;
  std::vector<std::string> rule_actions() override;
  std::vector<pim::Rule> rules(const Context& ctx) override;
  void set_rules(const Context& ctx, const std::vector<pim::Rule>& rules) override;

 private:
  Json auto_replies(const Context& ctx);
  std::vector<Json> graph_rules(const Context& ctx);
  std::string rules_path() const;

  std::shared_ptr<msgraph::Client> read_;
  std::shared_ptr<msgraph::Client> write_;
  std::string root_;
};

// Exposed for tests.
namespace settings_detail {
std::string text_to_html(std::string_view text);
std::string reply_text(std::string_view html);
pim::Rule to_rule(const Json& g);
Json from_rule(const pim::Rule& r);  // throws the invalid-input errors
}  // namespace settings_detail

}  // namespace corvane::exchange
