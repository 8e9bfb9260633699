/*
 * Turns JSON Web Keys into checked OpenSSL keys, or into raw bytes for symmetric ones. The three
 * public readers reach a JSON value in their own ways and then hand it to readKey, which picks a
 * reader by "kty". That reader fills one JWK in place; RSA and EC keys go through fromData, which
 * builds them from a parameter list and validates them. readCertificates has to run after that,
 * because it compares the first certificate with the key already stored. Failures travel up as
 * Result errors, and the half-filled JWK is dropped on the way.
 */
#include "jose/jwk.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "jose/base64url.hpp"
#include "jose/digest.hpp"
#include "jose/strict_json.hpp"
#include "support/json.hpp"
#include "support/openssl.hpp"
#include "support/percent.hpp"
#include "support/quote.hpp"

namespace morvane::jose {
namespace {

using nlohmann::json;
using support::concat;
using support::fail;
using support::Result;

// Two layers of result: the outer error means the member is there with the wrong type, the inner
// empty optional means it is absent. A JSON null is present and not a string, so it is an error
// rather than an absence.
Result<std::optional<std::string>> stringMember(const json& key, const char* name) {
  auto it = key.find(name);
  if (it == key.end()) return std::optional<std::string>();
  if (!it->is_string())
    return fail(concat("json web key member ", support::quote(name), " is not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// A member holding bytes: unpadded base64url.
Result<std::optional<std::string>> bytesMember(const json& key, const char* name) {
  // Absence passes through as an empty optional, so callers can tell a missing member from one
  // that is present but holds no bytes. The readers of "d" depend on that difference.
  auto text = stringMember(key, name);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  auto bytes = decodeBase64URL(**text);
  if (!bytes)
    return std::unexpected(
        support::wrap(concat("json web key member ", support::quote(name)), bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// Reads the bytes as a big-endian unsigned number. The result is null when OpenSSL cannot allocate
// it, so callers test it before pushing it to a builder.
support::BIGNUMPtr bignum(const std::string& bytes) {
  return support::BIGNUMPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()), nullptr));
}

// Builds a key from OpenSSL parameters and checks it: the public part for a
// public key, the whole pair for a private one.
Result<support::PKeyPtr> fromData(const char* type, OSSL_PARAM_BLD* builder, bool isPrivate) {
  // The builder holds big numbers and strings by reference until this call copies them into the
  // parameter array, so callers must keep them alive up to here.
  support::ParamsPtr params(OSSL_PARAM_BLD_to_param(builder));
  support::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    // OpenSSL queues errors per thread. The failure is already reported through the Result, and
    // entries left behind would surface in a later, unrelated OpenSSL call.
    ERR_clear_error();
    return fail(concat("invalid ", type, " key"));
  }
  support::PKeyPtr key(raw);
  support::PKeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) {
    ERR_clear_error();
    return fail(concat("cannot check the ", type, " key: out of memory"));
  }
  // Importing the numbers does not prove that they belong together, so the check is a separate
  // step. Only a return of 1 passes; 0 and negative values both count as invalid.
  const int ok = isPrivate ? EVP_PKEY_check(check.get()) : EVP_PKEY_public_check(check.get());
  ERR_clear_error();
  if (ok != 1) return fail(concat("invalid ", type, isPrivate ? " private key" : " public key"));
  return key;
}

Result<void> readRSA(const json& key, JWK& out) {
  // The five members are decoded before any of them is judged, so a malformed one is reported
  // ahead of a missing one. With several malformed, the first in the order n, e, d, p, q wins.
  auto n = bytesMember(key, "n");
  auto e = bytesMember(key, "e");
  auto d = bytesMember(key, "d");
  auto p = bytesMember(key, "p");
  auto q = bytesMember(key, "q");
  for (auto* r : {&n, &e, &d, &p, &q}) {
    if (!*r) return std::unexpected(r->error());
  }
  if (!*n || !*e || (*n)->empty() || (*e)->empty())
    return fail("invalid RSA key, missing n/e values");
  // The presence of "d" alone makes the key private. An empty "d" therefore counts as private and
  // is refused below, while "p" and "q" without "d" must still decode but are otherwise ignored.
  out.isPrivate = d->has_value();
  if (out.isPrivate && (!*p || !*q || (*d)->empty()))
    return fail("invalid RSA private key, missing d/p/q values");
  support::ParamBuildPtr builder(OSSL_PARAM_BLD_new());
  // Owns the numbers until fromData has run, since the builder only refers to them. Growth of the
  // vector moves the owning pointers, not the numbers themselves.
  std::vector<support::BIGNUMPtr> numbers;
  auto push = [&](const char* name, const std::string& bytes) {
    numbers.push_back(bignum(bytes));
    return numbers.back() && OSSL_PARAM_BLD_push_BN(builder.get(), name, numbers.back().get()) == 1;
  };
  bool ok = builder && push(OSSL_PKEY_PARAM_RSA_N, **n) && push(OSSL_PKEY_PARAM_RSA_E, **e);
  if (ok && out.isPrivate) {
    ok = push(OSSL_PKEY_PARAM_RSA_D, **d) && push(OSSL_PKEY_PARAM_RSA_FACTOR1, **p) &&
         push(OSSL_PKEY_PARAM_RSA_FACTOR2, **q);
  }
  if (!ok) return fail("invalid RSA key");
  auto made = fromData("RSA", builder.get(), out.isPrivate);
  if (!made) return std::unexpected(made.error());
  out.key = std::move(*made);
  return {};
}

Result<void> readEC(const json& key, JWK& out) {
  auto crv = stringMember(key, "crv");
  if (!crv) return std::unexpected(crv.error());
  // The byte width of a coordinate is the field size rounded up: 521 bits do not fit in 65 bytes
  // (520 bits), so P-521 takes 66.
  static const std::map<std::string, std::size_t> kSizes = {
      {"P-256", 32}, {"P-384", 48}, {"P-521", 66}};
  // A missing "crv" and an unknown one both end up at end(), and share one error; for the missing
  // one the quoted name is empty.
  const auto curve = *crv ? kSizes.find(**crv) : kSizes.end();
  if (curve == kSizes.end())
    return fail(concat("unsupported elliptic curve ", support::quote(crv->value_or(""))));
  auto x = bytesMember(key, "x");
  auto y = bytesMember(key, "y");
  auto d = bytesMember(key, "d");
  for (auto* r : {&x, &y, &d}) {
    if (!*r) return std::unexpected(r->error());
  }
  const std::size_t size = curve->second;
  if (!*x || !*y) return fail("invalid EC key, missing x/y values");
  // Lengths must match exactly. A P-256 coordinate whose leading zero byte was dropped arrives as
  // 31 bytes and is refused, not padded.
  if ((*x)->size() != size || (*y)->size() != size)
    return fail("invalid EC key, wrong x/y lengths for the curve");
  out.isPrivate = d->has_value();
  if (out.isPrivate && (*d)->size() != size)
    return fail("invalid EC private key, wrong d length for the curve");
  // The uncompressed point form: the byte 4, then x, then y, which makes 65 bytes for P-256. The
  // fixed widths checked above are what let OpenSSL split it in the middle.
  const std::string point = "\x04" + **x + **y;
  support::ParamBuildPtr builder(OSSL_PARAM_BLD_new());
  // Null is the normal value for a public key; it is tested only in the private branch, where it
  // means that the allocation failed.
  support::BIGNUMPtr priv = out.isPrivate ? bignum(**d) : nullptr;
  bool ok = builder &&
            OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                            curve->first.c_str(), 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                             point.size()) == 1;
  if (ok && out.isPrivate)
    ok = priv && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1;
  if (!ok) return fail("invalid EC key");
  auto made = fromData("EC", builder.get(), out.isPrivate);
  // The general message from fromData is replaced here. For a public key the usual cause at this
  // stage is a point off the curve, since names and lengths have passed.
  if (!made)
    return fail(out.isPrivate ? "invalid EC private key"
                              : "invalid EC key, the point is not on the curve");
  out.key = std::move(*made);
  return {};
}

Result<void> readOKP(const json& key, JWK& out) {
  auto crv = stringMember(key, "crv");
  if (!crv) return std::unexpected(crv.error());
  // An absent "crv" is an empty optional, which compares unequal to the name and so is refused
  // along with other curves.
  if (*crv != std::optional<std::string>("Ed25519")) {
    return fail(concat("unsupported OKP curve ", support::quote(crv->value_or(""))));
  }
  auto x = bytesMember(key, "x");
  auto d = bytesMember(key, "d");
  if (!x) return std::unexpected(x.error());
  if (!d) return std::unexpected(d.error());
  if (!*x || (*x)->size() != 32) return fail("invalid Ed25519 key, x must be 32 bytes");
  out.isPrivate = d->has_value();
  support::PKeyPtr made;
  if (out.isPrivate) {
    if ((*d)->size() != 32) return fail("invalid Ed25519 private key, d must be 32 bytes");
    // The private key is built from "d" alone and OpenSSL derives the public half from it. "x"
    // plays no part in that, so it has to be compared with the derived bytes for a mismatched pair
    // to be noticed.
    made.reset(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>((*d)->data()), 32));
    unsigned char derived[32];
    std::size_t length = sizeof derived;
    if (!made || EVP_PKEY_get_raw_public_key(made.get(), derived, &length) != 1 ||
        std::string_view(reinterpret_cast<char*>(derived), length) != **x) {
      ERR_clear_error();
      return fail("invalid Ed25519 private key, x does not match d");
    }
  } else {
    made.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>((*x)->data()), 32));
  }
  ERR_clear_error();
  if (!made) return fail("invalid Ed25519 key");
  out.key = std::move(made);
  return {};
}

