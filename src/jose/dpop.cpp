/*
 * Makes DPoP proofs and keeps the server nonces that go into them. The function dpopField returns
 * ties the two together: at each call it looks up the nonce for the URL's origin, then has
 * dpopProof build and sign the claims. Nonces enter through remember, which checks them before
 * storing. Only the nonce store is shared state, and its mutex guards each access to the entries.
 */
#include "jose/dpop.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jose/base64url.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::jose {
using support::concat;
using support::fail;
using support::Result;

Result<std::string> dpopProof(const SigningKey& key, const DPoPRequest& request,
                              std::chrono::system_clock::time_point now) {
  if (key.kind() != SigningKey::Kind::p256)
    return fail(concat("a DPoP proof is signed with ES256, which a ", key.kindName(),
                       " key cannot sign with"));
  // 24 bytes encode to exactly 32 base64url characters, so the identifier needs no padding.
  unsigned char random[24];
  if (RAND_bytes(random, sizeof random) != 1) return fail("random generator failed");
  std::string_view target = request.url;
  target = target.substr(0, target.find_first_of("?#"));
  nlohmann::json claims = {
      {"jti",
       encodeBase64URL(std::string_view(reinterpret_cast<const char*>(random), sizeof random))},
      {"htm", request.method},
      {"htu", target},
      {"iat", std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count()},
  };
  if (!request.accessToken.empty()) {
    auto digest = sha256(request.accessToken);
    if (!digest) return std::unexpected(std::move(digest.error()));
    claims["ath"] = encodeBase64URL(*digest);
  }
  if (!request.nonce.empty()) claims["nonce"] = request.nonce;
  std::string payload;
  // dump throws on strings that are not valid UTF-8, and the method or URL may hold such bytes;
  // the exception is turned into an ordinary error here.
  try {
    payload = claims.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("a DPoP proof's claims hold text that is not valid UTF-8");
  }
  return key.signCompact(SigningAlgorithm::ES256, {{"typ", "dpop+jwt"}, {"jwk", key.publicJWK()}},
                         payload);
}

namespace {

// The origin a nonce belongs to: scheme, host and port as written.
Result<std::string> originOf(std::string_view url) {
  auto parsed = support::parseURL(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return concat(parsed->scheme, "://", support::asciiLowered(parsed->host));
}

// RFC 9449 section 8.1: a nonce is one or more NQCHAR.
bool nonceCharacter(char c) {
  // Bytes above 0x7E fail whether char is signed or not: they are negative in one case and too
  // large in the other.
  return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\';
}

}  // namespace

std::string DPoPNonces::lookup(std::string_view url) const {
  auto origin = originOf(url);
  if (!origin) return {};
  // The URL is parsed before the lock is taken, and the nonce is returned as a copy, since another
  // thread may erase the entry once the lock is released.
  std::lock_guard lock(mutex_);
  for (const auto& [known, nonce] : entries_) {
    if (known == *origin) return nonce;
  }
  return {};
}

Result<void> DPoPNonces::remember(std::string_view url, std::string_view nonce) {
  // The length is checked first because the next error quotes the nonce, which keeps that message
  // bounded.
  if (nonce.size() > kMaxNonce) {
    return fail(concat("the DPoP-Nonce is ", std::to_string(nonce.size()), " bytes long; at most ",
                       std::to_string(kMaxNonce), " are taken"));
  }
  if (!std::ranges::all_of(nonce, nonceCharacter)) {
    return fail(
        concat("the DPoP-Nonce holds a character a nonce may not have: ", support::quote(nonce)));
  }
  auto origin = originOf(url);
  if (!origin) return std::unexpected(std::move(origin.error()));
  std::lock_guard lock(mutex_);
  // Erasing and appending moves a known origin to the back, so the front is the one longest
  // unchanged. Doing it before the size check means that updating one of 64 stored origins does
  // not push out another.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == *origin; });
  if (entries_.size() >= kMaxOrigins) entries_.erase(entries_.begin());
  entries_.emplace_back(std::move(*origin), nonce);
  return {};
}

DPoPNonces& processDPoPNonces() {
  static DPoPNonces nonces;
  return nonces;
}

DPoPField dpopField(std::shared_ptr<const SigningKey> key, DPoPNonces& nonces,
                    std::string accessToken) {
  // The closure shares ownership of the key and owns its token, but holds the nonces by reference.
  return [key = std::move(key), &nonces, token = std::move(accessToken)](
             std::string_view method,
             std::string_view url) -> Result<std::pair<std::string, std::string>> {
    // Looked up at every call, so a nonce remembered since the previous proof is used in the next
    // one. DPoPRequest holds only views, so this string has to live until the proof is made.
    const std::string nonce = nonces.lookup(url);
    auto proof =
        dpopProof(*key, {.method = method, .url = url, .accessToken = token, .nonce = nonce},
                  std::chrono::system_clock::now());
    if (!proof) return std::unexpected(std::move(proof.error()));
    return std::pair<std::string, std::string>("DPoP", std::move(*proof));
  };
}

}  // namespace morvane::jose
