// The Graph contact store against the Graph stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "backends/exchange/contact_service.h"
#include "base/json.h"
#include "oauth/oauth.h"
#include "pim/card_reading.h"
#include "support/ms_fake.h"
#include "support/ms_fake_calendar.h"
#include "support/graph_access.h"

namespace corvane::exchange {
namespace {

using corvane::testing::MsFake;
using ::testing::HasSubstr;

// Runs the real client and service against one fake server shared by the suite. The server's state
// is static and outlives a test, so SetUp resets it and builds a new client and service each time;
// the cached folder name and the delta state thus start empty.
class GraphContacts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake has to exist first, because the two variables are filled with its addresses.
    fake = new MsFake();
    ::setenv("CORVANE_MS_AUTHORITY", fake->authority().c_str(), 1);
    ::setenv("CORVANE_MS_GRAPH_URL", fake->graph_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    fake->clear_faults();
    fake->calendar().reset();
    fake->calendar().set_page_size(2);  // listings take several pages
    netutil::TLSOptions tls;
    // The fake's own CA file lets the client verify its TLS certificate.
    tls.ca_file = fake->ca_file();
    client = std::make_shared<msgraph::Client>(tls.http_client(std::chrono::seconds(120)), fake->graph_url(),
                                               std::make_shared<testing::Tokens>(*fake), Logger());
    svc = std::make_shared<ContactService>(client, "/me");
    // Cleared last, so that the log holds just the requests of the test body.
    fake->clear_log();
  }
  // Counts requests other than GET. Comparing the count before and after a refused call shows that
  // nothing was sent to change the mailbox.
  size_t writes() {
    size_t n = 0;
    for (const auto& l : fake->log()) n += l.method != "GET";
    return n;
  }
  static MsFake* fake;
  std::shared_ptr<msgraph::Client> client;
  std::shared_ptr<ContactService> svc;
};
MsFake* GraphContacts::fake = nullptr;

TEST_F(GraphContacts, AddressBooksAndListing) {
  auto books = svc->address_books(Context());
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0].id, "contacts");
  // With neither a folder nor a contact there is no parent id to look up, so this is the fallback
  // name.
  EXPECT_EQ(books[0].name, "Contacts");
  EXPECT_TRUE(books[0].is_default);
  EXPECT_FALSE(books[0].my_rights.may_delete);

  auto& fc = fake->calendar();
  std::string friends = fc.add_contact_folder("", "Friends");
  // Three contacts at two per page make the default book take a second page.
  for (int i = 0; i < 3; ++i) fc.add_contact("", "", R"({"displayName": "D)" + std::to_string(i) + R"("})");
  fc.add_contact("", friends, R"({"displayName": "F", "emailAddresses": [{"address": "f@example.com"}]})");
  books = svc->address_books(Context());
  ASSERT_EQ(books.size(), 2u);
  EXPECT_EQ(books[1].id, friends);
  EXPECT_EQ(books[1].sort_order, 1);
  EXPECT_TRUE(books[1].my_rights.may_delete);
  auto cards = svc->contacts(Context(), {"contacts", friends});
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0]["addressBookIds"], Json({{"contacts", true}}));
  // Cards come in the order of the books asked for, and the third one of the default book comes
  // from its second page.
  EXPECT_EQ(cards[2]["name"]["full"], "D2");
  EXPECT_EQ(cards[3]["addressBookIds"], Json({{friends, true}}));
  EXPECT_EQ(cards[3]["emails"]["e1"]["address"], "f@example.com");
  // No ids means every book, which gives the same four cards.
  EXPECT_EQ(svc->contacts(Context(), {}).size(), 4u);
}

