#pragma once
// The EWS answer reader as the fuzzer and its corpus test drive it.

#include <cstddef>
#include <cstdint>

namespace corvane::ews::fuzz {

// Reads the bytes as an answer of status 200 and of status 500 and walks
// whatever was read; any failure must be a corvane::Error.
void read_response(const std::uint8_t* data, std::size_t size);

}  // namespace corvane::ews::fuzz
