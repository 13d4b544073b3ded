/*
 * Walks a Graph list from link to link: each page read stores the link of the page after it, and
 * the next call fetches that. An empty link is the end mark for both next() and more().
 * each_page_item drives the same walk through an AnswerPager and hands out the single items.
 */
#include "msgraph/pager.h"

#include <cstdint>

#include "base/answer_pager.h"
#include "base/json.h"
#include "base/text.h"

namespace corvane::msgraph {

Json* page_items(Json& page) {
  if (!page.is_object()) return nullptr;
  for (auto it = page.begin(); it != page.end(); ++it) {
    if (iequals(it.key(), "value") && it.value().is_array()) return &it.value();
  }
  return nullptr;
}

namespace {

std::string next_link(const Json& page) {
  if (!page.is_object()) return {};
  for (auto it = page.begin(); it != page.end(); ++it) {
    if (iequals(it.key(), "@odata.nextLink") && it.value().is_string()) return it.value().get<std::string>();
  }
  return {};
}

}  // namespace

Pager::Pager(const Client& c, std::string first, PageLimits limits, HeaderPairs headers)
    : c_(c),
      link_(std::move(first)),
      what_(link_.substr(0, link_.find('?'))),
      limits_(limits),
      headers_(std::move(headers)) {}

std::optional<Json> Pager::next(const Context& ctx) {
  if (link_.empty()) return std::nullopt;
  ctx.check();
  // Noted before the fetch, so a page that links to itself is refused on the following call and
  // not fetched twice.
  if (!followed_.insert(link_).second)
    throw errorf("Microsoft Graph: the pages of {} link back to a page read before", what_);
  // Counted before the request: with max_pages at 1,000, the call for page 1,001 throws without
  // asking the server.
  if (++pages_ > limits_.max_pages)
    throw errorf("Microsoft Graph: the pages of {} are more than {}", what_, limits_.max_pages);
  Json page = c_.get(ctx, link_, headers_);
  if (const Json* items = page_items(page)) items_ += items->size();
  if (items_ > limits_.max_items) {
    throw errorf("Microsoft Graph: the pages of {} hold more than {} items", what_, limits_.max_items);
  }
  link_ = next_link(page);
  return page;
}

void each_page_item(const Client& c, const Context& ctx, const std::string& path, AnswerPager& pager,
                    const std::function<bool(Json& item)>& take, const HeaderPairs& headers) {
  // The Pager's own bounds are put out of reach, so that those of the AnswerPager decide.
  Pager pages(c, path, {SIZE_MAX, SIZE_MAX}, headers);
  pager.run(ctx, [&] {
    std::optional<Json> page = pages.next(ctx);
    if (!page) return false;
    if (Json* values = page_items(*page)) {
      for (Json& v : *values) {
        if (!take(v)) break;
      }
    }
    return pages.more();
  });
}

}  // namespace corvane::msgraph
