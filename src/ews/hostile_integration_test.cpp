// The EWS client against a hostile server: answers of hundreds of megabytes
// and answers of millions of elements end in errors that name the bound
// while they are read, and the client answers the next call.

#include <gtest/gtest.h>

#include <chrono>

#include "ews/client.h"
#include "ews/xml.h"
#include "support/eventually.h"
#include "support/hostile_http.h"

namespace corvane::ews {
namespace {

using corvane::testing::HostileHttp;

class FixedToken : public TokenSource {
 public:
  void invalidate() override {}
  std::string token(const Context&) override { return "t"; }
};

const char* const kHead =
    R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
    R"(<m:GetFolderResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" )"
    R"(xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages>)"
    R"(<m:GetFolderResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Folders>)";
const char* const kTail =
    "</m:Folders></m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse></s:Body></s:Envelope>";

Xml get_inbox() {
  Xml op;
  op.open("m:GetFolder").open("m:FolderShape").leaf("t:BaseShape", "IdOnly").close().open("m:FolderIds");
  op.empty("t:DistinguishedFolderId", {{"Id", "inbox"}}).close().close();
  return op;
}

TEST(EwsHostile, AnswersBeyondTheBoundsFailNamingThemAndTheClientGoesOn) {
  const std::string nodes = "Exchange Web Services: the answer has more than 2000000 elements, attributes and texts";
  struct Case {
    const char* name;
    std::string unit;
    std::size_t units;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"290 MB of <t:x/>", "<t:x/>", (290u << 20) / 6, Client::kAnswerLimit, nodes},
      {"20 MB of <t:x/>", "<t:x/>", (20u << 20) / 6, Client::kAnswerLimit, nodes},
      {"290 MB of <t:x/> where a message source may come", "<t:x/>", (290u << 20) / 6, Client::kMimeAnswerLimit, nodes},
      {"40 MB of text", "text", (40u << 20) / 4, Client::kAnswerLimit,
       "Exchange Web Services: the answer exceeds 32 MB"},
  };
  HostileHttp server;
  // A sanitizer build on a loaded machine may take minutes to read what a
  // bound cuts off: the bound, not the time, must end these calls.
  Client client(netutil::TLSOptions{}.http_client(std::chrono::seconds(300)), server.url() + "/EWS/Exchange.asmx",
                "a@example.com", std::make_shared<FixedToken>(), Logger());
  for (const auto& c : cases) {
    server.answer([&c](const httplib::Request&, httplib::Response& res) {
      HostileHttp::stream(res, "text/xml", kHead, c.unit, c.units, kTail);
    });
    Xml op = get_inbox();
    try {
      client.call(Context(), op, c.limit);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want) << c.name;
    }
    server.answer([](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kHead) + R"(<t:Folder><t:FolderId Id="inbox-id"/></t:Folder>)" + kTail, "text/xml");
    });
    Xml again = get_inbox();
    ResponseMessage m = client.one(Context(), again);
    ASSERT_EQ(m.folders.size(), 1u) << c.name;
    EXPECT_EQ(m.folders[0].folder_id.id, "inbox-id") << c.name;
    EXPECT_TRUE(corvane::testing::eventually([&] { return server.answering() == 0; })) << c.name;
  }
}

}  // namespace
}  // namespace corvane::ews