// Lists of many books read in pages of two: the reading stops at the list's
// first bound reached, over all its books, and asks nothing of the books
// after it; every card kept says the list was cut.
TEST_F(GraphContacts, ListStopsAskingAcrossItsBooksAtItsBoundsAndSaysItWasCut) {
  // The bounds read as cards, bytes, pages and time. In the last case, five pages of two contacts
  // yield 8 cards and not 10: the empty default book is read first and uses up one page, which
  // leaves four pages for the folder.
  const struct {
    const char* name;
    int books, per_book;
    // Length of each contact's notes, which sets the size of its card.
    std::size_t note;
    PageBounds bounds;
    // With a bound of 7 cards and 3 per book, two books give 6 and the third gives one more, so
    // books 3 to 5 are not asked. With 50,000 bytes, two cards with 20,000 characters of notes
    // stay below the bound; the third passes it, is still kept, and ends the list within the first
    // book.
    std::size_t want_cards;
    int want_books_read;  // of the books made, in order
  } cases[] = {
      {"a whole list", 3, 3, 10, {100, 1 << 20, 100, std::chrono::seconds(60)}, 9, 3},
      {"many books of small contacts", 6, 3, 10, {7, 1 << 20, 100, std::chrono::seconds(60)}, 7, 3},
      {"few pages of huge contacts", 4, 3, 20'000, {100, 50'000, 100, std::chrono::seconds(60)}, 3, 1},
      {"pages without end", 1, 40, 10, {100, 1 << 20, 5, std::chrono::seconds(60)}, 8, 1},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so each starts from an emptied mailbox. The page size is set
    // again after the reset, as in SetUp.
    fake->calendar().reset();
    fake->calendar().set_page_size(2);
    auto& fc = fake->calendar();
    std::vector<std::string> books;
    for (int b = 0; b < c.books; ++b) {
      books.push_back(fc.add_contact_folder("", "Book " + std::to_string(b)));
      for (int i = 0; i < c.per_book; ++i) {
        fc.add_contact(
            "", books.back(),
            Json{{"displayName", fmt::format("C{}-{}", b, i)}, {"personalNotes", std::string(c.note, 'n')}}.dump());
      }
    }
    svc->set_list_bounds(c.bounds);
    fake->clear_log();
    // No ids are given, so the service finds the books itself and puts the default one in front of
    // those made here.
    const Json listed = json::parse(svc->contacts_text(Context(), {}));
    EXPECT_EQ(listed.size(), c.want_cards) << c.name;
    // A list is cut exactly when fewer cards are wanted than were made. In the first case 3 * 3 =
    // 9 are wanted, so no card may carry the mark.
    const bool cut = c.want_cards < static_cast<std::size_t>(c.books * c.per_book);
    for (const auto& card : listed) EXPECT_EQ(card.value("answerCut", false), cut) << c.name;
    for (int b = 0; b < c.books; ++b) {
      bool asked = false;
      // Looks for the book's id in the path of its contacts request. The listing of the folders
      // themselves does not match.
      for (const auto& l : fake->log()) asked |= l.target.find(books[b] + "/contacts") != std::string::npos;
      EXPECT_EQ(asked, b < c.want_books_read) << c.name << ": book " << b;
    }
  }
}

