#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "backends/dav/contacts.h"
#include "backends/dav/ids.h"
#include "pim/card_reading.h"
#include "support/dav_env.h"
#include "base/json.h"
#include "support/failure.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::failure;
using testing::radicale_client;
using testing::radicale_endpoint;
using testing::throws_is;

ContactService contact_store(const std::string& user = "alice") {
  auto ep = radicale_endpoint("carddav", user);
  return ContactService(std::move(ep.client), ep.home_set, default_logger());
}

Json card(const std::string& full, const std::string& book_id = "") {
  Json c{{"name", {{"full", full}}}, {"emails", {{"e1", {{"address", to_lower(full) + "@example.org"}}}}}};
  if (!book_id.empty()) c["addressBookIds"] = {{book_id, true}};
  return c;
}

std::vector<std::string> names(const std::vector<Json>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c["name"]["full"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CardDAV, BooksOrderRightsAndDefault) {
  auto s = contact_store();
  Context ctx;
  EXPECT_EQ(s.home(), "/alice/");
  auto books = s.address_books(ctx);
  std::vector<std::string> listed;
  for (const auto& b : books) listed.push_back(b.name);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  auto by_name = [&](const std::string& n) {
    return *std::find_if(books.begin(), books.end(), [&](const pim::AddressBook& b) { return b.name == n; });
  };
  // Directory sorts first but is read-only: People is the default.
  EXPECT_FALSE(by_name("Directory").my_rights.may_write);
  EXPECT_FALSE(by_name("Directory").is_default);
  EXPECT_TRUE(by_name("People").is_default);
  EXPECT_TRUE(by_name("People").my_rights.may_write);
  for (std::size_t i = 0; i < books.size(); ++i) EXPECT_EQ(books[i].sort_order, static_cast<std::int64_t>(i));
  // Calendars of the home set are no address books.
  EXPECT_TRUE(std::none_of(books.begin(), books.end(), [](const pim::AddressBook& b) { return b.name == "Work"; }));

  std::string id = s.save_address_book(ctx, "", " zz Friends & co ");
  books = s.address_books(ctx);
  EXPECT_EQ(by_name("zz Friends & co").id, id);
  EXPECT_EQ(s.save_address_book(ctx, id, "zz Renamed"), id);
  books = s.address_books(ctx);
  EXPECT_EQ(by_name("zz Renamed").id, id);
  EXPECT_EQ(failure([&] { s.save_address_book(ctx, id, "  "); }), "address book name is required");
  EXPECT_EQ(failure([&] { s.save_address_book(ctx, "", ""); }), "address book name is required");
  s.delete_address_book(ctx, id);
  books = s.address_books(ctx);
  EXPECT_TRUE(std::none_of(books.begin(), books.end(), [&](const pim::AddressBook& b) { return b.id == id; }));
}

TEST(CardDAV, ContactsSavedChangedListedAndDeleted) {
  auto s = contact_store();
  Context ctx;
  std::string book = s.save_address_book(ctx, "", "zz cards");
  Json ann = card("Ann", book);
  ann["uid"] = "a:b/c";
  std::string ann_id = s.save_contact(ctx, "", ann);
  EXPECT_EQ(webdav::base_name(decode_id(ann_id, s.home(), IdKind::object)), "a_b_c.vcf");
  std::string bob_id = s.save_contact(ctx, "", card("Bob", book));

  auto cards = s.contacts(ctx, {book});
  EXPECT_EQ(names(cards), (std::vector<std::string>{"Ann", "Bob"}));
  for (const auto& c : cards) EXPECT_EQ(c["addressBookIds"], Json({{book, true}}));

  // Changing keeps the id; the UID of a patch is ignored.
  EXPECT_EQ(s.save_contact(ctx, ann_id, Json{{"name", {{"full", "Ann Lee"}}}, {"uid", "zzz"}}), ann_id);
  cards = s.contacts(ctx, {book});
  EXPECT_EQ(names(cards), (std::vector<std::string>{"Ann Lee", "Bob"}));
  auto it = std::find_if(cards.begin(), cards.end(), [&](const Json& c) { return c["id"] == ann_id; });
  ASSERT_NE(it, cards.end());
  EXPECT_EQ((*it)["uid"], "a:b/c");
  EXPECT_EQ((*it)["emails"]["e1"]["address"], "ann@example.org");

  // Same UID again: the name is taken.
  EXPECT_TRUE(throws_is([&] { s.save_contact(ctx, "", ann); }, webdav::ErrPrecondition));

  s.delete_contact(ctx, bob_id);
  EXPECT_EQ(names(s.contacts(ctx, {book})), (std::vector<std::string>{"Ann Lee"}));
  // All books: the card is among them.
  auto all = s.contacts(ctx, {});
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Json& c) { return c["id"] == ann_id; }));
  s.delete_address_book(ctx, book);
}

