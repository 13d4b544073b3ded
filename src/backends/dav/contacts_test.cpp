/*
 * Runs ContactService against a fake DAV server whose handler, a lambda in each test, scripts the
 * answers and so can refuse, change or break off at a chosen step. The tests check both ends: what
 * the store returns or throws, and in some cases the requests the server recorded, their order and
 * number included. Ids are built with encode_id from decoded paths under the home set /dav/ab/,
 * while the requests carry percent-encoded hrefs. Each fake server is made before the store that
 * uses its URL.
 */
#include "backends/dav/contacts.h"

#include <gtest/gtest.h>

#include <functional>

#include "backends/dav/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "netutil/tls_options.h"
#include "support/dav_fake.h"
#include "support/http_clients.h"

namespace corvane::dav {
namespace {

using ::corvane::testing::fake_server_http;

using webdav::testing::FakeDav;
using webdav::testing::FakeReply;
using webdav::testing::FakeRequest;

// Counts the opening tags as the store's own request writes them, with an upper-case D; the fake's
// answers use a lower-case prefix. Stepping one past each match lets the next find move on. The
// number comes back as text because it is joined to the method name.
std::string count_hrefs(const std::string& body) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = body.find("<D:href>", p)) != std::string::npos; ++p) ++n;
  return std::to_string(n);
}

// A book of 450 cards, a sub-collection and one broken card: one PROPFIND,
// then multigets of 200, 200 and 50 hrefs; the sub-collection is never
// asked for and the broken card is skipped.
TEST(CardDAVFake, ListingInBatchesSkipsCollectionsAndBrokenCards) {
  std::string listing = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
  auto entry = [](const std::string& href, bool coll) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>" +
           (coll ? "<d:collection/>" : "") +
           "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
           "</d:propstat></d:response>";
  };
  // The book's own entry is in the listing too, as a server gives it for a PROPFIND of depth 1.
  // With the sub-collection that makes 452 entries, of which 450 may be asked for.
  listing += entry("/dav/ab/book/", true) + entry("/dav/ab/book/sub/", true);
  // The space is encoded on the wire as %20, so the test also covers the way from an encoded href
  // to an id made of the decoded path, "c 0.vcf".
  for (int i = 0; i < 450; ++i) listing += entry("/dav/ab/book/c%20" + std::to_string(i) + ".vcf", false);
  listing += "</d:multistatus>";
  FakeDav s([&](const FakeRequest& r) {
    if (r.method == "PROPFIND") return FakeReply{207, {}, listing};
    std::string out =
        R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:cr="urn:ietf:params:xml:ns:carddav">)";
    std::size_t p = 0;
    // Answers exactly the hrefs asked for, in the order of the request. The step of 8 is the
    // length of "<D:href>", which leaves p at the first character of the href.
    while ((p = r.body.find("<D:href>", p)) != std::string::npos) {
      p += 8;
      std::string href = r.body.substr(p, r.body.find("</D:href>", p) - p);
      // Only card 7 matches: "c%2017.vcf" ends in "%2017.vcf", not in "c%207.vcf". Its text lacks
      // the END line, so it cannot be read as a card.
      std::string data =
          href.ends_with("c%207.vcf")
              ? "BEGIN:VCARD\r\nbroken"
              : "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + href.substr(href.rfind('/') + 1) + "\r\nFN:x\r\nEND:VCARD\r\n";
      out += "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><cr:address-data>" + data +
             "</cr:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    }
    return FakeReply{207, {}, out + "</d:multistatus>"};
  });
  ContactService cs(webdav::Client(fake_server_http(), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/ab/",
                    default_logger());
  auto cards = cs.contacts(Context(), {encode_id("/dav/ab/book/")});
  // 450 cards asked for, less the broken one. The first card of the list is the first of the
  // listing, so the batches keep the order.
  EXPECT_EQ(cards.size(), 449u);
  EXPECT_EQ(cards[0]["id"], encode_id("/dav/ab/book/c 0.vcf"));
  EXPECT_EQ(cards[0]["addressBookIds"], Json({{encode_id("/dav/ab/book/"), true}}));
  auto reqs = s.requests();
  std::vector<std::string> seen;
  // Only a REPORT gets its href count appended, so one comparison covers the order of the requests
  // and the size of each batch.
  for (const auto& r : reqs) seen.push_back(r.method + (r.method == "REPORT" ? " " + count_hrefs(r.body) : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"PROPFIND", "REPORT 200", "REPORT 200", "REPORT 50"}));
  EXPECT_EQ(reqs[1].body.find("/sub/"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("<D:href>/dav/ab/book/c%200.vcf</D:href>"), std::string::npos);
  EXPECT_TRUE(
      reqs[1].body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><CR:addressbook-multiget "
                               "xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"));
}