// "x5t" and "x5t#S256": the digest, or its hexadecimal text, as base64url.
Result<std::string> thumbprint(const json& key, const char* name, std::size_t size) {
  // The length tells the two forms apart: for SHA-1, 20 bytes are the digest itself and 40 are its
  // hexadecimal text, which decodes to 20. An empty result means the member was absent, because a
  // present but empty one fails the length check.
  auto bytes = bytesMember(key, name);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::string();
  std::string value = std::move(**bytes);
  if (value.size() == 2 * size) {
    auto decoded = support::decodeHex(value);
    if (!decoded) return fail(concat("invalid ", name, " thumbprint"));
    value = std::move(*decoded);
  }
  if (value.size() != size) return fail(concat("invalid ", name, " thumbprint, wrong length"));
  return value;
}

Result<void> readCertificates(const json& key, JWK& out) {
  auto it = key.find("x5c");
  if (it != key.end()) {
    if (!it->is_array()) return fail("json web key member \"x5c\" is not a list");
    for (const json& entry : *it) {
      if (!entry.is_string())
        return fail("json web key member \"x5c\" holds a value that is not a string");
      auto der = decodeBase64Std(entry.get<std::string>());
      if (!der)
        return std::unexpected(support::wrap("failed to read x5c certificate", der.error()));
      // d2i_X509 moves p past what it parsed. Comparing p with the end of the buffer afterwards
      // refuses an entry that has extra bytes behind a valid certificate.
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      support::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
      ERR_clear_error();
      if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
        return fail("failed to read x5c certificate: not a DER certificate");
      }
      // The list is empty only while the first entry is being read, so later certificates need to
      // parse but are not compared with the key. EVP_PKEY_eq returns 1 for a match, and 0 or a
      // negative value otherwise, hence the test against 1.
      if (out.certificates.empty() && out.key) {
        EVP_PKEY* certKey = X509_get0_pubkey(cert.get());
        if (certKey == nullptr || EVP_PKEY_eq(certKey, out.key.get()) != 1) {
          ERR_clear_error();
          return fail("invalid x5c, the first certificate does not hold the key");
        }
      }
      out.certificates.push_back(std::move(*der));
    }
  }
  auto sha1 = thumbprint(key, "x5t", SHA_DIGEST_LENGTH);
  if (!sha1) return std::unexpected(sha1.error());
  auto sha256Print = thumbprint(key, "x5t#S256", SHA256_DIGEST_LENGTH);
  if (!sha256Print) return std::unexpected(sha256Print.error());
  out.x5tSHA1 = std::move(*sha1);
  out.x5tSHA256 = std::move(*sha256Print);
  // Thumbprints can be compared only when "x5c" supplied a certificate; the digest is taken over
  // its DER bytes as decoded. An empty thumbprint means that none was given, and the comparison is
  // skipped.
  if (!out.certificates.empty()) {
    const std::string& der = out.certificates.front();
    unsigned char digest[SHA_DIGEST_LENGTH];
    if (SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest) == nullptr)
      return fail("cannot digest the first certificate");
    if (!out.x5tSHA1.empty() &&
        out.x5tSHA1 != std::string_view(reinterpret_cast<char*>(digest), SHA_DIGEST_LENGTH)) {
      return fail("invalid x5t, it does not match the first certificate");
    }
    SHA256Digest certDigest;
    if (!sha256(der, certDigest)) return fail("cannot digest the first certificate");
    if (!out.x5tSHA256.empty() &&
        out.x5tSHA256 !=
            std::string_view(reinterpret_cast<const char*>(certDigest.data()), certDigest.size())) {
      return fail("invalid x5t#S256, it does not match the first certificate");
    }
  }
  return {};
}