// Moving a contact either moves it and gives the new id, or fails clearly.
TEST(CardDAV, MovingAContactGivesItsNewId) {
  auto s = contact_store();
  Context ctx;
  std::string from = s.save_address_book(ctx, "", "zz from");
  std::string to = s.save_address_book(ctx, "", "zz to");
  std::string id = s.save_contact(ctx, "", card("Mover", from));
  std::string moved = s.save_contact(ctx, id, Json{{"name", {{"full", "Moved"}}}, {"addressBookIds", {{to, true}}}});
  EXPECT_NE(moved, id);
  EXPECT_EQ(parent_of(decode_id(moved, s.home(), IdKind::object)), decode_id(to, s.home(), IdKind::collection));
  EXPECT_TRUE(s.contacts(ctx, {from}).empty());
  auto there = s.contacts(ctx, {to});
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0]["id"], moved);
  EXPECT_EQ(there[0]["name"]["full"], "Moved");

  // Naming its own book changes it in place.
  EXPECT_EQ(s.save_contact(ctx, moved, Json{{"addressBookIds", {{to, true}}}, {"notes", nullptr}}), moved);

  // Into a read-only book: the change stands in the old book, the move fails with a clear error.
  const std::string directory = encode_id("/alice/directory/");
  std::string got = failure([&] {
    s.save_contact(ctx, moved, Json{{"name", {{"full", "Stays"}}}, {"addressBookIds", {{directory, true}}}});
  });
  EXPECT_TRUE(got.starts_with("move contact to address book: ")) << got;
  EXPECT_EQ(s.contacts(ctx, {to}).at(0)["name"]["full"], "Stays");
  // A book of another account is refused before anything is written.
  EXPECT_EQ(
      failure([&] {
        s.save_contact(ctx, moved, Json{{"name", {{"full", "X"}}}, {"addressBookIds", {{encode_id("/bob/b/"), true}}}});
      }),
      "dav: object not found: id outside of the account");
  EXPECT_EQ(s.contacts(ctx, {to}).at(0)["name"]["full"], "Stays");
  s.delete_address_book(ctx, from);
  s.delete_address_book(ctx, to);
}

TEST(CardDAV, IdsAndTargetsRefusedBeforeAnyRequest) {
  auto s = contact_store();
  Context ctx;
  EXPECT_EQ(failure([&] { s.contacts(ctx, {encode_id("/bob/contacts/")}); }),
            "dav: object not found: id outside of the account");
  EXPECT_EQ(failure([&] { s.delete_contact(ctx, encode_id("/alice/people/")); }),
            "dav: object not found: not an object id");
  EXPECT_EQ(failure([&] { s.delete_address_book(ctx, encode_id("/alice/")); }),
            "dav: object not found: not a collection id");
  EXPECT_EQ(s.address_books(ctx).empty(), false);  // nothing was deleted

  // Bob's books: none; a new contact without a target has nowhere to go.
  auto bob = contact_store("bob");
  EXPECT_EQ(failure([&] { bob.save_contact(ctx, "", card("Nobody")); }), "no writable address book");
}

