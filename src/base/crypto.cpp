/*
 * Wraps OpenSSL's EVP interface for sealing, opening, key derivation and hashing. Sealing and
 * opening both start from gcm_context, which checks the sizes and loads key and nonce; then the
 * additional data goes in, then the message, and the tag comes last. Setup failures throw, while
 * sealed data that does not authenticate comes back from open as an empty optional. The cipher and
 * digest objects are shared by all calls, but each call makes its own context.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "base/error.h"
#include "base/text.h"

namespace corvane::crypto {

namespace {

// One deleter with an overload per OpenSSL type, so that each unique_ptr here frees its object on
// every path, throws included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The EVP update calls take int lengths; a size above INT_MAX is refused here because the cast
// would change its value.
int len(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT_MAX)) throw Error("crypto: data too large");
  return static_cast<int>(s.size());
}

// Fetched once: the implicit fetch behind EVP_sha256() and friends takes the
// provider store's locks on every call, which threads answering at once contend on.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw Error("crypto: AES-256-GCM unavailable");
  return cipher;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) throw Error("crypto: SHA-256 unavailable");
  return md;
}

// OpenSSL reads key and nonce through bare pointers without being told their lengths, so the 32
// and 12 bytes must be checked before the call.
std::unique_ptr<EVP_CIPHER_CTX, CtxFree> gcm_context(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != 32 || nonce.size() != kNonceSize) throw Error("crypto: bad key or nonce size");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) != 1) {
    throw Error("crypto: cannot set up AES-256-GCM");
  }
  return ctx;
}

}  // namespace

std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info) {
  std::unique_ptr<EVP_KDF, CtxFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw Error("crypto: HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, CtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw Error("crypto: HKDF unavailable");
  // A writable array because the parameter constructor takes a non-const char*; the length 0
  // passed with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // The parameters point at the caller's bytes without copying them, so the inputs must live until
  // the derive call. The end marker is what stops OpenSSL reading the array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(32, '\0');
  if (EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params) != 1) throw Error("crypto: key derivation failed");
  return out;
}

std::string seal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad) {
  std::string out;
  seal_append(out, key, nonce, plain, aad);
  return out;
}

// The resize may move out's buffer, which would leave a plain that points into it dangling. The
// caller chooses the nonce, and GCM needs a fresh one for each message under the same key.
void seal_append(std::string& out, std::string_view key, std::string_view nonce, std::string_view plain,
                 std::string_view aad) {
  auto ctx = gcm_context(key, nonce, true);
  int n = 0;
  // A null output buffer marks the input as additional data: covered by the tag but not encrypted.
  // It has to go in before the message.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), len(aad)) != 1) {
    throw Error("crypto: encryption failed");
  }
  const std::size_t start = out.size();
  // With 100 bytes in out and 50 of plain, the size becomes 166: ciphertext at 100 to 149, tag at
  // 150 to 165.
  out.resize(start + plain.size() + kTagSize);
  auto* sealed = reinterpret_cast<unsigned char*>(out.data() + start);
  int written = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), sealed, &written, bytes(plain), len(plain)) != 1) {
    out.resize(start);
    throw Error("crypto: encryption failed");
  }
  // GCM adds no bytes in the final step, but the tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed + written, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed + plain.size()) != 1) {
    out.resize(start);
    throw Error("crypto: encryption failed");
  }
}

std::optional<std::string> open(std::string_view key, std::string_view nonce, std::string_view sealed,
                                std::string_view aad) {
  // Exactly 16 bytes is a valid length: an empty message, which opens to an empty string rather
  // than to nothing.
  if (sealed.size() < kTagSize) return std::nullopt;
  auto ctx = gcm_context(key, nonce, false);
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), len(aad)) != 1) return std::nullopt;
  std::string out(body.size(), '\0');
  int written = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx.get(), bytes(out), &written, bytes(body), len(body)) != 1) {
    return std::nullopt;
  }
  // The final step compares the tag. Until it succeeds the bytes in out are unauthenticated, so
  // they are returned only after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + written, &n) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, sha256_md(), nullptr) != 1)
    throw Error("crypto: SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

}  // namespace corvane::crypto
