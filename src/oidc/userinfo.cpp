#include "oidc/userinfo.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jose/compact.hpp"
#include "jose/jws.hpp"
#include "support/form.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"

namespace morvane::oidc {
namespace {

using nlohmann::json;
using support::concat;
using support::fail;
using support::Result;

// How much of a "sub" value a message quotes: enough to tell two apart.
constexpr std::size_t kMaxQuotedSubject = 256;

std::string quoteSubject(std::string_view subject) {
  return support::quoteExcerpt(subject, kMaxQuotedSubject);
}

// "application/json", or a structured syntax suffix of it ("application/x+json").
bool isJSONMediaType(std::string_view type) {
  return type == "application/json" ||
         (type.starts_with("application/") && type.ends_with("+json"));
}

// A signed answer's "iss" and "aud", when it names them, must be the
// issuer's and ours.
Result<void> checkSignedClaims(const json& claims, const TokenVerifier& verifier) {
  if (const auto iss = claims.find("iss"); iss != claims.end()) {
    if (!iss->is_string() || iss->get_ref<const std::string&>() != verifier.issuer()) {
      return fail(concat("signed answer issued by a different provider, expected ",
                         support::quote(verifier.issuer()), " got ",
                         support::bodyExcerpt(iss->dump())));
    }
  }
  if (const auto aud = claims.find("aud"); aud != claims.end()) {
    const auto names = [&](const json& entry) {
      return entry.is_string() && entry.get_ref<const std::string&>() == verifier.clientID();
    };
    const bool ours = aud->is_array() ? std::any_of(aud->begin(), aud->end(), names) : names(*aud);
    if (!ours) {
      return fail(concat("signed answer for another audience, expected ",
                         support::quote(verifier.clientID()), " got ",
                         support::bodyExcerpt(aud->dump())));
    }
  }
  return {};
}

// The claims object and its "sub" (OpenID Connect Core section 5.3.2: a
// "sub" that differs from the ID token's means the answer must not be used),
// read once; a signed answer's (`verifier` given) "iss" and "aud" first.
Result<void> checkClaims(std::string_view text, std::string_view expectedSubject,
                         const TokenVerifier* verifier, UserInfoFacts* facts) {
  // A claim named twice reads as one value here and maybe as the other
  // wherever the answer goes next: neither is taken.
  std::optional<std::string> duplicate;
  auto parsed = support::parseJSON(text, 0, duplicate);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (verifier != nullptr && parsed->is_object()) {
    if (auto ok = checkSignedClaims(*parsed, *verifier); !ok) return ok;
  }
  if (!parsed->is_object())
    return fail(concat("the answer is a JSON ", parsed->type_name(), ", not an object"));
  if (duplicate) {
    return fail(concat("the answer names the claim ", quoteSubject(*duplicate), " more than once"));
  }
  const auto sub = parsed->find("sub");
  if (sub == parsed->end()) return fail("the answer carries no \"sub\" claim");
  if (!sub->is_string() || sub->get_ref<const std::string&>().empty()) {
    return fail(concat("the answer's \"sub\" claim must be a non-empty string, got ",
                       sub->is_string() ? "\"\"" : sub->type_name()));
  }
  const std::string& subject = sub->get_ref<const std::string&>();
  if (facts != nullptr && !expectedSubject.empty()) {
    facts->subjectMatches = subject == expectedSubject;
    if (!*facts->subjectMatches) facts->subject = subject;
  }
  if (!expectedSubject.empty() && subject != expectedSubject) {
    return fail(concat("the answer's \"sub\" ", quoteSubject(subject),
                       " differs from the ID token's \"sub\" ", quoteSubject(expectedSubject)));
  }
  return {};
}

// A signed answer, read and verified as an ID token's signature is; its
// payload.
support::Task<Result<std::string>> verifySigned(const TokenVerifier& verifier, std::stop_token stop,
                                                std::string_view body) {
  const std::string_view token = support::trimJSONSpace(body);
  if (jose::splitCompact(token).count == 5) {
    co_return fail(
        "the answer is encrypted (a JWE of five parts); morvane holds no key to decrypt it");
  }
  auto jws = jose::parseJWS(token);
  if (!jws) co_return fail(concat("malformed signed answer: ", jws.error().message()));
  if (jws->signatures.size() != 1) {
    co_return fail(concat("the signed answer must carry one signature, got ",
                          std::to_string(jws->signatures.size())));
  }
  const std::vector<std::string>& allowed = verifier.allowedAlgs();
  const std::string& alg = jws->signatures.front().alg;
  if (std::find(allowed.begin(), allowed.end(), alg) == allowed.end()) {
    co_return fail(concat("signed answer with unsupported algorithm, expected ",
                          support::quoteList(allowed), " got ", support::quote(alg)));
  }
  auto payload = co_await verifier.keySet()->checkSignature(stop, *jws, "userinfo");
  if (!payload) co_return fail(concat("failed to verify signature: ", payload.error().message()));
  co_return std::move(*payload);
}

// Whether a refusal asks for a DPoP nonce (RFC 9449 section 9): a 401 whose
// challenge carries error="use_dpop_nonce", an error only DPoP defines.
bool asksForNonce(const client::Response& response) {
  return response.status == 401 &&
         response.header("WWW-Authenticate").find("error=\"use_dpop_nonce\"") !=
             std::string_view::npos;
}

}  // namespace

support::Task<Result<std::string>> fetchUserInfo(const client::IssuerClient& client,
                                                 const TokenVerifier& verifier,
                                                 const UserInfoRequest& request) {
  // The token goes into a header field: a line break there would end it.
  if (support::hasControl(request.accessToken)) {
    co_return fail(
        "the access token holds a control character; it cannot be sent as a Bearer token");
  }
  // Set by the first round; a default answer costs no allocation on the way.
  Result<client::Response> response;
  // One bound for both requests, when the issuer asks for a DPoP nonce.
  const auto deadline = std::chrono::steady_clock::now() + request.bound;
  for (int round = 0; round < 2; ++round) {
    client::Request get;
    get.url = std::string(request.endpoint);
    get.headers.emplace_back("Authorization",
                             concat(request.dpopKey ? "DPoP " : "Bearer ", request.accessToken));
    get.headers.emplace_back("Accept", "application/json, application/jwt");
    // The token opens the user's data to whoever holds it: it stays with the
    // endpoint's origin, as the client secret stays with the token endpoint's.
    get.carriesSecret = true;
    get.secretWhat = "the access token";
    get.stop = request.stop;
    get.maxResponseBytes = kMaxUserInfoResponse;
    get.timeout = request.bound;
    get.timeoutWhat = "userinfo request";
    if (request.bound.count() > 0) get.deadline = deadline;
    if (request.dpopKey) {
      get.perHopField =
          jose::dpopField(request.dpopKey, *request.nonces, std::string(request.accessToken));
    }
    response = co_await client.send(std::move(get));
    if (!response || !request.dpopKey) break;
    const std::string_view nonce = response->header("DPoP-Nonce");
    if (nonce.empty()) break;
    // A nonce the store refuses is not sent back: the issuer's answer stands.
    const bool kept = request.nonces->remember(request.endpoint, nonce).has_value();
    if (!kept || round > 0 || !asksForNonce(*response)) break;
  }
  if (!response) {
    if (request.stop.stop_requested()) co_return fail("context canceled");
    co_return std::unexpected(std::move(response.error()));
  }
  if (response->bodyError)
    co_return fail(concat("unable to read response body: ", *response->bodyError));
  if (response->status < 200 || response->status > 299) {
    // A refused token says why in its challenge (RFC 6750 section 3).
    const std::string_view challenge = response->header("WWW-Authenticate");
    co_return fail(concat(
        response->statusLine(),
        challenge.empty() ? std::string()
                          : concat(" (WWW-Authenticate: ", support::bodyExcerpt(challenge), ")"),
        ": ", support::bodyExcerpt(response->body)));
  }

  const std::string_view contentType = response->header("Content-Type");
  if (request.facts != nullptr) {
    request.facts->contentType = contentType;
    request.facts->tlsVersion = response->tlsVersion;
  }
  const std::string mediaType = support::parseMediaType(contentType).type;
  std::string claims;
  const bool signedAnswer = mediaType == "application/jwt";
  if (signedAnswer) {
    auto payload = co_await verifySigned(verifier, request.stop, response->body);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    claims = std::move(*payload);
  } else if (isJSONMediaType(mediaType)) {
    claims = std::move(response->body);
  } else {
    co_return fail(concat("expected Content-Type application/json or application/jwt, got ",
                          support::quoteExcerpt(contentType), ": ",
                          support::bodyExcerpt(response->body)));
  }
  if (auto checked =
          checkClaims(claims, request.subject, signedAnswer ? &verifier : nullptr, request.facts);
      !checked)
    co_return std::unexpected(std::move(checked.error()));
  const std::string_view trimmed = support::trimJSONSpace(claims);
  if (trimmed.size() != claims.size()) claims = std::string(trimmed);
  co_return claims;
}

}  // namespace morvane::oidc
