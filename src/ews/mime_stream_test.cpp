/*
 * Runs complete EWS answers through the streaming path and checks the items that come out. Small
 * builders nest strings into a SOAP body, which is fed to MimeStream in pieces; the text it keeps
 * is parsed, and the decoded sources are then attached to the parsed items. That order is fixed,
 * because sources can only be matched to items that parsing has produced. Bad base64 spoils a
 * single item, while sources that fit no item fail the whole answer.
 */
#include "ews/mime_stream.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "ews/client.h"

namespace corvane::ews {
namespace {

std::string answer(const std::string& items) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
         R"(<m:GetItemResponse xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" )"
         R"(xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages>)"
         R"(<m:GetItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode><m:Items>)" +
         items + "</m:Items></m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse></s:Body></s:Envelope>";
}

// The Subject comes after the source on purpose: reading it back shows that the stream went on
// keeping text once the MimeContent element had ended.
std::string message(const std::string& id, const std::string& mime_element) {
  return "<t:Message><t:ItemId Id=\"" + id + "\"/>" + mime_element + "<t:Subject>s</t:Subject></t:Message>";
}

// The answer fed in pieces of the given size, read as the client reads it.
std::vector<ResponseMessage> streamed(const std::string& body, std::size_t piece, std::string* left = nullptr) {
  // The length is told here, so these cases take the path that reserves room at once;
  // ASourceOfManyBlocksIsJoinedWhole covers the path without it.
  MimeStream stream;
  stream.expect(body.size());
  std::string kept;
  // substr() cuts the last piece to what is left: 10 bytes in pieces of 3 are fed as 3, 3, 3 and
  // 1.
  for (std::size_t i = 0; i < body.size(); i += piece) stream.feed(std::string_view(body).substr(i, piece), kept);
  // Copied before parsing, because parse_response() works in place and overwrites kept.
  if (left != nullptr) *left = kept;
  auto msgs = parse_response(kept, 200);
  attach_sources(msgs, stream.take());
  return msgs;
}

TEST(MimeStream, SourcesReadInAnyPiecesAsWhole) {
  const std::string src = "From: a@example.org\r\nSubject: x\r\n\r\nbody \x01\xff";
  const std::string b64 = base64_encode(src);
  std::string folded;
  // Lines of 7 characters break inside the base64 quanta of 4: the first break comes after one
  // whole quantum and three characters of the next.
  for (std::size_t i = 0; i < b64.size(); i += 7) folded += b64.substr(i, 7) + "\r\n";
  std::string with_refs;
  // Pieces of 5 put the references inside quanta too. One is decimal and one hexadecimal, and both
  // stand for white space, which the decoder skips.
  for (std::size_t i = 0; i < b64.size(); i += 5) with_refs += b64.substr(i, 5) + "&#13;&#xA;";
  struct Case {
    const char* name;
    std::string items;
    std::vector<std::string> mime;  // per item; "!" for an unreadable one
  } cases[] = {
      {"one source", message("i1", "<t:MimeContent CharacterSet=\"UTF-8\">" + b64 + "</t:MimeContent>"), {src}},
      {"folded lines", message("i1", "<t:MimeContent>" + folded + "</t:MimeContent>"), {src}},
      {"character references", message("i1", "<t:MimeContent>" + with_refs + "</t:MimeContent>"), {src}},
      {"another prefix",
       message("i1", "<y:MimeContent xmlns:y=\"http://schemas.microsoft.com/exchange/services/2006/types\">" + b64 +
                         "</y:MimeContent>"),
       {src}},
      {"two items",
       message("i1", "<t:MimeContent>" + b64 + "</t:MimeContent>") +
           message("i2", "<t:MimeContent>" + base64_encode("x") + "</t:MimeContent>"),
       {src, "x"}},
      {"empty source", message("i1", "<t:MimeContent></t:MimeContent>"), {""}},
      {"foreign character", message("i1", "<t:MimeContent>SGV!bG8=</t:MimeContent>"), {"!"}},
      {"cut quantum", message("i1", "<t:MimeContent>SGVsbG8</t:MimeContent>"), {"!"}},
      {"named reference", message("i1", "<t:MimeContent>SGVs&amp;bG8=</t:MimeContent>"), {"!"}},
      {"text after a CDATA section", message("i1", "<t:MimeContent>SGVs<![CDATA[bG8=]]></t:MimeContent>"), {"!"}},
      // One message per item: that of its last element.
      {"a bad source, then a good one",
       message("i1", "<t:MimeContent>SGV!bG8=</t:MimeContent><t:MimeContent>" + b64 + "</t:MimeContent>") +
           message("i2", "<t:MimeContent>" + base64_encode("x") + "</t:MimeContent>"),
       {src, "x"}},
      {"a good source, then a bad one",
       message("i1", "<t:MimeContent>" + b64 + "</t:MimeContent><t:MimeContent>SGVsbG8</t:MimeContent>"),
       {"!"}},
  };
  for (const auto& c : cases) {
    const std::string body = answer(c.items);
    // Size 1 splits every tag, reference and quantum at each possible place, and body.size() hands
    // over the answer in one call. The result must not depend on the split.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, body.size()}) {
      std::string left;
      auto msgs = streamed(body, piece, &left);
      EXPECT_EQ(left.find(b64.substr(0, 12)), std::string::npos) << "the source stays out of the answer text";
      ASSERT_EQ(msgs.size(), 1u) << c.name;
      ASSERT_EQ(msgs[0].items.size(), c.mime.size()) << c.name;
      for (std::size_t k = 0; k < c.mime.size(); ++k) {
        const Item& it = msgs[0].items[k];
        EXPECT_TRUE(it.has_mime) << c.name;
        EXPECT_EQ(it.subject, "s") << c.name;
        if (c.mime[k] == "!") {
          // The same words that read_item() sets for text it cannot decode, so a caller sees one
          // error whichever way the source was read.
          EXPECT_EQ(it.mime_error, "illegal base64 data") << c.name << " " << piece;
          EXPECT_TRUE(it.mime.empty()) << c.name;
        } else {
          EXPECT_EQ(it.mime, c.mime[k]) << c.name << " " << piece;
          EXPECT_TRUE(it.mime_error.empty()) << c.name << " " << piece;
        }
      }
    }
  }
}

