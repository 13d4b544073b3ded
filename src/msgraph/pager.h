#pragma once
// Following a Graph answer across its pages (@odata.nextLink) within
// bounds: a server that links on without end, back to a page already read,
// or to more items than a mailbox holds ends the loop with an error, and so
// does the end of the request's context.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/context.h"
#include "base/json_fwd.h"
#include "msgraph/client.h"

namespace corvane {
class AnswerPager;
}

namespace corvane::msgraph {

// Generous for real mailboxes: 5,000 folders or 20,000 contacts are real,
// 100,000 folders are not.
struct PageLimits {
  std::size_t max_pages = 1'000;
  std::size_t max_items = 50'000;
};

// The items of a page (its "value" list), or null when it has none.
Json* page_items(Json& page);

class Pager {
 public:
  Pager(const Client& c, std::string first, PageLimits limits = {}, HeaderPairs headers = {});

  // The next page; nothing once a page came without a next link. Throws when
  // the context has ended, a link comes a second time, or the pages pass a
  // bound ("Microsoft Graph: the pages of <path> ...", naming it).
  std::optional<Json> next(const Context& ctx);

  // The last page read linked to another.
  bool more() const { return !link_.empty(); }

  // The first link's path, for messages.
  const std::string& what() const { return what_; }

 private:
  const Client& c_;
  std::string link_;
  std::string what_;
  PageLimits limits_;
  HeaderPairs headers_;
  std::unordered_set<std::string> followed_;
  std::size_t pages_ = 0;
  std::size_t items_ = 0;
};

// The items of every page of path, each handed to take until it says to
// stop, the pages asked for through pager, so that they stop at its bounds
// over everything it reads (the pager is then cut). A link back to a page
// read before throws, as the Pager does.
void each_page_item(const Client& c, const Context& ctx, const std::string& path, AnswerPager& pager,
                    const std::function<bool(Json& item)>& take, const HeaderPairs& headers = {});

}  // namespace corvane::msgraph
