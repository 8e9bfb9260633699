// JWS reading, compact and JSON serializations; each signature read is then
// checked against two fixed public keys, so well-formed inputs reach the
// signature code as well.

#include <string_view>
#include <vector>

#include "fuzz.hpp"
#include "jose/jwk.hpp"
#include "jose/jws.hpp"

namespace {

// The public halves of the RSA and P-521 keys of RFC 7520 section 3.
constexpr std::string_view kRSAKey =
    R"({"kty":"RSA","kid":"bilbo.baggins@hobbiton.example","use":"sig",)"
    R"("n":"n4EPtAOCc9AlkeQHPzHStgAbgs7bTZLwUBZdR8_KuKPEHLd4rHVTeT-O-XV2jRojdNhxJWTDvNd7nqQ0VEiZQHz_)"
    R"(AJmSCpMaJMRBSFKrKb2wqVwGU_NsYOYL-QtiWN2lbzcEe6XC0dApr5ydQLrHqkHHig3RBordaZ6Aj-oBHqFEHYpPe7Tpe-)"
    R"(OfVfHd1E6cS6M1FZcD1NNLYD5lFHpPI9bTwJlsde3uhGqC0ZCuEHg8lhzwOHrtIQbS0FVbb9k3-tVTU4fg_3L_vniUFAKw)"
    R"(uCLqKnS2BYwdq_mzSnbLY7h_qixoR7jig3__kRhuaxwUkRz5iaiQkqgc5gHdrNP5zw","e":"AQAB"})";
constexpr std::string_view kECKey =
    R"({"kty":"EC","kid":"bilbo.baggins@hobbiton.example","use":"sig","crv":"P-521",)"
    R"("x":"AHKZLLOsCOzz5cY97ewNUajB957y-C-U88c3v13nmGZx6sYl_oJXu9A5RkTKqjqvjyekWF-7ytDyRXYgCF5cj0Kt",)"
    R"("y":"AdymlHvOiLxXkEhayXQnNCvDX4h9htZaCJN34kfmC6pV5OhQHiraVySsUdaQkAgDPrwQrJmbnX9cwlGfP-HqHZR1"})";

const std::vector<morvane::jose::JWK>& keys() {
  static const std::vector<morvane::jose::JWK> list = [] {
    std::vector<morvane::jose::JWK> out;
    for (std::string_view text : {kRSAKey, kECKey}) {
      auto key = morvane::jose::parseJWK(text);
      morvane::fuzz::check(key.has_value(), "the fixed keys read");
      out.push_back(std::move(*key));
    }
    return out;
  }();
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 256 << 10) return 0;
  const std::string_view input = fuzz::text(data, size);

  auto jws = jose::parseJWS(input);
  if (!jws) {
    fuzz::check(!jws.error().message().empty(), "an error has a message");
    return 0;
  }
  for (const jose::JWSSignature& signature : jws->signatures) {
    (void)signature.signingInput(jws->payload);
    for (const jose::JWK& key : keys()) (void)signature.verifiedBy(key, jws->payload);
  }
  return 0;
}
