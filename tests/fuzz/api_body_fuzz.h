#pragma once
// The request-body decoding of the API routes as one function over bytes, so
// that libFuzzer and the corpus test run the same checks.

#include <cstddef>
#include <cstdint>

namespace corvane::api::fuzz {

// Decodes data as the body of each kind of record the routes read. Aborts on
// anything but a success or a bad-request error, and when a decoded record
// does not come back the same after writing and reading it again.
void decode_body(const std::uint8_t* data, std::size_t size);

}  // namespace corvane::api::fuzz