// More cards than one multiget takes. The list's text, written card by card
// as the cards arrive, must be what the cards encode to, across batches and
// books, odd cards and an empty book included.
TEST(CardDAV, LargeBookIsReadInBatches) {
  auto s = contact_store();
  Context ctx;
  std::string book = s.save_address_book(ctx, "", "zz big");
  std::string empty = s.save_address_book(ctx, "", "zz empty");
  const std::string href = decode_id(book, s.home(), IdKind::collection);
  auto raw = radicale_client();
  const std::string odd[] = {
      "FN:Caf\u00e9 \"Q\" \\\\ back\r\nN:Doe\\, Sr.;Ann,Bea;;;\r\nNOTE:two\\nlines\r\n"
      "EMAIL;TYPE=WORK,HOME,work:mailto:a@x\r\nTEL;TYPE=iphone,FAX:tel:+1\r\nCATEGORIES:b,a,b\r\n",
      "FN:Group\r\nN:;;;;\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nBDAY:--0415\r\nADR:;;;;;;\r\nADR:;;S 1;B;;1;D\r\n",
      "FN:\r\nN:;;;;\r\nORG:Org;;Unit\r\nTITLE:T\r\nROLE:R\r\nURL:https://x/?a=1&b\r\n",
  };
  for (int i = 0; i < 210; ++i) {
    std::string body = i < 3 ? odd[i] : "FN:Card " + std::to_string(i) + "\r\nN:;;;;\r\n";
    std::string vcf = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c" + std::to_string(i) + "\r\n" + body + "END:VCARD\r\n";
    raw.put(ctx, href + "c" + std::to_string(i) + ".vcf", "text/vcard", vcf, "", true);
  }
  auto cards = s.contacts(ctx, {book});
  EXPECT_EQ(cards.size(), 210u);  // two multigets
  EXPECT_EQ(s.contacts_text(ctx, {book}), json::encode(cards));
  EXPECT_EQ(s.contacts_text(ctx, {empty}), "[]");
  EXPECT_EQ(s.contacts_text(ctx, {empty, book}), json::encode(s.contacts(ctx, {empty, book})));
  s.delete_address_book(ctx, book);
  s.delete_address_book(ctx, empty);
}

// A list over two books, one of two multigets: the reading stops at the
// list's first bound reached, over books and batches, and every card kept
// says the list was cut.
TEST(CardDAV, ListStopsAtItsBoundsOverBooksAndBatches) {
  auto s = contact_store();
  Context ctx;
  const std::string big = s.save_address_book(ctx, "", "zz bound big");
  const std::string small = s.save_address_book(ctx, "", "zz bound small");
  auto raw = radicale_client();
  for (int i = 0; i < 210; ++i) {
    raw.put(ctx, decode_id(big, s.home(), IdKind::collection) + "b" + std::to_string(i) + ".vcf", "text/vcard",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:b" + std::to_string(i) + "\r\nFN:Big\r\nN:;;;;\r\nEND:VCARD\r\n", "",
            true);
  }
  for (int i = 0; i < 2; ++i) {
    raw.put(ctx, decode_id(small, s.home(), IdKind::collection) + "s" + std::to_string(i) + ".vcf", "text/vcard",
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:s" + std::to_string(i) + "\r\nFN:Small\r\nN:;;;;\r\nEND:VCARD\r\n", "",
            true);
  }
  const struct {
    const char* name;
    std::vector<std::string> books;
    PageBounds bounds;
    std::size_t want_big, want_small;
    bool want_cut;
  } cases[] = {
      {"cards past the bound in the first batch",
       {big, small},
       {150, SIZE_MAX, 100, std::chrono::hours(1)},
       150,
       0,
       true},
      // A book's listing and each of its batches are one request each.
      {"requests spent on the first book", {small, big}, {1000, SIZE_MAX, 2, std::chrono::hours(1)}, 0, 2, true},
      {"requests that suffice", {small, big}, {1000, SIZE_MAX, 5, std::chrono::hours(1)}, 210, 2, false},
  };
  for (const auto& c : cases) {
    s.set_list_bounds(c.bounds);
    const Json listed = json::parse(s.contacts_text(ctx, c.books));
    std::size_t in_big = 0, in_small = 0;
    for (const auto& card : listed) {
      (card["addressBookIds"].contains(big) ? in_big : in_small) += 1;
      EXPECT_EQ(card.value("answerCut", false), c.want_cut) << c.name;
    }
    EXPECT_EQ(in_big, c.want_big) << c.name;
    EXPECT_EQ(in_small, c.want_small) << c.name;
  }
  s.delete_address_book(ctx, big);
  s.delete_address_book(ctx, small);
}

