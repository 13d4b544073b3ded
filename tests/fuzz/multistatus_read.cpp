/*
 * Feeds the same bytes to the error-body reader and to the multistatus parser, then calls
 * accessors on each parsed response. An Error from the parser or the walk is swallowed; other
 * exceptions propagate.
 */
#include "fuzz/multistatus_fuzz.h"

#include <string_view>

#include "base/error.h"
#include "webdav/xml.h"

namespace corvane::webdav::fuzz {

void read_multistatus(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)error_text(body);
  try {
    for (const auto& r : parse_multistatus(body)) {
      (void)r.can_write();
      (void)r.is_collection();
      (void)r.etag();
      for (const auto& [name, node] : r.props) (void)node->hrefs();
    }
  } catch (const Error&) {
  }
}

}  // namespace corvane::webdav::fuzz
