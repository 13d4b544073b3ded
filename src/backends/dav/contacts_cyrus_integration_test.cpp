// The CardDAV store against Cyrus' CardDAV, which keeps a card as another
// client wrote it, names Radicale rewrites or refuses included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/dav/contacts.h"
#include "backends/dav/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "support/cyrus.h"
#include "support/dav_env.h"

namespace corvane::dav {
namespace {

using jmap::testing::Cyrus;

// The function-local static starts the server on first use, and later calls in the process share
// it.
Cyrus& cards_cyrus() {
  static Cyrus server({"httpmodules: carddav"});
  return server;
}

// The user's IMAP login comes first, then discovery yields the client and home set the store is
// built from.
ContactService cyrus_contact_store(const std::string& user) {
  cards_cyrus().imap(user, {"login"});
  auto ep = webdav::discover(Context(), testing::http(), cards_cyrus().http_origin() + "/", "carddav", nullptr,
                             {user, Cyrus::kPassword, ""});
  return ContactService(std::move(ep.client), ep.home_set, default_logger());
}

// Names beyond letters, digits and "-": the card is listed, and a change of
// its name writes every such line back byte for byte.
TEST(CardDAVCyrus, CardsWithNamesOtherProducersWriteAreListedAndKeepThem) {
  auto s = cyrus_contact_store("olga");
  Context ctx;
  std::string book;
  // Without a break the last writable book wins; the assertion below ends the test if there was
  // none.
  for (const auto& b : s.address_books(ctx)) {
    if (b.my_rights.may_write) book = b.id;
  }
  ASSERT_FALSE(book.empty());
  // A plain client beside the store puts the card in as the test wrote it, and later shows the
  // stored text rather than the store's reading of it.
  webdav::Client raw(testing::http(), cards_cyrus().http_origin() + "/", {"olga", Cyrus::kPassword, ""});
  const std::string href = decode_id(book, s.home(), IdKind::collection) + "names.vcf";
  raw.put(ctx, href, "text/vcard",
          "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:names-card\r\nFN:Anna\r\nN:;Anna;;;\r\nX-\u00c4RGER:1\r\n"
          "item1.X-AB_LABEL:lbl\r\nX-MY_FIELD;X-MY_PARAM=1:keep me\r\nitem1.EMAIL;TYPE=INTERNET:anna@example.org\r\n"
          "END:VCARD\r\n",
          "", true);
  const std::string before = raw.get(ctx, href, 1 << 20).data;
  const std::vector<std::string> unusual{"X-\u00c4RGER:1", "item1.X-AB_LABEL:lbl", "X-MY_FIELD;X-MY_PARAM=1:keep me"};
  // The server itself must have kept these lines, or a line missing after the save could not be
  // blamed on the store.
  for (const auto& line : unusual) ASSERT_NE(before.find(line + "\r\n"), std::string::npos) << before;

  const std::string id = encode_id(href);
  // Fetches the list anew on each call, so the same check serves before and after the save.
  auto listed = [&] {
    for (const auto& c : s.contacts(ctx, {book})) {
      if (c["id"] == id) return c["name"]["full"].get<std::string>();
    }
    return std::string("(not listed)");
  };
  EXPECT_EQ(listed(), "Anna");
  EXPECT_NE(s.contacts_text(ctx, {book}).find("\"Anna\""), std::string::npos);

  // The patch names only the full name, and the returned id must be the old one, as the card stays
  // at its href.
  ASSERT_EQ(s.save_contact(ctx, id, Json{{"name", {{"full", "Anna Lee"}}}}), id);
  EXPECT_EQ(listed(), "Anna Lee");
  const std::string after = raw.get(ctx, href, 1 << 20).data;
  for (const auto& line : unusual) EXPECT_NE(after.find(line + "\r\n"), std::string::npos) << after;
  // The e-mail was not in the patch, so its line must keep its group, parameter and value.
  EXPECT_NE(after.find("item1.EMAIL;TYPE=INTERNET:anna@example.org\r\n"), std::string::npos) << after;
  s.delete_contact(ctx, id);
}

}  // namespace
}  // namespace corvane::dav