// A vCard of `addresses` ADR lines with one e-mail after them.
std::string card_of_addresses(const std::string& uid, int addresses) {
  std::string vcf = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Vera Viel\r\nN:Viel;Vera;;;\r\n";
  for (int i = 0; i < addresses; ++i) vcf += "ADR;TYPE=WORK:;;Weg " + std::to_string(i) + ";Berlin;;10115;\r\n";
  return vcf + "EMAIL;TYPE=INTERNET:vera@alt.example\r\nNOTE:Alte Notiz\r\nEND:VCARD\r\n";
}

std::size_t lines_starting(const std::string& text, const std::string& start) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find("\r\n" + start, at)) != std::string::npos; ++at) ++n;
  return n;
}

// A card just past the list's bound reads one way in every list, opens
// whole, and a change made from the whole card as the editor makes it
// keeps every value; a card past the bound of a change is refused.
TEST(CardDAV, ACardTheListCutOpensWholeAndAChangeKeepsEveryValue) {
  auto s = contact_store();
  Context ctx;
  std::string book = s.save_address_book(ctx, "", "zz cut");
  const std::string href = decode_id(book, s.home(), IdKind::collection);
  auto raw = radicale_client();
  raw.put(ctx, href + "vera.vcf", "text/vcard", card_of_addresses("vera", 4'200), "", true);
  raw.put(ctx, href + "huge.vcf", "text/vcard", card_of_addresses("huge", 10'050), "", true);

  auto listed = s.contacts(ctx, {book});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(s.contacts_text(ctx, {book}), json::encode(listed));
  const auto at = listed[0]["uid"] == "vera" ? 0u : 1u;
  const std::string id = listed[at]["id"], huge = listed[1 - at]["id"];
  EXPECT_TRUE(listed[at].value(pim::kCardCut, false));
  EXPECT_LT(listed[at]["addresses"].size(), 4'200u);

  const Json whole = s.contact(ctx, id);
  EXPECT_EQ(whole["id"], id);
  EXPECT_FALSE(whole.contains(pim::kCardCut));
  EXPECT_EQ(whole["addresses"].size(), 4'200u);
  EXPECT_EQ(whole["addresses"]["a4200"]["components"][0]["value"], "Weg 4199");
  EXPECT_EQ(whole["emails"]["e1"]["address"], "vera@alt.example");
  EXPECT_EQ(whole["notes"]["n1"]["note"], "Alte Notiz");

  // What the editor sends from the whole card: a second e-mail beside the
  // first, and a phone where the card had none.
  s.save_contact(ctx, id,
                 Json{{"emails/e2", {{"address", "vera@neu.example"}}},
                      {"phones", {{"p2", {{"number", "+49 170 5"}, {"features", {{"mobile", true}}}}}}}});
  const std::string stored = raw.get(ctx, href + "vera.vcf", 64u << 20).data;
  EXPECT_EQ(lines_starting(stored, "ADR;TYPE=WORK:;;Weg "), 4'200u);
  EXPECT_NE(stored.find("\r\nADR;TYPE=WORK:;;Weg 4199;Berlin;;10115;\r\n"), std::string::npos);
  for (const char* line :
       {"EMAIL;TYPE=INTERNET:vera@alt.example", "NOTE:Alte Notiz", "FN:Vera Viel", "N:Viel;Vera;;;"}) {
    EXPECT_EQ(lines_starting(stored, line), 1u) << line;
  }
  EXPECT_NE(stored.find("vera@neu.example"), std::string::npos);
  EXPECT_NE(stored.find("+49 170 5"), std::string::npos);

  // Past the bound of a change: refused in plain words, before anything is written.
  const std::string before = raw.get(ctx, href + "huge.vcf", 64u << 20).data;
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { s.contact(ctx, huge); },
           [&] {
             s.save_contact(ctx, huge, Json{{"emails/e2", {{"address", "x@example.org"}}}});
           }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(is(e, pim::ErrCardTooLarge)) << e.text();
      EXPECT_EQ(e.code(), ErrorCode::too_large);
      EXPECT_NE(e.text().find("too large to change"), std::string::npos) << e.text();
    }
  }
  EXPECT_EQ(raw.get(ctx, href + "huge.vcf", 64u << 20).data, before);
  s.delete_address_book(ctx, book);
}

}  // namespace
}  // namespace corvane::dav
