// libFuzzer entry for the JMAP answer readers: a method answer, the set
// results within it and a session resource. Any text is read or refused
// with an Error, never with anything else; what is read stays within the
// depth and value bounds and writes back as the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chunked_text.h"
#include "base/json.h"
#include "fuzz/fuzz_guard.h"
#include "base/json_bounds.h"
#include "base/log.h"
#include "jmap/client.h"

namespace corvane::jmap {
namespace {

using fuzz::fail;
using fuzz::depth_of;
using fuzz::guarded;

void check_bounds(const Json& j) {
  if (depth_of(j) > json::kMaxDepth) fail("a value deeper than the bound was read");
  if (json::count_values(j) > kAnswerValues) fail("more values than the bound were read");
  if (json::parse(json::dump(j)) != j) fail("a value read does not write back", json::dump(j));
}

// The answer as read from a streamed text: the same answer, or the same
// refusal, as from the whole text in one string.
void same_when_streamed(std::string_view text) {
  auto read = [](auto&& body) -> std::string {
    try {
      std::string state;
      Json j = read_answer(std::forward<decltype(body)>(body), &state);
      return "ok " + state + " " + json::dump(j);
    } catch (const Error& e) {
      return "refused " + e.text();
    }
  };
  ChunkedText streamed;
  streamed.append(text);
  const std::string whole = read(text), from_stream = read(std::move(streamed));
  if (whole != from_stream) fail("a streamed text reads apart from the whole", whole + " | " + from_stream);
}

void run(std::string_view text) {
  same_when_streamed(text);
  guarded("read_answer", [&] {
    std::string state;
    Json responses = read_answer(text, &state);
    check_bounds(responses);
    for (const Json& inv : responses) {
      if (!inv.is_array() || inv.size() != 3 || !inv[0].is_string() || !inv[2].is_string()) {
        fail("an invocation of the wrong shape was read", inv.dump());
      }
      const Json& args = inv[1];
      if (!args.is_object()) continue;
      guarded("parse_set_response", [&] {
        SetResponse r = parse_set_response(args);
        for (const auto& [id, _] : r.created) r.created_id(id);
        for (const auto& [id, e] : r.not_created) (void)e.text();
        // A refusal is logged before it is thrown: nowhere, here.
        static const Logger quiet(std::make_shared<LogSink>(std::vector<int>{}));
        r.check("Foo/set", quiet);
      });
    }
  });
  guarded("parse_session", [&] {
    Session s = parse_session(text);
    (void)s.core_limits();
  });
}

}  // namespace
}  // namespace corvane::jmap

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::jmap::run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
