#pragma once

#include <string>

namespace corvane {

// n cryptographically random bytes as 2n lower-case hexadecimal digits. A
// failure of the random source ends the program ("crypto/rand failed: …").
std::string random_hex(size_t n_bytes);
// n cryptographically random bytes.
std::string random_bytes(size_t n);

}  // namespace corvane
