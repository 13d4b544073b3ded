#pragma once
// More of the Graph stand-in, as routes of their own: the people, users,
// groups and organisational contacts searches, the mailbox's automatic-
// replies setting, the inbox's message rules and online meetings.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ms_fake.h"

namespace corvane::testing {

class MsFakeSettings {
 public:
  // Adds the routes to the fake; they live as long as the fake.
  explicit MsFakeSettings(MsFake& fake);

  void reset();
  // JSON texts of Graph records.
  void set_auto_replies(const std::string& json);
  std::string auto_replies();
  // Adds a rule as given (its id and sequence included); gives its id.
  std::string add_rule(const std::string& json);
  std::vector<std::string> rules();  // JSON texts, in store order
  void add_person(const std::string& json);
  void add_user(const std::string& json);
  void add_group(const std::string& json);
  void add_contact(const std::string& json);
  std::vector<std::string> meetings();  // request bodies of created meetings
  // The join link of the next meetings ("" leaves it out).
  void set_join_url(const std::optional<std::string>& url);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace corvane::testing
