/*
 * Hands each libFuzzer input to read_multistatus and returns 0 afterwards.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/multistatus_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::webdav::fuzz::read_multistatus(data, size);
  return 0;
}
