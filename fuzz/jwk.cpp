// JWK and key-set reading: the input is read as one key and as a key set, and
// every key read is asked to verify a signature.

#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "jose/jwk.hpp"

namespace {

void exercise(const morvane::jose::JWK& key) {
  using morvane::jose::Algorithm;
  // Signatures of the sizes each algorithm family expects, none valid.
  static const std::string rsa(256, '\x5a');
  static const std::string es256(64, '\x01');
  static const std::string es512(132, '\x01');
  for (Algorithm alg : {Algorithm::RS256, Algorithm::PS384, Algorithm::ES256, Algorithm::ES512}) {
    const std::string& signature = alg == Algorithm::ES256   ? es256
                                   : alg == Algorithm::ES512 ? es512
                                                             : rsa;
    morvane::fuzz::check(!key.verifies(alg, "signed input", signature),
                         "a made-up signature does not verify");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size > 256 << 10) return 0;
  const std::string_view input = fuzz::text(data, size);

  if (auto key = jose::parseJWK(input)) {
    fuzz::check(key->type == jose::JWK::Type::oct ? key->key == nullptr : key->key != nullptr,
                "a key of a public-key type holds key material");
    exercise(*key);
  }
  if (auto set = jose::parseJWKS(input)) {
    for (const jose::JWK& key : *set) exercise(key);
  }
  return 0;
}
