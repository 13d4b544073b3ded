/*
 * Draws random bytes from OpenSSL and aborts the program when that fails, so no caller receives a
 * buffer that was not filled.
 */
#include "base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace corvane {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success as 1; an empty request skips the call.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    std::fprintf(stderr, "crypto/rand failed: %s\n", reason);
    std::abort();
  }
  return out;
}

std::string random_hex(size_t n_bytes) { return hex_lower(random_bytes(n_bytes)); }

}  // namespace corvane