// Without a length told, a large source is decoded in blocks and joined.
TEST(MimeStream, ASourceOfManyBlocksIsJoinedWhole) {
  std::string pattern;
  // 131 is odd, so the 251 bytes all differ modulo 256. The pattern's length does not divide the
  // block size of 1000, so a lost or swapped block would change the bytes.
  for (int i = 0; i < 251; ++i) pattern.push_back(static_cast<char>(i * 131));
  std::string src;
  while (src.size() < 10000) src += pattern;
  const std::string body = answer(message("i1", "<t:MimeContent>" + base64_encode(src) + "</t:MimeContent>"));
  // No expect() call here, which selects decoding into blocks. The source grows to 40 patterns,
  // 10040 bytes, about ten times the block size.
  MimeStream stream(1000);
  std::string kept;
  for (std::size_t i = 0; i < body.size(); i += 7) stream.feed(std::string_view(body).substr(i, 7), kept);
  auto msgs = parse_response(kept, 200);
  attach_sources(msgs, stream.take());
  ASSERT_EQ(msgs[0].items.size(), 1u);
  EXPECT_TRUE(msgs[0].items[0].mime == src);
}

// A source the document does not place in an item is never given to one.
TEST(MimeStream, SourcesOutsideItemsMakeTheAnswerInvalid) {
  const std::string real = "<t:MimeContent>" + base64_encode("real") + "</t:MimeContent>";
  const std::string fake = "<t:MimeContent>" + base64_encode("fake") + "</t:MimeContent>";
  // The parser drops comments, so a source inside one belongs to no item. The first answer gives
  // two sources for one element, the second gives one source for none.
  for (const std::string& items :
       {"<!-- a> " + fake + " -->" + message("i1", real), message("i1", "") + "<!-- b> " + fake + "-->"}) {
    try {
      streamed(answer(items), 16);
      ADD_FAILURE() << items;
    } catch (const Error& e) {
      // rfind() from position 0 tests only the start of the message, leaving the reason after it
      // open.
      EXPECT_EQ(e.text().rfind("Exchange Web Services: invalid answer: ", 0), 0u) << e.text();
    }
  }
}

}  // namespace
}  // namespace corvane::ews
