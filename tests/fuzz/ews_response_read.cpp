/*
 * Parses the same bytes once per status and visits the items, folders and root items of each
 * message read. A refusal ends only that pass; other exceptions leave read_response and so reach
 * the fuzzer.
 */
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "ews/client.h"
#include "fuzz/ews_response_fuzz.h"

namespace corvane::ews::fuzz {

namespace {

void walk(const Item& it) {
  // A failed decoding keeps no partial message.
  if (!it.mime_error.empty() && !it.mime.empty()) std::abort();
  (void)it.ext("0x1081");
  (void)it.ext("CorvaneHidden");
}

}  // namespace

void read_response(const std::uint8_t* data, std::size_t size) {
  for (int status : {200, 500}) {
    std::string body(reinterpret_cast<const char*>(data), size);
    // Inside the loop, so that bytes refused under 200 are still tried under 500.
    try {
      for (const auto& m : parse_response(body, status)) {
        (void)m.err();
        for (const auto& it : m.items) walk(it);
        for (const auto& f : m.folders) (void)f.ext("0x10F4");
        if (m.root) {
          for (const auto& it : m.root->items) walk(it);
        }
      }
      (void)server_busy({});
    } catch (const Error&) {
    }
  }
}

}  // namespace corvane::ews::fuzz
