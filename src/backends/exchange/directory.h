#pragma once
// The organisation's address book of an "exchange" account over Microsoft
// Graph: the user's relevant people, the organisation's users, its
// mail-enabled groups and its organisational contacts, asked at once,
// merged, ranked and without duplicate addresses. A source that Graph
// refuses for lack of permission is left alone for 15 minutes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "msgraph/client.h"
#include "pim/stores.h"

namespace corvane::exchange {

// "the address book of the organisation cannot be searched: sign in with
// Microsoft again to grant the permission, or ask your administrator"
extern const Error ErrDirectoryDenied;

// The cleaned search term: quotes, backslashes and control characters
// removed, blanks collapsed, at most 100 characters.
std::string directory_term(std::string_view text);
bool plausible_address(std::string_view text);

class DirectoryService : public pim::DirectoryStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // people: the client of the "#directory" key; groups: of "#directoryGroups".
  DirectoryService(std::shared_ptr<msgraph::Client> people, std::shared_ptr<msgraph::Client> groups, const Logger& log);

  std::vector<pim::DirectoryEntry> search_directory(const Context& ctx, const std::string& text, int limit) override;

  void set_clock(Clock now) { now_ = std::move(now); }  // tests

 private:
  std::vector<pim::DirectoryEntry> search_people(const Context& ctx, const std::string& term, int limit);
  std::vector<pim::DirectoryEntry> search_objects(const Context& ctx, const msgraph::Client& c, const char* kind,
                                                  const std::string& path, int limit, const std::string& term,
                                                  const std::vector<std::pair<std::string, std::string>>& extra);
  bool is_denied(const std::string& source);
  void deny(const std::string& source);

  std::shared_ptr<msgraph::Client> people_;
  std::shared_ptr<msgraph::Client> groups_;
  Logger log_;
  Clock now_;
  std::mutex mu_;  // guards denied_
  std::map<std::string, std::chrono::system_clock::time_point> denied_;
};

}  // namespace corvane::exchange