Result<JWK> readKey(const json& key) {
  if (!key.is_object()) return fail("json web key is not an object");
  JWK out;
  // Pairs a member name with the field it fills. An absent member leaves the field empty, and a
  // member that is not a string fails the key.
  for (auto [name, target] : {std::pair<const char*, std::string*>{"kid", &out.kid},
                              {"alg", &out.alg},
                              {"use", &out.use}}) {
    auto value = stringMember(key, name);
    if (!value) return std::unexpected(value.error());
    if (*value) *target = std::move(**value);
  }
  auto kty = stringMember(key, "kty");
  if (!kty) return std::unexpected(kty.error());
  // A missing "kty" becomes empty text, matches no branch and ends in the unknown type error.
  const std::string type = kty->value_or("");
  // Starts out as success, which is what the "oct" branch leaves in it, since that branch returns
  // its own errors directly.
  Result<void> read;
  if (type == "RSA") {
    out.type = JWK::Type::rsa;
    read = readRSA(key, out);
  } else if (type == "EC") {
    out.type = JWK::Type::ec;
    read = readEC(key, out);
  } else if (type == "OKP") {
    out.type = JWK::Type::okp;
    read = readOKP(key, out);
  } else if (type == "oct") {
    out.type = JWK::Type::oct;
    if (key.contains("x5c")) return fail("invalid symmetric key, it may not carry x5c");
    auto k = bytesMember(key, "k");
    if (!k) return std::unexpected(k.error());
    if (!*k) return fail("invalid symmetric key, missing k");
    out.symmetric = std::move(**k);
  } else {
    return fail(concat("unknown json web key type ", support::quote(type)));
  }
  if (!read) return std::unexpected(read.error());
  // Runs for "oct" keys as well: they have no "x5c" by now, but their thumbprint members are still
  // read and checked for length.
  if (auto certs = readCertificates(key, out); !certs) return std::unexpected(certs.error());
  return out;
}

}  // namespace

