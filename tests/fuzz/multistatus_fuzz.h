#pragma once
// The WebDAV XML readers as the fuzzer and its corpus test drive them.

#include <cstddef>
#include <cstdint>

namespace corvane::webdav::fuzz {

// Reads the bytes as a multistatus answer and as an error body, and walks
// whatever was read; any failure must be a corvane::Error.
void read_multistatus(const std::uint8_t* data, std::size_t size);

}  // namespace corvane::webdav::fuzz
