/*
 * Computes SHA-256 with a digest object kept for the life of the process; the Result overload
 * wraps the noexcept one.
 */
#include "jose/digest.hpp"

#include <openssl/evp.h>

namespace morvane::jose {

bool sha256(std::string_view bytes, SHA256Digest& out) noexcept {
  // The result of the first fetch is kept even when it is null, in which case later calls return
  // false too.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned int length = 0;
  return md != nullptr &&
         EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) == 1 &&
         length == out.size();
}

support::Result<std::string> sha256(std::string_view bytes) {
  SHA256Digest digest;
  if (!sha256(bytes, digest)) return support::fail("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace morvane::jose