// Private keys are turned away even though they contain the public half. OKP and "oct" keys can be
// read and stored, but give false here for any algorithm.
bool JWK::verifies(Algorithm alg, std::string_view input, std::string_view signature) const {
  if (isPrivate || (type != Type::rsa && type != Type::ec)) return false;
  return verifySignature(alg, key.get(), input, signature);
}

Result<JWK> jwkFromJSON(const json& key) {
  return readKey(key);
}

Result<JWK> parseJWK(std::string_view text) {
  // The depth of 0 says that the key is the top-level object of the text, where a key set has its
  // keys at depth 2.
  auto value = parseStrictJSON(text, 0, "json web key");
  if (!value) return std::unexpected(value.error());
  return readKey(*value);
}

Result<std::vector<JWK>> parseJWKS(std::string_view document) {
  // Keys are the objects two levels down: document, "keys" list, key.
  auto value = support::objectDocument(parseStrictJSON(document, 2, "json web key"));
  if (!value) return std::unexpected(value.error());
  std::vector<JWK> keys;
  const json* list = support::findMember(*value, "keys");
  // An absent or null list is a valid empty set, so callers must be ready for a successful result
  // without keys.
  if (list == nullptr || list->is_null()) return keys;
  if (!list->is_array())
    return fail(concat("cannot unmarshal ", list->type_name(), " into \"keys\" of type list"));
  keys.reserve(list->size());
  for (const json& entry : *list) {
    auto key = readKey(entry);
    // Returning here discards the keys read so far, so a caller never sees part of a set.
    if (!key) return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace morvane::jose
