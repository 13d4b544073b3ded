// libFuzzer entry for the Graph answer readers: an answer read as a page
// and as an error answer. Any text is read or refused
// with an Error, never with anything else; what is read stays within the
// depth and value bounds and writes back as the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/fuzz_guard.h"
#include "base/json_bounds.h"
#include "msgraph/client.h"
#include "msgraph/pager.h"

namespace corvane::msgraph {
namespace {

using fuzz::fail;
using fuzz::depth_of;
using fuzz::guarded;

void run(std::string_view text) {
  guarded("read_answer", [&] {
    Json page = read_answer(text);
    if (depth_of(page) > json::kMaxDepth) fail("a value deeper than the bound was read");
    if (json::count_values(page) > Client::kJsonValues) fail("more values than the bound were read");
    if (json::parse(json::dump(page)) != page) fail("a value read does not write back", json::dump(page));
    if (Json* items = page_items(page); items != nullptr && !items->is_array()) fail("a page's items are no list");
  });
  guarded("answer_error", [&] {
    Error e = answer_error(400, text);
    if (!find_api_error(e)) fail("an error answer lost its status", e.text());
  });
}

}  // namespace
}  // namespace corvane::msgraph

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::msgraph::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
