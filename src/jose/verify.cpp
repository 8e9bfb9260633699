#include "jose/verify.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <array>
#include <vector>

#include "support/openssl.hpp"

namespace morvane::jose {
namespace {

// JWS writes ECDSA signatures as R||S in equal halves; OpenSSL wants DER.
std::optional<std::vector<unsigned char>> ecdsaDER(std::string_view raw) {
  const std::size_t half = raw.size() / 2;
  support::BIGNUMPtr r(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()),
                                 static_cast<int>(half), nullptr));
  support::BIGNUMPtr s(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half),
                                 static_cast<int>(half), nullptr));
  support::ECDSASigPtr sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  // The signature owns the two numbers now.
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  const support::OpenSSLBytes owned(der);
  if (length <= 0) return std::nullopt;
  return std::vector<unsigned char>(der, der + length);
}

// OpenSSL 3 looks the digest and the signature scheme up by name, under
// locks, on every EVP_DigestVerifyInit: more instructions than everything a
// login does but the RSA operation itself. A context set up once for a key and
// an algorithm, and copied for each check, does that once. Each thread keeps a
// few; an entry holds a reference to its key, so that a freed key's address
// cannot come back as another key while the entry lives.
class PreparedChecks {
 public:
  PreparedChecks() = default;
  PreparedChecks(const PreparedChecks&) = delete;
  PreparedChecks& operator=(const PreparedChecks&) = delete;

  const EVP_MD_CTX* find(Algorithm alg, bool pss, EVP_PKEY* key) {
    for (const Entry& e : entries_) {
      if (e.key.get() == key && e.alg == alg) return e.ctx.get();
    }
    support::MDCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digestOf(alg), nullptr, key) != 1 ||
        (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                 EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digestOf(alg)) != 1 ||
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1)) ||
        EVP_PKEY_up_ref(key) != 1) {
      return nullptr;
    }
    Entry& e = entries_[next_];
    next_ = (next_ + 1) % entries_.size();
    e = Entry{support::PKeyPtr(key), alg, std::move(ctx)};
    return e.ctx.get();
  }

 private:
  struct Entry {
    support::PKeyPtr key;
    Algorithm alg = Algorithm::RS256;
    support::MDCtxPtr ctx;
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

const EVP_MD_CTX* preparedCheck(Algorithm alg, bool pss, EVP_PKEY* key) {
  thread_local PreparedChecks checks;
  return checks.find(alg, pss, key);
}

}  // namespace

const EVP_MD* digestOf(Algorithm alg) noexcept {
  switch (alg) {
    case Algorithm::RS256:
    case Algorithm::PS256:
    case Algorithm::ES256:
      return EVP_sha256();
    case Algorithm::RS384:
    case Algorithm::PS384:
    case Algorithm::ES384:
      return EVP_sha384();
    case Algorithm::RS512:
    case Algorithm::PS512:
    case Algorithm::ES512:
      return EVP_sha512();
  }
  return nullptr;
}

std::optional<Algorithm> algorithmFromName(std::string_view name) noexcept {
  static constexpr std::array<std::pair<std::string_view, Algorithm>, 9> kNames = {{
      {"RS256", Algorithm::RS256},
      {"RS384", Algorithm::RS384},
      {"RS512", Algorithm::RS512},
      {"PS256", Algorithm::PS256},
      {"PS384", Algorithm::PS384},
      {"PS512", Algorithm::PS512},
      {"ES256", Algorithm::ES256},
      {"ES384", Algorithm::ES384},
      {"ES512", Algorithm::ES512},
  }};
  for (const auto& [n, alg] : kNames) {
    if (n == name) return alg;
  }
  return std::nullopt;
}

bool verifySignature(Algorithm alg, EVP_PKEY* key, std::string_view input,
                     std::string_view signature) {
  if (key == nullptr) return false;
  const bool ec = alg == Algorithm::ES256 || alg == Algorithm::ES384 || alg == Algorithm::ES512;
  const bool pss = alg == Algorithm::PS256 || alg == Algorithm::PS384 || alg == Algorithm::PS512;
  if (EVP_PKEY_get_base_id(key) != (ec ? EVP_PKEY_EC : EVP_PKEY_RSA)) return false;

  std::vector<unsigned char> der;
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  std::size_t sigLength = signature.size();
  if (ec) {
    if (signature.size() != 64 && signature.size() != 96 && signature.size() != 132) return false;
    auto converted = ecdsaDER(signature);
    if (!converted) return false;
    der = std::move(*converted);
    sig = der.data();
    sigLength = der.size();
  }

  const EVP_MD_CTX* prepared = preparedCheck(alg, pss, key);
  const support::MDCtxPtr ctx(prepared != nullptr ? EVP_MD_CTX_new() : nullptr);
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), prepared) != 1) {
    ERR_clear_error();
    return false;
  }
  // The copy is used once: no need to keep its state past the check.
  EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
  const int ok =
      EVP_DigestVerify(ctx.get(), sig, sigLength,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // A refused signature leaves reasons in the thread's error queue; they are not ours to keep.
  ERR_clear_error();
  return ok == 1;
}

}  // namespace morvane::jose
