/*
 * Serves address books and contacts by turning store calls into Graph requests below root_ and
 * converting the bodies both ways. Listings stream the books through one pager and one text, and
 * accept cards that were cut. Opening or changing a contact reads it under a larger budget and
 * fails if something was left out, because the card is written back afterwards. The id "contacts"
 * stands for the default folder, which has its own path and can be neither renamed nor deleted.
 * The object keeps the default folder's name and the state of the delta checks between calls.
 */
#include "backends/exchange/contact_service.h"

#include "backends/exchange/contact_convert.h"
#include "backends/exchange/graph_json.h"
#include "base/answer_pager.h"
#include "base/json.h"
#include "base/text.h"
#include "msgraph/pager.h"
#include "pim/answer_cards.h"
#include "pim/card_reading.h"
#include "pim/patch.h"

namespace corvane::exchange {

using msgraph::query;
using msgraph::seg;

namespace {
// Used by the listing and by whole_contact. A converted field that is missing here would be absent
// from the card, and save_contact would then write the contact back without its value.
const char* const kContactSelect =
    "id,parentFolderId,displayName,givenName,middleName,surname,nickName,title,generation,emailAddresses,"
    "businessPhones,homePhones,mobilePhone,businessAddress,homeAddress,otherAddress,companyName,department,jobTitle,"
    "businessHomePage,personalNotes,birthday,categories";
Error invalid_address_book(std::string text) { return Error::wrap(std::move(text), pim::ErrInvalidInput); }
}  // namespace

Json ContactService::whole_contact(const Context& ctx, const std::string& id) {
  Json g = c_->get(ctx, query(root_ + "/contacts/" + seg(id), {{"$select", kContactSelect}}));
  // Read whole: what a reading left out would be lost when written back.
  const pim::CardReading whole(ctx, pim::kMaxWholeCardValues);
  // The conversion draws on the budget of the CardReading in scope, so that object has to exist
  // before this call.
  Json card = contact_to_js(g);
  // Throws ErrCardTooLarge when the budget ran out, which stops save_contact before it writes.
  whole.refuse_if_cut();
  return card;
}

Json ContactService::contact(const Context& ctx, const std::string& id) { return whole_contact(ctx, id); }

// The logger comes from c_, not from the parameter, which has been moved from by then. This relies
// on c_ being declared before log_.
ContactService::ContactService(std::shared_ptr<msgraph::Client> client, std::string root)
    : c_(std::move(client)), root_(std::move(root)), log_(c_->log()) {}

std::string ContactService::book_path(const std::string& id) const {
  if (id.empty() || id == "contacts") return root_ + "/contacts";
  return root_ + "/contactFolders/" + seg(id) + "/contacts";
}

std::vector<Json> ContactService::folders(const Context& ctx) {
  return c_->get_all(ctx,
                     query(root_ + "/contactFolders", {{"$top", "250"}, {"$select", "id,displayName,parentFolderId"}}));
}

// Finds the name in two steps: the id of the default folder, then that folder's displayName.
// Errors on the way are swallowed, so that a failed lookup costs the name and not the whole list
// of books.
std::string ContactService::default_folder_name(const Context& ctx, const std::vector<Json>& list) {
  {
    // The lock covers the look at the cache and is released before the requests. Two callers may
    // therefore both ask Graph, and the later one's name stays.
    std::lock_guard lock(mu_);
    if (!default_name_.empty()) return default_name_;
  }
  std::string id;
  if (!list.empty()) {
    // The listed folders lie directly below the default one, so the parent of the first is the id
    // wanted. Without folders, the parent of one contact serves the same end.
    id = str(list[0], "parentFolderId");
  } else {
    try {
      Json page = c_->get(ctx, root_ + "/contacts?$top=1&$select=parentFolderId");
      const auto& v = items(page, "value");
      if (!v.empty()) id = str(v[0], "parentFolderId");
    } catch (const Error&) {
    }
  }
  std::string name;
  if (!id.empty()) {
    try {
      name = str(c_->get(ctx, root_ + "/contactFolders/" + seg(id) + "?$select=displayName"), "displayName");
    } catch (const Error&) {
    }
  }
  if (name.empty()) name = "Contacts";
  std::lock_guard lock(mu_);
  default_name_ = name;
  return name;
}

std::vector<pim::AddressBook> ContactService::address_books(const Context& ctx) {
  auto list = folders(ctx);
  std::vector<pim::AddressBook> out;
  pim::AddressBook def;
  def.id = "contacts";
  def.name = default_folder_name(ctx, list);
  def.sort_order = 0;
  def.is_default = true;
  def.my_rights.may_read = def.my_rights.may_write = true;
  out.push_back(def);
  for (size_t i = 0; i < list.size(); ++i) {
    pim::AddressBook b;
    b.id = str(list[i], "id");
    b.name = str(list[i], "displayName");
    // The default book holds 0, so folder i gets i + 1.
    b.sort_order = std::int64_t(i + 1);
    b.my_rights.may_read = b.my_rights.may_write = b.my_rights.may_delete = true;
    out.push_back(b);
  }
  return out;
}

std::string ContactService::save_address_book(const Context& ctx, const std::string& id, const std::string& name_in) {
  std::string name = trim(name_in);
  // The name is checked before the id, so a blank name for "contacts" reports the missing name.
  if (name.empty()) throw invalid_address_book("a name is required");
  if (id == "contacts") throw invalid_address_book("the default address book cannot be renamed");
  Json body{{"displayName", name}};
  // With an id this renames the folder and returns the same id; with an empty one it creates a
  // folder and returns Graph's new id.
  if (!id.empty()) {
    c_->call(ctx, "PATCH", root_ + "/contactFolders/" + seg(id), &body, nullptr);
    return id;
  }
  Json created;
  c_->call(ctx, "POST", root_ + "/contactFolders", &body, &created);
  return str(created, "id");
}

void ContactService::delete_address_book(const Context& ctx, const std::string& id) {
  if (id == "contacts") throw invalid_address_book("the default address book cannot be deleted");
  c_->call(ctx, "DELETE", root_ + "/contactFolders/" + seg(id), nullptr, nullptr);
}

std::vector<Json> ContactService::contacts(const Context& ctx, const std::vector<std::string>& book_ids) {
  // Read from the list's text, so that the cards and the list's bounds are
  // those of every list.
  Json list = json::parse(contacts_text(ctx, book_ids));
  std::vector<Json> out;
  out.reserve(list.size());
  for (auto& card : list) out.push_back(std::move(card));
  return out;
}

std::string ContactService::contacts_text(const Context& ctx, const std::vector<std::string>& book_ids) {
  std::vector<std::string> ids = book_ids;
  // An empty list of ids means the default book and all folders.
  if (ids.empty()) {
    for (const auto& b : address_books(ctx)) ids.push_back(b.id);
  }
  pim::AnswerCards text;
  AnswerPager pager(list_bounds_);
  std::string card_text;
  // Once a bound is reached, each book left is cut without a request.
  for (const auto& id : ids) {
    msgraph::each_page_item(*c_, ctx, query(book_path(id), {{"$top", "500"}, {"$select", kContactSelect}}), pager,
                            [&](Json& g) {
                              card_text.clear();
                              {
                                // The inner block ends this card's budget before the next card
                                // begins.
                                const pim::CardReading reading(ctx);
                                Json card = contact_to_js(g);
                                // Frees the Graph contact before the card is dumped, so that a
                                // large one is not held in memory along with its text.
                                g = Json();
                                card["addressBookIds"] = {{id, true}};
                                // Marks this one card as incomplete; mark_cut below is about the
                                // list.
                                if (reading.cut()) card[pim::kCardCut] = true;
                                card_text = json::dump(card);
                              }
                              // The pager is asked before the card is added. On false the card
                              // stays out and the reading stops.
                              if (!pager.keep(card_text.size())) return false;
                              text.add(card_text);
                              return true;
                            });
  }
  if (pager.cut()) {
    text.mark_cut();
    log_.warn("contact list cut short", {{"cards", pager.items()}, {"bound", pager.stopped_by()}});
  }
  return text.finish();
}

std::string ContactService::save_contact(const Context& ctx, const std::string& id, const Json& patch) {
  if (!id.empty()) {
    Json card = whole_contact(ctx, id);
    Json p = patch.is_object() ? patch : Json::object();
    // A change can neither alter the contact's identity nor move it to another book, so these keys
    // are dropped before the patch is applied.
    p.erase("id");
    p.erase("uid");
    p.erase("addressBookIds");
    try {
      pim::apply_patch(card, p);
    } catch (const Error& e) {
      throw Error::wrap(e.text(), pim::ErrInvalidInput);
    }
    // Refusals by the conversion, such as a group or 30 February, are thrown here, before the
    // PATCH.
    Json body = contact_from_js(card);
    c_->call(ctx, "PATCH", root_ + "/contacts/" + seg(id), &body, nullptr);
    return id;
  }
  std::string target = "contacts";
  if (const Json* ids = member(patch, "addressBookIds"); ids && ids->is_object()) {
    for (auto it = ids->begin(); it != ids->end(); ++it) {
      // The first book marked true is taken: {"a": false, "b": true} creates the contact in b.
      // With none marked, it goes to the default book.
      if (it.value().is_boolean() && it.value().get<bool>()) {
        target = it.key();
        break;
      }
    }
  }
  // For a new contact the patch is itself the card and is converted directly.
  Json body = contact_from_js(patch);
  Json created;
  c_->call(ctx, "POST", book_path(target), &body, &created);
  return str(created, "id");
}

void ContactService::delete_contact(const Context& ctx, const std::string& id) {
  c_->call(ctx, "DELETE", root_ + "/contacts/" + seg(id), nullptr, nullptr);
}

// Joins "id|name;" for each folder with the tracker's generation, as in "f1|Club;1". Renaming,
// adding or removing a folder shows in the text, and changed contacts show in the number.
std::string ContactService::fingerprint(const Context& ctx) {
  auto list = folders(ctx);
  delta_.check(ctx, *c_, "contacts", root_ + "/contacts/delta?$select=id");
  std::string text;
  for (const auto& f : list) {
    std::string id = str(f, "id");
    text += id + "|" + str(f, "displayName") + ";";
    delta_.check(ctx, *c_, id, root_ + "/contactFolders/" + seg(id) + "/contacts/delta?$select=id");
  }
  // The generation is read last, after the checks of the default folder and the others have had
  // their chance to raise it.
  return text + delta_.generation();
}

}  // namespace corvane::exchange
