// libFuzzer entry for the Graph event and contact conversions: any JSON
// either converts or fails with an Error, never with anything else; an event
// compared with itself has no changes; a card read from Graph writes back.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "backends/exchange/calendar_convert.h"
#include "backends/exchange/calendar_service.h"
#include "backends/exchange/contact_convert.h"
#include "base/json.h"
#include "fuzz/fuzz_guard.h"

namespace corvane::exchange {
namespace {

using fuzz::fail;
using fuzz::guarded;

void run(const Json& in) {
  guarded("event_to_js", [&] {
    Json js = event_to_js(in);
    guarded("event_fields of a read event", [&] { event_fields(js, nullptr, "me@example.com"); });
  });
  guarded("occurrence_of", [&] { occurrence_of(in, "c", nullptr); });
  guarded("rule_from_graph", [&] { rule_from_graph(in); });
  guarded("event_fields", [&] {
    event_fields(in, nullptr, "me@example.com");
    if (!event_fields(in, &in, "me@example.com").empty()) fail("an event differs from itself", in.dump());
  });
  guarded("own_status", [&] { own_status(in, "me@example.com"); });
  guarded("contact_to_js", [&] {
    Json card = contact_to_js(in);
    try {
      contact_from_js(card);
    } catch (const Error& e) {
      fail("a card read from Graph does not write back", e.text() + " " + card.dump());
    }
  });
  guarded("contact_from_js", [&] { contact_from_js(in); });
}

}  // namespace
}  // namespace corvane::exchange

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::Json in;
  try {
    in = corvane::json::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const corvane::Error&) {
    return 0;
  }
  corvane::exchange::run(in);
  return 0;
}
