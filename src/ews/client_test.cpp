/*
 * Checks the parts of the client that need no server: escaping and writing XML, reading answers,
 * judging response messages and computing waits. The reading tests build an envelope as text,
 * mostly through wrap(), pass it to parse_response() and compare the resulting messages or the
 * exact error text. Since parse_response() changes the body it is given, each call gets a string
 * of its own. Failures fall into two kinds here: a broken answer throws, while an unreadable MIME
 * source or a failed response message is kept in the result beside the good ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ews/client.h"

namespace corvane::ews {
namespace {

using ::testing::HasSubstr;

// Puts inner into a SOAP body unescaped, so it must be finished markup that declares its own
// namespaces. The soap argument sets the envelope's prefix, which lets a test show that prefixes
// do not matter.
std::string wrap(const std::string& inner, const std::string& soap = "s", const std::string& m = "m",
                 const std::string& t = "t") {
  return "<?xml version=\"1.0\"?><" + soap + ":Envelope xmlns:" + soap +
         "=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + soap + ":Body>" + inner + "</" + soap + ":Body></" +
         soap + ":Envelope>";
  (void)m;
  (void)t;
}

// Tabs and line ends become character references because an XML parser would otherwise turn them
// into spaces within attributes. What XML 1.0 cannot hold becomes U+FFFD: the control character 1,
// U+FFFE, and a broken UTF-8 sequence. In the last of these only the lead byte 0xC3 is replaced,
// and the "(" after it survives.
TEST(Esc, EscapesMarkupAndReplacesWhatXmlCannotHold) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b&c\"d'e>f", "a&lt;b&amp;c&#34;d&#39;e&gt;f"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {"Grüße 東京 😀 09", "Grüße 東京 😀 09"},
      {std::string("nul\x01x", 5), "nul\xEF\xBF\xBDx"},
      {"bad\xC3(", "bad\xEF\xBF\xBD("},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(esc(c.in), c.out) << c.in;
}

TEST(Xml, ValuesAreEscapedAndTagsClosed) {
  Xml x;
  x.open("m:GetItem").empty("t:ItemId", {{"Id", "a\"/><evil/>"}}).leaf("t:Value", "<x>");
  // The quote in the Id is written as a reference, so it cannot end the attribute and start a new
  // element. m:GetItem was never closed above: str() adds the missing end tag.
  EXPECT_EQ(x.str(), "<m:GetItem><t:ItemId Id=\"a&#34;/&gt;&lt;evil/&gt;\"/><t:Value>&lt;x&gt;</t:Value></m:GetItem>");
  std::string env = envelope(x);
  EXPECT_THAT(env, HasSubstr("<t:RequestServerVersion Version=\"Exchange2016\"/></soap:Header><soap:Body><m:GetItem>"));
}

TEST(Xml, Base64LeafRoundTrips) {
  // Lengths 0 to 3 cover no text, two padding signs, one and none. The last value needs its
  // explicit length of 10, as it starts with a NUL byte that would end a C string.
  for (std::string bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                            std::string("\x00\xff\x10 binary", 10)}) {
    Xml x;
    x.open("m:R")
        .open("m:ResponseMessages")
        .open("m:X", {{"ResponseClass", "Success"}})
        .open("m:Items")
        .open("t:Message");
    x.leaf_base64("t:MimeContent", bytes);
    // substr(5) drops the bare "<m:R>" the writer made, and the start tag written here takes its
    // place with the namespace declarations the parser needs.
    std::string body =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<m:R xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\">" +
        x.str().substr(5) + "</s:Body></s:Envelope>";
    auto msgs = parse_response(body, 200);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].items.size(), 1u);
    EXPECT_EQ(msgs[0].items[0].mime, bytes);
    EXPECT_TRUE(msgs[0].items[0].mime_error.empty());
  }
}

// The first message packs in the lenient cases: base64 broken by a line end and a space ("SGVs"
// and "bG8=" give "Hello"), a number with spaces around it, and "1" as true. The Size inside the
// unknown element must neither overwrite 42 nor fail as a number. The second message fails without
// harming the first.
TEST(ParseResponse, ReadsMessagesWhateverThePrefixes) {
  std::string body = wrap(
      "<x:GetItemResponse xmlns:x=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:y=\"http://schemas.microsoft.com/exchange/services/2006/types\"><x:ResponseMessages>"
      "<x:GetItemResponseMessage ResponseClass=\"Success\"><x:ResponseCode>NoError</x:ResponseCode><x:Items>"
      "<y:Message><y:ItemId Id=\"i1\" ChangeKey=\"ck\"/><y:MimeContent CharacterSet=\"UTF-8\">SGVs\r\n "
      "bG8=</y:MimeContent>"
      "<y:Subject>Hi &amp; bye</y:Subject><y:Size> 42 </y:Size><y:IsRead>1</y:IsRead>"
      "<y:Categories><y:String>A</y:String><y:String>B</y:String></y:Categories>"
      "<y:From><y:Mailbox><y:Name>Bo</y:Name><y:EmailAddress>bo@x</y:EmailAddress></y:Mailbox></y:From>"
      "<y:ExtendedProperty><y:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/><y:Value>103</y:Value>"
      "</y:ExtendedProperty><y:Unknown><y:Size>x</y:Size></y:Unknown></y:Message></x:Items></x:GetItemResponseMessage>"
      "<x:GetItemResponseMessage ResponseClass=\"Error\"><x:MessageText>gone</x:MessageText>"
      "<x:ResponseCode>ErrorItemNotFound</x:ResponseCode><x:Items/></x:GetItemResponseMessage>"
      "</x:ResponseMessages></x:GetItemResponse>",
      "soapenv");
  auto msgs = parse_response(body, 200);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_FALSE(msgs[0].err());
  ASSERT_EQ(msgs[0].items.size(), 1u);
  const Item& it = msgs[0].items[0];
  EXPECT_EQ(it.item_id.id, "i1");
  EXPECT_EQ(it.item_id.change_key, "ck");
  EXPECT_TRUE(it.has_mime);
  EXPECT_EQ(it.mime, "Hello");
  EXPECT_EQ(it.subject, "Hi & bye");
  EXPECT_EQ(it.size, 42);
  EXPECT_TRUE(it.is_read);
  EXPECT_EQ(it.categories, (std::vector<std::string>{"A", "B"}));
  ASSERT_TRUE(it.from);
  EXPECT_EQ(it.from->email, "bo@x");
  EXPECT_EQ(it.ext("0x1081"), "103");
  // Tags are compared as hexadecimal numbers, so the key matches with or without "0x".
  EXPECT_EQ(it.ext("1081"), "103");
  auto e = msgs[1].err();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text(), "Exchange Web Services: gone (ErrorItemNotFound)");
  EXPECT_TRUE(is_not_found(*e));
}

TEST(ParseResponse, BadMimeIsKeptAsAnItemError) {
  // The four ways to fail: padding missing at the end, data after padding within the text, a
  // character outside the alphabet, and data after the final padding. Each leaves the answer
  // readable and marks only the item.
  for (std::string bad : {"SGVsbG8", "SGV=bG8=", "SG!s", "SGVsbG8=A"}) {
    std::string body = wrap(
        "<GetItemResponse xmlns=\"http://schemas.microsoft.com/exchange/services/2006/messages\"><ResponseMessages>"
        "<GetItemResponseMessage ResponseClass=\"Success\"><Items><Message "
        "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/types\"><MimeContent>" +
        bad + "</MimeContent></Message></Items></GetItemResponseMessage></ResponseMessages></GetItemResponse>");
    auto msgs = parse_response(body, 200);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].items.size(), 1u);
    EXPECT_FALSE(msgs[0].items[0].mime_error.empty()) << bad;
  }
}

// One outcome per item, whatever an earlier element held: the message of the
// last MimeContent element, or its error alone.
TEST(ParseResponse, TheLastMimeContentIsTheItemsMessage) {
  struct Case {
    std::vector<std::string> elements;
    std::string mime;  // "!" for an unreadable message
  } cases[] = {
      {{"SG!s", "SGVsbG8="}, "Hello"},
      {{"SGVsbG8=", "SG!s"}, "!"},
      {{"SGVsbG8", "SGVsbG8", "eA=="}, "x"},
      {{"eA==", ""}, ""},
  };
  for (const auto& c : cases) {
    std::string elements;
    for (const auto& e : c.elements) elements += "<MimeContent>" + e + "</MimeContent>";
    std::string body = wrap(
        "<GetItemResponse xmlns=\"http://schemas.microsoft.com/exchange/services/2006/messages\"><ResponseMessages>"
        "<GetItemResponseMessage ResponseClass=\"Success\"><Items><Message "
        "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/types\">" +
        elements + "</Message></Items></GetItemResponseMessage></ResponseMessages></GetItemResponse>");
    auto msgs = parse_response(body, 200);
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_EQ(msgs[0].items.size(), 1u);
    const Item& it = msgs[0].items[0];
    EXPECT_TRUE(it.has_mime) << elements;
    // An unreadable last element must not fall back to an earlier good one: "SGVsbG8=" followed by
    // "SG!s" gives the error and an empty message, with has_mime still true.
    if (c.mime == "!") {
      EXPECT_EQ(it.mime_error, "illegal base64 data") << elements;
      EXPECT_TRUE(it.mime.empty()) << elements;
    } else {
      // An empty last element counts as a message of no bytes, so "eA==" followed by "" gives ""
      // and not "x".
      EXPECT_EQ(it.mime, c.mime) << elements;
      EXPECT_TRUE(it.mime_error.empty()) << elements;
    }
  }
}

// Where a fault's detail holds a code and message, they win over faultstring; without them the
// code is SOAPFault. The same empty body is judged by its status: 404 is reported as such, while
// 200 is an invalid answer. A number that cannot be read fails the whole answer instead of
// becoming 0.
TEST(ParseResponse, FaultsStatusesAndBrokenAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {wrap("<s:Fault><faultcode>s:Client</faultcode><faultstring>bad request</faultstring></s:Fault>"), 500,
       "Exchange Web Services: bad request (SOAPFault)"},
      {wrap("<s:Fault><faultstring>x</faultstring><detail><e:ResponseCode "
            "xmlns:e=\"http://schemas.microsoft.com/exchange/services/2006/errors\">ErrorSchemaValidation</"
            "e:ResponseCode>"
            "<e:Message xmlns:e=\"http://schemas.microsoft.com/exchange/services/2006/errors\">schema</e:Message>"
            "</detail></s:Fault>"),
       500, "Exchange Web Services: schema (ErrorSchemaValidation)"},
      {"<html><body>Bad gateway</body>", 502, "Exchange Web Services: unexpected answer (HTTP 502)"},
      {wrap(""), 404, "Exchange Web Services: HTTP 404"},
      {wrap(""), 200, "Exchange Web Services: invalid answer: no response element"},
      {wrap(
           "<m:R xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\"><m:ResponseMessages>"
           "<m:X ResponseClass=\"Success\"><m:RootFolder TotalItemsInView=\"many\"/></m:X></m:ResponseMessages></m:R>"),
       200, "Exchange Web Services: invalid answer: invalid integer \"many\""},
  };
  // Not const, because parse_response() uses the body as scratch space.
  for (auto& c : cases) {
    try {
      parse_response(c.body, c.status);
      ADD_FAILURE() << c.body;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.want);
    }
  }
}

// For a warning the response code decides: NoError passes, anything else becomes an error.
TEST(ResponseMessage, WarningWithNoErrorIsSuccess) {
  ResponseMessage m;
  m.cls = "Warning";
  m.code = "NoError";
  EXPECT_FALSE(m.err());
  m.code = "ErrorX";
  EXPECT_TRUE(m.err());
}

TEST(Backoff, RetryAfterAndBusyTimes) {
  EXPECT_EQ(backoff("120", 1), std::chrono::seconds(30));
  EXPECT_EQ(backoff("0", 2), std::chrono::seconds(0));
  EXPECT_EQ(backoff("Wed, 21 Oct 2015 07:28:00 GMT", 3), std::chrono::seconds(9));
  EXPECT_EQ(backoff("", 2), std::chrono::seconds(4));
  // The busy message comes second, behind an empty one, so server_busy() has to search beyond the
  // first message.
  auto busy = [](std::vector<std::pair<std::string, std::string>> xml) {
    ResponseMessage m;
    m.code = "ErrorServerBusy";
    m.message_xml = std::move(xml);
    return server_busy({ResponseMessage{}, m});
  };
  EXPECT_EQ(busy({{"BackOffMilliseconds", "250"}}), std::chrono::milliseconds(1000));
  EXPECT_EQ(busy({{"BackOffMilliseconds", "45000"}}), std::chrono::milliseconds(30000));
  // With two times in one message the test expects the second, 7000 ms, which lies within the
  // bounds and is used as it is.
  EXPECT_EQ(busy({{"BackOffMilliseconds", "5000"}, {"BackOffMilliseconds", "7000"}}), std::chrono::milliseconds(7000));
  // Busy without a time still waits the minimum of 1 s, whereas no busy message at all gives no
  // value, so a caller can tell the two apart.
  EXPECT_EQ(busy({}), std::chrono::milliseconds(1000));
  EXPECT_FALSE(server_busy({ResponseMessage{}}));
}

}  // namespace
}  // namespace corvane::ews
