#pragma once
// The contact store of an "exchange" account over Microsoft Graph: the
// default contacts folder ("contacts") and the mailbox's contact folders as
// address books, their contacts as JSContact-shaped cards, and a change
// fingerprint.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backends/exchange/delta_tracker.h"
#include "base/answer_pager.h"
#include "base/log.h"
#include "msgraph/client.h"
#include "pim/card_bounds.h"
#include "pim/stores.h"

namespace corvane::exchange {

class ContactService : public pim::ContactStore, public pim::Fingerprinter {
 public:
  pim::Fingerprinter* contact_fingerprints() override { return this; }
  ContactService(std::shared_ptr<msgraph::Client> client, std::string root);

  std::vector<pim::AddressBook> address_books(const Context& ctx) override;
  std::vector<Json> contacts(const Context& ctx, const std::vector<std::string>& book_ids) override;
  // Every book's pages read through one pager, so that the list's bounds
  // hold across all of them while they are read.
  std::string contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) override;
  void set_list_bounds(const PageBounds& b) { list_bounds_ = b; }  // tests
  Json contact(const Context& ctx, const std::string& id) override;
  void delete_address_book(const Context& ctx, const std::string& book_id) override;
  void delete_contact(const Context& ctx, const std::string& card_id) override;
  std::string save_address_book(const Context& ctx, const std::string& book_id, const std::string& name) override;
  std::string save_contact(const Context& ctx, const std::string& card_id, const Json& patch) override;
  std::string fingerprint(const Context& ctx) override;

 private:
  std::vector<Json> folders(const Context& ctx);
  std::string default_folder_name(const Context& ctx, const std::vector<Json>& folders);
  std::string book_path(const std::string& id) const;
  Json whole_contact(const Context& ctx, const std::string& id);

  std::shared_ptr<msgraph::Client> c_;
  std::string root_;
  Logger log_;
  DeltaTracker delta_;
  PageBounds list_bounds_ = pim::kCardListBounds;
  std::mutex mu_;  // guards default_name_
  std::string default_name_;
};

}  // namespace corvane::exchange
