/*
 * Hands each libFuzzer input to read_response and returns 0 afterwards.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/ews_response_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::ews::fuzz::read_response(data, size);
  return 0;
}
