#pragma once
// AES-256-GCM sealing, HKDF-SHA256 and SHA-256 (OpenSSL EVP), shared by the
// secret file and the encrypted stores.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// 32 bytes from HKDF-SHA256.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info);

// AES-256-GCM: ciphertext with the tag at its end.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad);
// The same appended to out, which must not hold nonce, plain or aad.
void seal_append(std::string& out, std::string_view key, std::string_view nonce, std::string_view plain,
                 std::string_view aad);

// Nothing when authentication fails.
std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                std::string_view aad);

// The raw 32-byte digest, and its 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace corvane::crypto
