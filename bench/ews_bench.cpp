// Reading EWS answers: one GetItem answer carrying a large MIME message
// (decoded while it is read), and a FindItem page of 500 summaries.

#include <benchmark/benchmark.h>

#include <string>

#include "ews/client.h"
#include "ews/xml.h"

namespace {

// Measures how fast corvane::ews::parse_response turns an EWS answer into messages, once for a
// single huge item and once for a page of many small ones. Each benchmark builds its answer before
// the loop, so building costs no measured time, and wraps it in the shared head and tail, which
// declare the prefixes m and t that the bodies use. Every pass parses a fresh copy, because
// parsing changes its input; the time of that copy is part of the result.
const char* const kHead =
    R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
    R"(<m:R xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" )"
    R"(xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><m:ResponseMessages>)";
const char* const kTail = "</m:ResponseMessages></m:R></s:Body></s:Envelope>";

std::string get_item_answer(std::size_t mime_bytes) {
  std::string mime(mime_bytes, 'a');
  // Puts the breaks at 0, 76, 152 and so on: the source opens with a newline, followed by lines of
  // 75 letters.
  for (std::size_t i = 0; i < mime.size(); i += 76) mime[i] = '\n';
  corvane::ews::Xml x;
  x.open("m:GetItemResponseMessage", {{"ResponseClass", "Success"}}).leaf("m:ResponseCode", "NoError");
  x.open("m:Items").open("t:Message").leaf_base64("t:MimeContent", mime).empty("t:ItemId", {{"Id", "AAMk1"}});
  return kHead + x.str() + kTail;
}

std::string find_item_answer(int items) {
  std::string body = kHead;
  // The paging attributes are fixed and don't follow items: the offset of 500 fits the page of 500
  // registered below, so another count needs another offset here.
  body +=
      R"(<m:FindItemResponseMessage ResponseClass="Success"><m:ResponseCode>NoError</m:ResponseCode>)"
      R"(<m:RootFolder IndexedPagingOffset="500" TotalItemsInView="20000" IncludesLastItemInRange="false"><t:Items>)";
  for (int i = 0; i < items; ++i) {
    // The number goes into the item id, the subject and the conversation id, so these differ from
    // item to item while the rest repeats.
    std::string n = std::to_string(i);
    body += "<t:Message><t:ItemId Id=\"AAMkAGI2TG93AAA" + n +
            "=\" ChangeKey=\"CQAAABYAAAA\"/><t:ParentFolderId Id=\"AQMk\"/>"
            "<t:Subject>Quarterly report " +
            n +
            "</t:Subject><t:Importance>Normal</t:Importance>"
            "<t:DateTimeReceived>2024-05-01T10:00:00Z</t:DateTimeReceived><t:Size>20480</t:Size>"
            "<t:HasAttachments>false</t:HasAttachments><t:IsDraft>false</t:IsDraft>"
            "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>"
            "<t:Value>102</t:Value></t:ExtendedProperty><t:Preview>Hello, here is the report</t:Preview>"
            "<t:ConversationId Id=\"AAQk" +
            n +
            "\"/><t:From><t:Mailbox><t:Name>Bob</t:Name>"
            "<t:EmailAddress>bob@example.com</t:EmailAddress></t:Mailbox></t:From><t:ToRecipients><t:Mailbox>"
            "<t:Name>Alice</t:Name><t:EmailAddress>alice@example.com</t:EmailAddress></t:Mailbox></t:ToRecipients>"
            "<t:IsRead>true</t:IsRead></t:Message>";
  }
  return body + "</t:Items></m:RootFolder></m:FindItemResponseMessage>" + kTail;
}

void BM_ReadLargeMime(benchmark::State& state) {
  const std::string answer = get_item_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string body = answer;  // the reader works in place
    auto msgs = corvane::ews::parse_response(body, 200);
    benchmark::DoNotOptimize(msgs);
  }
  // Counts the whole answer as sent, markup and encoded content included, not the mime_bytes asked
  // for; the rate is therefore that of input read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_ReadLargeMime)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_ReadFindItemPage(benchmark::State& state) {
  const std::string answer = find_item_answer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string body = answer;
    auto msgs = corvane::ews::parse_response(body, 200);
    benchmark::DoNotOptimize(msgs);
  }
  // Gives the rate in summaries per second rather than in pages.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadFindItemPage)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
