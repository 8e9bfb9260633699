/*
 * Decides whether an ID token may be believed, and turns one that passes into a VerifiedIDToken.
 * The payload is decoded and its claims are read into a Claims value first; issuer, audience and
 * times are judged on it, and only then are the algorithm and the signature checked, so a token
 * that fails early costs no key fetch. Until the signature holds, the claims are just what the
 * token says of itself, and they leave verify in no other way than inside error messages. The
 * nonce and the age of the login come last, being what this one login asked for.
 */
#include "oidc/verifier.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "jose/base64url.hpp"
#include "jose/compact.hpp"
#include "jose/jws.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/time_format.hpp"

namespace morvane::oidc {
namespace {

using nlohmann::json;
using support::concat;
using support::fail;
using support::Result;

constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

// Seconds since 1970 from a JSON number, or a string holding one; a fraction is
// cut toward zero.
Result<std::optional<std::int64_t>> readTime(const json& claims, std::string_view name,
                                             bool nullIsAbsent) {
  // With nullIsAbsent a null counts as no claim; without it the null falls through to the error at
  // the end, as it is no kind of number.
  const json* v = support::findMember(claims, name);
  if (v == nullptr || (v->is_null() && nullIsAbsent)) return std::optional<std::int64_t>();
  // The claim itself, or the number its text holds; never a copy of the claim,
  // which may be a large structure.
  json fromText;
  // Bound before fromText is filled: being a reference, it sees the number parsed into it below.
  const json& number = v->is_string() ? fromText : *v;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    // A literal too large for a double reads as no number at all.
    bool readable = support::isJSONNumberLiteral(text);
    // The literal is tested first because the parser alone would also take text such as "true" or
    // a number with spaces around it. The catch is for literals like 1e999, which the parser
    // refuses as out of range.
    if (readable) {
      try {
        fromText = json::parse(text);
      } catch (const json::exception&) {
        readable = false;
      }
    }
    if (!readable) {
      return fail(concat("cannot unmarshal string ", support::quoteExcerpt(text, 256), " into ",
                         support::quote(name), " of type number"));
    }
  }
  // The library calls unsigned numbers integers too, so the second test keeps this branch to
  // signed ones; large unsigned values need the clamp below.
  if (number.is_number_integer() && !number.is_number_unsigned())
    return std::optional(number.get<std::int64_t>());
  // A value past the signed range becomes the largest time instead of wrapping to a negative one:
  // 18446744073709551615 reads as 9223372036854775807.
  if (number.is_number_unsigned()) {
    const auto u = number.get<std::uint64_t>();
    return std::optional<std::int64_t>(
        u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(u));
  }
  if (number.is_number_float()) {
    // 1700000000.9 reads as 1700000000 and -1.5 as -1. The ends are clamped before the cast,
    // because casting a double that does not fit the integer is undefined: 1e300 gives the largest
    // value, -1e300 the smallest.
    const double d = std::trunc(number.get<double>());
    const double limit = 9.2233720368547748e18;
    return std::optional<std::int64_t>(d >= limit    ? std::numeric_limits<std::int64_t>::max()
                                       : d <= -limit ? std::numeric_limits<std::int64_t>::min()
                                                     : static_cast<std::int64_t>(d));
  }
  return fail(concat("cannot unmarshal ", v->type_name(), " into ", support::quote(name),
                     " of type number"));
}

// The claims as verify judges them, copied out of the JSON document, which is gone once readClaims
// returns. The subjectType pointer outlives it, as the library's type names are string literals.
// An empty optional means that the token carries no such time.
struct Claims {
  std::string issuer, subject, nonce, accessTokenHash, authorizedParty;
  const char* subjectType = nullptr;  // the JSON type "sub" had; nullptr when absent
  std::vector<std::string> audience;
  std::optional<std::int64_t> expiry, issuedAt, notBefore, authTime;
  std::map<std::string, std::string> claimNames;
  std::map<std::string, std::pair<std::string, std::string>> claimSources;
};

// Checks types only and leaves every judgement of values to verify. The first claim of a wrong
// type fails the whole payload.
Result<Claims> readClaims(std::string_view payload) {
  auto parsed = support::parseJSONObject(payload);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json& doc = *parsed;
  Claims c;
  for (auto [name, target] : {std::pair<std::string_view, std::string*>{"iss", &c.issuer},
                              {"sub", &c.subject},
                              {"nonce", &c.nonce},
                              {"at_hash", &c.accessTokenHash},
                              {"azp", &c.authorizedParty}}) {
    auto text = support::stringMember(doc, name);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  // The subject text alone cannot tell a missing "sub" from an empty one; the type kept here lets
  // verify name the right fault.
  if (const json* sub = support::findMember(doc, "sub")) c.subjectType = sub->type_name();
  // A missing "aud" leaves the list empty, while null becomes one empty string, as does a null
  // inside a list: ["a", null] reads as {"a", ""}. Such empty entries match no client, since
  // verify refuses an empty client ID.
  if (const json* aud = support::findMember(doc, "aud")) {
    if (aud->is_null()) {
      c.audience = {""};
    } else if (aud->is_string()) {
      c.audience = {aud->get<std::string>()};
    } else if (aud->is_array()) {
      for (const json& entry : *aud) {
        if (!entry.is_string() && !entry.is_null()) {
          return fail(concat("cannot unmarshal ", entry.type_name(),
                             " into an element of \"aud\" of type string"));
        }
        c.audience.push_back(entry.is_string() ? entry.get<std::string>() : std::string());
      }
    } else {
      return fail(concat("cannot unmarshal ", aud->type_name(),
                         " into \"aud\" of type string or list of strings"));
    }
  }
  // A null "exp" or "iat" is an error, a null "nbf" or "auth_time" the same as none. All four are
  // read before any is looked at, and the first failure in this order is the one reported.
  auto exp = readTime(doc, "exp", false);
  auto iat = readTime(doc, "iat", false);
  auto nbf = readTime(doc, "nbf", true);
  auto authTime = readTime(doc, "auth_time", true);
  for (auto* t : {&exp, &iat, &nbf, &authTime}) {
    if (!*t) return std::unexpected(t->error());
  }
  c.expiry = *exp;
  c.issuedAt = *iat;
  c.notBefore = *nbf;
  c.authTime = *authTime;
  if (const json* names = support::findMember(doc, "_claim_names");
      names != nullptr && !names->is_null()) {
    if (!names->is_object()) return fail("cannot unmarshal _claim_names: not an object");
    for (auto it = names->begin(); it != names->end(); ++it) {
      if (!it->is_string()) return fail("cannot unmarshal _claim_names: a member is not a string");
      // Maps a claim's name to the key of its source in _claim_sources; whether that source exists
      // is left to verify, once both maps are read.
      c.claimNames[it.key()] = it->get<std::string>();
    }
  }
  if (const json* sources = support::findMember(doc, "_claim_sources");
      sources != nullptr && !sources->is_null()) {
    if (!sources->is_object()) return fail("cannot unmarshal _claim_sources: not an object");
    for (auto it = sources->begin(); it != sources->end(); ++it) {
      if (!it->is_object())
        return fail("cannot unmarshal _claim_sources: a member is not an object");
      auto endpoint = support::stringMember(*it, "endpoint");
      auto token = support::stringMember(*it, "access_token");
      if (!endpoint) return std::unexpected(endpoint.error());
      if (!token) return std::unexpected(token.error());
      c.claimSources[it.key()] = {std::move(*endpoint), std::move(*token)};
    }
  }
  return c;
}

}  // namespace

// Falls back to RS256 when no algorithms are configured, so the result is never empty. It is
// returned by reference: the fallback is static, and the other list lives as long as the verifier.
const std::vector<std::string>& TokenVerifier::allowedAlgs() const noexcept {
  static const std::vector<std::string> rs256 = {"RS256"};
  return signingAlgs_.empty() ? rs256 : signingAlgs_;
}

// The order of the steps decides which error a token with several faults gets, so moving one
// changes what callers see. The token's text is a view and must stay alive while the task runs.
support::Task<Result<VerifiedIDToken>> TokenVerifier::verify(std::stop_token stop,
                                                             std::string_view raw,
                                                             IDTokenExpectations expect) const {
  // 1. The payload, read before anything else.
  const jose::CompactPieces split = jose::splitCompact(raw);
  // Two pieces are enough to reach the payload; the shape of the whole token is left to parseJWS
  // in step 8.
  if (split.count < 2) {
    co_return fail(concat("oidc: malformed jwt: oidc: malformed jwt, expected 3 parts got ",
                          std::to_string(split.count)));
  }
  auto payload = jose::decodeBase64URL(split.pieces[1], /*skipLineBreaks=*/true);
  if (!payload)
    co_return fail(
        concat("oidc: malformed jwt: oidc: malformed jwt payload: ", payload.error().message()));

  // 2. The claims.
  auto claims = readClaims(*payload);
  if (!claims)
    co_return fail(concat("oidc: failed to unmarshal claims: ", claims.error().message()));

  // "sub" and "iat" are required (OpenID Connect Core section 2): a token
  // without them is not an ID token, however well it is signed.
  if (claims->subjectType == nullptr) co_return fail("oidc: id token carries no \"sub\" claim");
  if (claims->subject.empty()) {
    co_return fail(concat("oidc: id token's \"sub\" claim must be a non-empty string, got ",
                          std::string_view(claims->subjectType) == "null" ? "null" : "\"\""));
  }
  if (!claims->issuedAt) co_return fail("oidc: id token carries no \"iat\" claim");

  // 3. Distributed claims must name a source that exists.
  for (const auto& [name, source] : claims->claimNames) {
    // With "address" mapped to "src1", _claim_sources must have a member "src1". Nothing is
    // fetched from the source.
    if (source.empty()) co_return fail("oidc: failed to obtain source from claim name");
    if (!claims->claimSources.contains(source)) co_return fail("oidc: source does not exist");
  }

  // 4. Issuer, byte for byte (Google's accounts issuer also writes itself without its scheme).
  const bool googleAlias = issuer_ == kGoogleIssuer && claims->issuer == kGoogleIssuer.substr(8);
  if (claims->issuer != issuer_ && !googleAlias) {
    co_return fail(concat("oidc: id token issued by a different provider, expected ",
                          support::quote(issuer_), " got ", support::quote(claims->issuer)));
  }

  // 5. Audience.
  if (clientID_.empty()) {
    // Without this stop an "aud" of null, read as one empty string, would match an empty client ID
    // below.
    co_return fail(
        "oidc: invalid configuration, clientID must be provided or SkipClientIDCheck must be set");
  }
  // One matching entry is enough, whatever other audiences the token lists; "azp" is passed on in
  // the result and not judged here.
  if (std::find(claims->audience.begin(), claims->audience.end(), clientID_) ==
      claims->audience.end()) {
    co_return fail(concat("oidc: expected audience ", support::quote(clientID_), " got ",
                          support::quoteList(claims->audience)));
  }

  // 6 and 7. Expiry without leeway, not-before with five minutes, one clock reading.
  const auto now = clock_();
  const auto monotonic = std::chrono::steady_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  // Rounding down, not toward zero, keeps the remainder below from being negative even for a time
  // before 1970.
  const std::int64_t nowSeconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
  const long nowNanos = static_cast<long>(
      (sinceEpoch - std::chrono::floor<std::chrono::seconds>(sinceEpoch)).count());
  // A token with "exp" 1000 still holds at exactly 1000 seconds and is expired a fraction later.
  // One without "exp" counts as expired even when ignoreExpiry is set, so past this point the
  // expiry has a value.
  const bool expired = !claims->expiry ||
                       (!expect.ignoreExpiry && (*claims->expiry < nowSeconds ||
                                                 (*claims->expiry == nowSeconds && nowNanos > 0)));
  if (expired) {
    co_return fail(concat(
        "oidc: token is expired (Token Expiry: ",
        claims->expiry ? support::formatUnix(*claims->expiry, 0) : support::formatZeroTime(), ")"));
  }
  constexpr std::int64_t leeway = kClockLeeway.count();
  // The first comparison keeps the sum from overflowing; so close to the largest time no "nbf"
  // could lie beyond the leeway anyway. With 300 seconds of leeway and now at 1000, an "nbf" of
  // 1300 passes and 1301 fails.
  if (claims->notBefore && nowSeconds <= std::numeric_limits<std::int64_t>::max() - leeway &&
      nowSeconds + leeway < *claims->notBefore) {
    co_return fail(
        concat("oidc: current time ", support::formatClockReading(now, monotonic),
               " before the nbf (not before) time: ", support::formatUnix(*claims->notBefore, 0)));
  }

  // 8. The JWS, read once, its payload as decoded above.
  auto jws = jose::parseJWS(raw, std::move(*payload));
  // The decoded payload has been moved into the JWS, so from here on it is read as jws->payload.
  if (!jws) co_return fail(concat("oidc: malformed jwt: ", jws.error().message()));
  if (jws->signatures.empty()) co_return fail("oidc: id token not signed");
  if (jws->signatures.size() > 1)
    co_return fail("oidc: multiple signatures on id token not supported");

  // 9. Algorithm.
  const std::vector<std::string>& allowed = allowedAlgs();
  // Refers into the JWS, which must therefore outlive its last use below. The algorithm is checked
  // before the key set is asked, so one that is not allowed causes no fetch.
  const std::string& alg = jws->signatures.front().alg;
  if (std::find(allowed.begin(), allowed.end(), alg) == allowed.end()) {
    co_return fail(concat("oidc: id token signed with unsupported algorithm, expected ",
                          support::quoteList(allowed), " got ", support::quote(alg)));
  }

  // 10 and 11. Signature, and the payload it covers.
  auto verified = co_await keySet_->checkSignature(stop, *jws);
  // The wait may have included a key fetch. The time checks further down still use the clock
  // reading taken before it.
  if (!verified) co_return fail(concat("failed to verify signature: ", verified.error().message()));
  // The claims were read from this payload before any key was involved; equality is what ties them
  // to the bytes that the signature covers.
  if (*verified != jws->payload)
    co_return fail("oidc: internal error, payload parsed did not match previous payload");

  // 12. What this login asked of the token: its nonce (OpenID Connect Core
  // section 3.1.3.7, item 11), and a user who authenticated no longer ago
  // than max_age (item 13).
  if (!expect.nonce.empty() && claims->nonce != expect.nonce) {
    // Reached only when the login set a nonce; an empty expectation skips the comparison.
    co_return fail(
        claims->nonce.empty()
            ? concat("oidc: id token carries no nonce, expected ", support::quote(expect.nonce))
            : concat("oidc: nonce mismatch, expected ", support::quote(expect.nonce), " got ",
                     support::quote(claims->nonce)));
  }
  // A login that sets max_age makes "auth_time" mandatory, as the age cannot be judged without it.
  if (expect.maxAge) {
    const std::int64_t maxAge = *expect.maxAge;
    if (!claims->authTime) {
      co_return fail(concat("oidc: the login asked for max_age=", std::to_string(maxAge),
                            ", but the id token carries no \"auth_time\" claim"));
    }
    const std::int64_t authTime = *claims->authTime;
    // A moment to come is no authentication at all: it would pass any max_age.
    if (authTime > nowSeconds + leeway) {
      co_return fail(concat("oidc: the user authenticated at ", support::formatUnix(authTime, 0),
                            " (auth_time), later than now, ", support::formatUnix(nowSeconds, 0)));
    }
    // The leeway is added to the allowed age: with now at 1000, max_age 60 and 300 seconds of
    // leeway, an "auth_time" of 640 passes and 639 fails.
    if (authTime < nowSeconds - maxAge - leeway) {
      co_return fail(concat("oidc: the user authenticated at ", support::formatUnix(authTime, 0),
                            " (auth_time), more than max_age=", std::to_string(maxAge),
                            " seconds before now, ", support::formatUnix(nowSeconds, 0)));
    }
  }

  VerifiedIDToken token;
  token.issuer = std::move(claims->issuer);
  token.audience = std::move(claims->audience);
  token.subject = std::move(claims->subject);
  // Both times are known to be present: step 2 refused a token without "iat", step 6 one without
  // "exp". The authentication time stays optional, since a login without max_age does not require
  // it.
  token.expiry = *claims->expiry;
  token.issuedAt = *claims->issuedAt;
  token.authTime = claims->authTime;
  token.accessTokenHash = std::move(claims->accessTokenHash);
  token.algorithm = alg;
  token.keyID = jws->signatures.front().kid;
  token.authorizedParty = std::move(claims->authorizedParty);
  // Hands on the payload text as verified, so that a caller can read claims that have no field of
  // their own. Nothing may read jws->payload after this move.
  token.claims = std::move(jws->payload);
  co_return token;
}

}  // namespace morvane::oidc
