// libFuzzer entry for the request-body decoding of the API routes.

#include <cstddef>
#include <cstdint>

#include "fuzz/api_body_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::api::fuzz::decode_body(data, size);
  return 0;
}