// A contact of 200,000 categories beside a real one: the list shows what
// the costly contact's bound read and says it was cut, the real one shows
// whole; a change of the costly one is refused before anything is written.
TEST_F(GraphContacts, AContactOfManyCategoriesShowsWhatItsBoundReadAndARealContactShowsWhole) {
  auto& fc = fake->calendar();
  Json categories = Json::array();
  // Far more values than either budget allows, so this contact is cut in a list and refused when
  // read whole.
  for (int i = 0; i < 200'000; ++i) categories.push_back("c" + std::to_string(i));
  const std::string costly =
      fc.add_contact("", "", Json{{"displayName", "Many"}, {"categories", std::move(categories)}}.dump());
  const std::string real = fc.add_contact("", "", R"({"displayName": "Ann Example", "givenName": "Ann",
    "emailAddresses": [{"address": "ann@example.com"}, {"address": "ann@home.example"}],
    "businessPhones": ["+49 30 1"], "homePhones": ["+49 30 2"], "mobilePhone": "+49 170 3",
    "businessAddress": {"street": "Main Street 1", "city": "Berlin", "postalCode": "10115"},
    "companyName": "Example Ltd", "categories": ["customers", "fair"]})");
  const Json listed = json::parse(svc->contacts_text(Context(), {"contacts"}));
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& card : listed) {
    // The list itself is complete with both contacts. answerCut speaks of the list and cardCut of
    // a single card, so one can be set without the other.
    EXPECT_FALSE(card.contains("answerCut"));
    if (card["id"] == real) {
      EXPECT_FALSE(card.contains("cardCut"));
      EXPECT_EQ(card["emails"].size(), 2u);
      EXPECT_EQ(card["phones"].size(), 3u);
      EXPECT_EQ(card["keywords"], Json({{"customers", true}, {"fair", true}}));
    } else {
      EXPECT_EQ(card["id"], costly);
      EXPECT_TRUE(card.value("cardCut", false));
      EXPECT_EQ(card["name"]["full"], "Many");
      // The categories are read from the front until the budget ends, so the first one is among
      // those kept.
      EXPECT_EQ(card["keywords"].begin().key(), "c0");
      // An upper limit and not an exact count, since the test leaves open how much of the budget
      // other values take.
      EXPECT_LE(card["keywords"].size(), static_cast<std::size_t>(pim::kMaxCardValues));
    }
  }
  const size_t before = writes();
  try {
    // The patch touches just the name, yet the whole contact must be read first, and that reading
    // refuses it.
    svc->save_contact(Context(), costly, Json{{"name/full", "Changed"}});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, pim::ErrCardTooLarge)) << e.text();
  }
  EXPECT_EQ(writes(), before);
  // Opened for a change: whole within the bound of a change, refused past it.
  Json some = Json::array();
  // 5,000 lies between the two budgets: too many for a card in a list, few enough for a contact
  // opened on its own.
  for (int i = 0; i < 5'000; ++i) some.push_back("k" + std::to_string(i));
  const std::string cut = fc.add_contact("", "", Json{{"displayName", "Some"}, {"categories", std::move(some)}}.dump());
  for (const auto& card : json::parse(svc->contacts_text(Context(), {"contacts"}))) {
    if (card["id"] == cut) {
      EXPECT_TRUE(card.value("cardCut", false));
    }
  }
  const Json whole = svc->contact(Context(), cut);
  EXPECT_EQ(whole["id"], cut);
  EXPECT_FALSE(whole.contains("cardCut"));
  EXPECT_EQ(whole["keywords"].size(), 5'000u);
  try {
    svc->contact(Context(), costly);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(is(e, pim::ErrCardTooLarge)) << e.text();
  }
  // The costly neighbour does not stand in the way of changing an ordinary contact. The result is
  // read from the fake's store and not through the service.
  svc->save_contact(Context(), real, Json{{"name/full", "Ann B. Example"}});
  EXPECT_EQ(Json::parse(*fc.contact(real))["displayName"], "Ann B. Example");
}

TEST_F(GraphContacts, SavingCards) {
  auto& fc = fake->calendar();
  std::string friends = fc.add_contact_folder("", "Friends");
  std::string a = svc->save_contact(Context(), "", Json::parse(R"({"name": {"full": "Ann"}})"));
  std::string b =
      svc->save_contact(Context(), "", Json{{"name", {{"full", "Bo"}}}, {"addressBookIds", {{friends, true}}}});
  // Without addressBookIds the new contact goes to the default folder. The test has no id for that
  // folder, so it checks that the parent is not the other one.
  EXPECT_NE(Json::parse(*fc.contact(a))["parentFolderId"], friends);
  EXPECT_EQ(Json::parse(*fc.contact(b))["parentFolderId"], friends);

  // Tries to move the contact and to give it another id along with a real change. The service
  // drops both keys and applies the title.
  svc->save_contact(Context(), b, Json::parse(R"({"addressBookIds": {"contacts": true}, "id": "other",
    "titles": {"t": {"name": "Chief"}}})"));
  Json stored = Json::parse(*fc.contact(b));
  EXPECT_EQ(stored["parentFolderId"], friends);
  EXPECT_EQ(stored["id"], b);
  EXPECT_EQ(stored["jobTitle"], "Chief");
  // The patch did not name this field. It survives because the change is applied to the full card
  // before that is written back.
  EXPECT_EQ(stored["displayName"], "Bo");

  size_t before = writes();
  // A new group, a contact turned into a group by a patch, and a birthday on 30 February. The last
  // two are first read from Graph, which is why writes are counted and not requests.
  for (const auto& [id, card] : std::vector<std::pair<std::string, const char*>>{
           {"", R"({"kind": "group", "name": {"full": "Team"}})"},
           {b, R"({"kind": "group"})"},
           {b, R"({"anniversaries": {"b": {"kind": "birth", "date": {"year": 1990, "month": 2, "day": 30}}}})"},
       }) {
    EXPECT_THROW(svc->save_contact(Context(), id, Json::parse(card)), Error) << card;
  }
  EXPECT_EQ(writes(), before);  // nothing was sent
}

TEST_F(GraphContacts, AddressBookRules) {
  // Expects the exact message, and reports a failure if the call goes through.
  auto fails = [&](const std::string& id, const std::string& name, const char* text) {
    try {
      svc->save_address_book(Context(), id, name);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  // Both rules are broken here, and the name is the one reported because it is checked first.
  fails("contacts", " ", "a name is required");
  fails("contacts", "Mine", "the default address book cannot be renamed");
  fails("", "", "a name is required");
  std::string id = svc->save_address_book(Context(), "", " Club ");
  EXPECT_EQ(svc->save_address_book(Context(), id, "Club 2"), id);
  // Index 1, because the default book stands at 0.
  EXPECT_EQ(svc->address_books(Context())[1].name, "Club 2");
  try {
    svc->delete_address_book(Context(), "contacts");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the default address book cannot be deleted");
  }
  // The same call that was refused for the default book works for a folder, and just the default
  // book is left.
  svc->delete_address_book(Context(), id);
  EXPECT_EQ(svc->address_books(Context()).size(), 1u);
}

TEST_F(GraphContacts, FingerprintFollowsChanges) {
  auto& fc = fake->calendar();
  std::string club = fc.add_contact_folder("", "Club");
  fc.add_contact("", "", R"({"displayName": "A"})");
  std::string f1 = svc->fingerprint(Context());
  // The first call sets the starting point: the contact already present does not count as a
  // change, so the generation is 0.
  EXPECT_EQ(f1, club + "|Club;0");
  // Two calls with no change between them must match, or callers would see changes that did not
  // happen.
  EXPECT_EQ(svc->fingerprint(Context()), f1);
  std::string id =
      svc->save_contact(Context(), "", Json{{"name", {{"full", "B"}}}, {"addressBookIds", {{club, true}}}});
  std::string f2 = svc->fingerprint(Context());
  // The contact was added to the folder and not to the default book, so this shows that folders
  // are checked too.
  EXPECT_EQ(f2, club + "|Club;1");
  svc->save_address_book(Context(), club, "Club 2");
  // Renaming changes the text before the semicolon and leaves the generation at 1, since no
  // contact changed.
  EXPECT_EQ(svc->fingerprint(Context()), club + "|Club 2;1");
  svc->delete_contact(Context(), id);
  // A removed contact raises the generation just as a new one does.
  EXPECT_EQ(svc->fingerprint(Context()), club + "|Club 2;2");
  for (const auto& l : fake->log()) {
    if (l.target.find("/delta") != std::string::npos) {
      // Each delta request has to ask for its page size in the Prefer header. A substring is
      // matched, so other preferences may stand beside it.
      EXPECT_THAT(l.prefer, HasSubstr("odata.maxpagesize=200"));
    }
  }
}

}  // namespace
}  // namespace corvane::exchange
