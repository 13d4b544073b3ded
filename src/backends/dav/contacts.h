#pragma once
// The CardDAV contact store: address books of the home set found by
// discovery, cards kept as the server's vCards and converted to and from
// the card map, written back with ETag guards; a change fingerprint for the
// account manager's poll.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/answer_pager.h"
#include "base/log.h"
#include "pim/card_bounds.h"
#include "pim/stores.h"
#include "webdav/client.h"

namespace corvane::dav {

// Cards are fetched in multiget reports of at most this many hrefs.
inline constexpr std::size_t kMultigetBatch = 200;

class ContactService : public pim::ContactStore, public pim::Fingerprinter {
 public:
  pim::Fingerprinter* contact_fingerprints() override { return this; }
  ContactService(webdav::Client client, std::string home, const Logger& log);

  std::vector<pim::AddressBook> address_books(const Context& ctx) override;
  std::vector<Json> contacts(const Context& ctx, const std::vector<std::string>& book_ids) override;
  // Each card is written as it arrives and dropped: only the text is held.
  std::string contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) override;
  Json contact(const Context& ctx, const std::string& card_id) override;
  void delete_address_book(const Context& ctx, const std::string& book_id) override;
  void delete_contact(const Context& ctx, const std::string& card_id) override;
  std::string save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) override;
  // A card whose "addressBookIds" names another book is changed, then moved
  // there, and gets the id of its new place; a failed move throws
  // "move contact to address book: %w" (the change stays in the old book).
  std::string save_contact(const Context& ctx, const std::string& card_id, const Json& patch) override;
  std::string fingerprint(const Context& ctx) override;

  const std::string& home() const { return home_; }
  void set_list_bounds(const PageBounds& b) { list_bounds_ = b; }  // tests

 private:
  std::vector<std::string> book_hrefs(const Context& ctx, const std::vector<std::string>& book_ids);
  // Hands over each card's vCard and href, holding the batch being handed
  // over and the next one being fetched; count, when given, first learns how
  // many members the book lists.
  void each_card(const Context& ctx, const std::string& book_href, webdav::ReadBudget& budget, AnswerPager& pager,
                 const std::function<void(std::string_view data, const std::string& href)>& take,
                 const std::function<void(std::size_t members)>& count = {});
  std::string target_book(const Context& ctx, const Json& object);

  webdav::Client c_;
  std::string home_;
  Logger log_;
  PageBounds list_bounds_ = pim::kCardListBounds;
};

// The addressbook-multiget body for the hrefs (already resolved paths).
std::string multiget_body(const webdav::Client& c, const std::vector<std::string>& hrefs);

}  // namespace corvane::dav