// A write the server refuses names what it was to change and says why in
// plain words, never with the request's address; the status and its code
// stay.
TEST(CardDAVFake, RefusedWritesReadInPlainWords) {
  // A card the store can read and change, so that saving gets past the fetch and reaches the write
  // that is refused.
  const std::string vcf = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Old\r\nN:;;;;\r\nEND:VCARD\r\n";
  struct Case {
    int status;
    std::string want;  // {} stands for the action
    ErrorCode code;
  };
  const std::vector<Case> cases = {
      {403, "the server refused to {}: this account may not do that", ErrorCode::permission_denied},
      {507, "the server refused to {}: it has no space left", ErrorCode::insufficient_storage},
      {500, "the server could not {} (HTTP status 500 Internal Server Error)", ErrorCode::internal},
  };
  for (const auto& c : cases) {
    FakeDav s([&](const FakeRequest& r) {
      // The GET succeeds in every case; every other method gets the status under test.
      if (r.method == "GET") return FakeReply{200, {{"ETag", "\"1\""}}, vcf};
      return FakeReply{c.status, {}, ""};
    });
    ContactService cs(webdav::Client(fake_server_http(), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/ab/",
                      default_logger());
    const std::string id = encode_id("/dav/ab/book/u.vcf");
    // The lambdas hold the store and the id by reference, so they must run within this round of
    // the loop, while both and the server exist.
    const std::vector<std::pair<std::string, std::function<void()>>> writes = {
        {"save the contact",
         [&] {
           cs.save_contact(Context(), id, Json{{"name", {{"full", "New"}}}});
         }},
        {"delete the contact", [&] { cs.delete_contact(Context(), id); }},
        {"create the address book", [&] { cs.save_address_book(Context(), "", "N"); }},
        {"rename the address book", [&] { cs.save_address_book(Context(), encode_id("/dav/ab/book/"), "N"); }},
        {"delete the address book", [&] { cs.delete_address_book(Context(), encode_id("/dav/ab/book/")); }},
    };
    for (const auto& [action, write] : writes) {
      SCOPED_TRACE(action + " " + std::to_string(c.status));
      try {
        write();
        // Reached only when the write returned without throwing; it records the failure and lets
        // the remaining writes run.
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        // The template comes from the table at run time, so fmt must be told not to check it at
        // compile time. Comparing the whole text also shows that no address slipped in.
        EXPECT_EQ(e.text(), fmt::format(fmt::runtime(c.want), action));
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(webdav::http_status(e), c.status);
      }
    }
  }
}

// So does a read: the address book's listing, the cards' multiget after it,
// the list of address books and one card; never a URL or a request line.
TEST(CardDAVFake, RefusedReadsReadInPlainWords) {
  // One entry with an empty resourcetype, which makes it a card and not a collection, so that a
  // multiget follows the listing.
  const std::string listing =
      R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>/dav/ab/book/u.vcf</d:href>)"
      R"(<d:propstat><d:prop><d:resourcetype/></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
      R"(</d:response></d:multistatus>)";
  // The home set's answer: a single address book, found by callers that name no book.
  const std::string home =
      R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:cr="urn:ietf:params:xml:ns:carddav">)"
      R"(<d:response><d:href>/dav/ab/book/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>)"
      R"(<cr:addressbook/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>)"
      R"(</d:response></d:multistatus>)";
  struct Read {
    std::string action;
    std::string refused;  // the method the server refuses
    std::function<void(ContactService&)> call;
  };
  // The first read names no book, so it asks for the home set, then the book's listing, and is
  // refused only at the REPORT. The second names its book and is refused at the listing itself.
  const std::vector<Read> reads = {
      {"list the address book", "REPORT", [](ContactService& cs) { cs.contacts_text(Context(), {}); }},
      {"list the address book", "PROPFIND",
       [](ContactService& cs) { cs.contacts(Context(), {encode_id("/dav/ab/book/")}); }},
      {"list the address books", "PROPFIND", [](ContactService& cs) { cs.address_books(Context()); }},
      {"read the contact", "GET", [](ContactService& cs) { cs.contact(Context(), encode_id("/dav/ab/book/u.vcf")); }},
  };
  const std::vector<std::pair<int, std::string>> statuses = {
      {500, "the server could not {} (HTTP status 500 Internal Server Error)"},
      {403, "the server refused to {}: this account may not do that"},
  };
  for (const auto& [status, want] : statuses) {
    for (const auto& read : reads) {
      SCOPED_TRACE(read.action + " " + read.refused + " " + std::to_string(status));
      FakeDav s([&](const FakeRequest& r) {
        // Tested before the other answers, so a refused PROPFIND fails even for the home set. The
        // body speaks of a 500 under status 403 as well; the expected text follows the status and
        // carries nothing of the body.
        if (r.method == read.refused) {
          return FakeReply{
              status, {{"Content-Type", "text/plain"}}, "500 Internal Server Error\n\nServer got itself in trouble"};
        }
        // Only the home set's address ends this way; the book's goes on with "book/" and gets the
        // listing of cards.
        if (r.method == "PROPFIND" && r.target.ends_with("/dav/ab/")) return FakeReply{207, {}, home};
        return FakeReply{207, {}, listing};
      });
      ContactService cs(webdav::Client(fake_server_http(), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/ab/",
                        default_logger());
      try {
        read.call(cs);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.text(), fmt::format(fmt::runtime(want), read.action));
        EXPECT_EQ(webdav::http_status(e), status);
      }
    }
  }
}

// The first fetch gives ETag "v1" and its PUT is answered 412; the second gives "v2", which the
// server accepts. That makes four requests: GET, PUT, GET, PUT.
TEST(CardDAVFake, ChangedBetweenFetchAndPutIsRetriedOnceAndBrokenCardsSaySo) {
  const std::string vcf = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Old\r\nN:;;;;\r\nEND:VCARD\r\n";
  // The handler captures both by reference: each GET yields a new ETag, and a body changed later
  // in the test is what the next GET returns.
  int gets = 0;
  std::string body = vcf;
  FakeDav s([&](const FakeRequest& r) {
    if (r.method == "GET") {
      ++gets;
      return FakeReply{200, {{"ETag", "\"v" + std::to_string(gets) + "\""}}, body};
    }
    return FakeReply{r.header("if-match") == "\"v2\"" ? 204 : 412, {}, ""};
  });
  ContactService cs(webdav::Client(fake_server_http(), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/ab/",
                    default_logger());
  const std::string id = encode_id("/dav/ab/book/u.vcf");
  EXPECT_EQ(cs.save_contact(Context(), id, Json{{"name", {{"full", "New"}}}}), id);
  auto reqs = s.requests();
  // An assertion, not an expectation, because the lines below index the fourth request.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].header("content-type"), "text/vcard; charset=utf-8");
  EXPECT_NE(reqs[3].body.find("FN:New"), std::string::npos);

  // From here the fetch gives something that is no vCard, and the error must name the card's path.
  body = "<html>not a card</html>";
  try {
    cs.save_contact(Context(), id, Json{{"name", {{"full", "New"}}}});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid vCard /dav/ab/book/u.vcf: ")) << e.what();
  }
}

// A card over 8 MiB or a dropped answer is an error, and nothing is written.
TEST(CardDAVFake, HugeOrDroppedCardIsNotSaved) {
  for (bool drop : {false, true}) {
    FakeDav s([&](const FakeRequest& r) {
      if (r.method != "GET") return FakeReply{204, {}, ""};
      // 9u << 20 is 9437184, past the limit of 8388608 bytes that the error names.
      return drop ? FakeReply{200, {}, "", 0, 100, 5000} : FakeReply{200, {}, "", 9u << 20};
    });
    ContactService cs(webdav::Client(fake_server_http(), s.url() + "/dav/", {"alice", "secret", ""}), "/dav/ab/",
                      default_logger());
    // Stays empty if nothing is thrown, which fails either check below.
    std::string got;
    try {
      cs.save_contact(Context(), encode_id("/dav/ab/book/u.vcf"), Json{{"name", {{"full", "New"}}}});
    } catch (const Error& e) {
      got = e.what();
    }
    if (drop) {
      EXPECT_TRUE(got.starts_with("webdav: GET ")) << got;
    } else {
      EXPECT_EQ(got, "webdav: /dav/ab/book/u.vcf exceeds 8388608 bytes");
    }
    // A write would have been answered with 204, so it would show here as a method other than GET.
    for (const auto& r : s.requests()) EXPECT_EQ(r.method, "GET");
  }
}

}  // namespace
}  // namespace corvane::dav
