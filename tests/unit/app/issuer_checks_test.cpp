// The issuer checks of a login, as the token page shows them and as its JSON
// link holds them: for each check, an issuer that meets it, one that does not,
// and one that gives nothing to judge where that can be.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app.hpp"
#include "checks/checks.hpp"
#include "jose/base64url.hpp"
#include "support/base64.hpp"
#include "testing/app_fixture.hpp"
#include "testing/jwt_signer.hpp"

namespace morvane {
namespace {

using testing_support::reply;

// The signer is a function-local static, so its key is made once, on first use, and every case in
// the process shares it. Its key ID is "k1", which the cases below spell out in their expected
// text.
const testing_support::TestSigner& rsaSigner() {
  static const testing_support::TestSigner signer("RS256", "k1");
  return signer;
}
// The second signer, with an EC key under the key ID "e1". Its public key also serves as a second,
// different entry in key sets that the RSA key signs for.
const testing_support::TestSigner& ecSigner() {
  static const testing_support::TestSigner signer("ES256", "e1");
  return signer;
}

// A public RSA key of `bits` as a JSON Web Key.
nlohmann::json rsaJWK(int bits, const std::string& kid) {
  // The caller of EVP_RSA_gen owns the key, so it is freed below once both parameters have been
  // read from it.
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  // Reads one big number of the key and encodes it as a JSON Web Key holds it: big-endian bytes
  // without leading zeros, in base64url. A 2048-bit modulus gives 256 bytes before encoding.
  const auto param = [&](const char* name) {
    // The pointer has to start as null: OpenSSL then allocates the number itself, and the lambda
    // has to free it.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, name, &n);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(n);
    return jose::encodeBase64URL(bytes);
  };
  // The key has neither "use" nor "alg". A case that needs them adds them, as the one with an
  // encryption key does.
  nlohmann::json jwk = {{"kty", "RSA"}, {"kid", kid}, {"n", param("n")}, {"e", param("e")}};
  EVP_PKEY_free(key);
  return jwk;
}

// Whole seconds since the epoch, the unit of "iat" and "exp" in an ID token.
std::int64_t unixNow() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The app's configured issuer, the "issuer" of discovery and the "iss" of the ID token all come
// from this one value, so they agree unless a case changes one of them.
constexpr std::string_view kIssuer = "https://idp.test/vesk";

// One login against a scripted issuer, every part of which a case may change.
struct Scenario {
  // The defaults describe an issuer that meets the discovery checks, so a case states just its
  // deviation. The https check counts five URLs here: the issuer and the four endpoints below it.
  nlohmann::json discovery = {
      {"issuer", kIssuer},
      {"authorization_endpoint", "https://idp.test/vesk/auth"},
      {"token_endpoint", "https://idp.test/vesk/token"},
      {"jwks_uri", "https://idp.test/vesk/keys"},
      {"userinfo_endpoint", "https://idp.test/vesk/userinfo"},
      {"response_types_supported", {"code"}},
      {"subject_types_supported", {"public"}},
      {"id_token_signing_alg_values_supported", {"RS256", "ES256"}},
      {"scopes_supported", {"openid", "profile", "email", "offline_access"}},
      {"claims_supported", {"sub", "name"}},
      {"code_challenge_methods_supported", {"S256"}},
      {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post"}}};
  std::string discoveryType = "application/json";
  // Not owned. Both signers are statics, so the pointer stays valid however long the scenario is
  // kept or copied.
  const testing_support::TestSigner* signer = &rsaSigner();
  // The key set; null: the signer's public key alone.
  nlohmann::json keys;
  // The times are read when the scenario is built, so each case starts with a token issued at that
  // moment and valid for an hour. The nonce is missing here because run() adds it for a code
  // grant.
  nlohmann::json claims = {{"iss", kIssuer},
                           {"aud", "morvane"},
                           {"sub", "demo"},
                           {"iat", unixNow()},
                           {"exp", unixNow() + 3600}};
  // When false, the ID token's header goes without a key ID, which is what the cases with an
  // unnamed key need.
  bool withKid = true;
  nlohmann::json idHeader = nlohmann::json::object();  // beyond "alg" and "kid"
  // When false, the token answer leaves out "id_token" altogether.
  bool idToken = true;
  nlohmann::json token = {{"access_token", "at-1"},
                          {"token_type", "Bearer"},
                          {"expires_in", 3600},
                          {"refresh_token", "r1"}};
  // A case replaces the whole list, so one that changes Cache-Control has to give Content-Type
  // again.
  support::NameValuePairs tokenHeaders = {{"Content-Type", "application/json"},
                                          {"Cache-Control", "no-store"}};
  std::string userInfoType = "application/json";
  std::string userInfoSub;  // empty: the ID token's
  std::string_view tls;     // the version every answer came over
  // The request: a code grant (with "iss" when set, the push cookie when
  // set), or a refresh with the earlier ID token.
  bool iss = false;
  // The value of the cookie that records the push, here the status it was answered with, such as
  // "201". Empty means that no such cookie is sent.
  std::string pushCookie;
  bool dpop = false;
  bool refresh = false;
  std::string earlierIDToken;

  // Signs with the signer, extra header members and key ID setting that the scenario has at the
  // moment of the call. A case that makes an earlier ID token therefore has to set those first.
  // The claims are passed in, so the earlier token can differ from the one the token endpoint
  // returns.
  std::string signedIDToken(nlohmann::json c) const {
    return signer->sign(c.dump(), idHeader, withKid);
  }
};

// What one run yields. If the page has no block or no link, the matching member stays empty or
// null, and expectVerdict() then fails on it.
struct Judged {
  std::string page;
  std::string block;    // the page's block, unescaped
  nlohmann::json json;  // the link's
};

// Sends one request through an app built for this scenario and takes the verdicts from the page it
// returns. The answers are put together first, then the request, and the block and the link's JSON
// are read from the same page so that they can be compared.
Judged run(const Scenario& s) {
  // Without a key set of its own, the scenario serves the public key of whichever signer it has,
  // so changing the signer is enough to keep the ID token verifiable.
  const std::string keys = nlohmann::json{
      {"keys", s.keys.is_null()
                   ? nlohmann::json::array({s.signer->publicJWK()})
                   : s.keys}}.dump();
  nlohmann::json claims = s.claims;
  // The nonce is derived from the same "V1" that the morvane_pkce cookie carries below, which ties
  // the ID token to this login. A refresh sends no such cookie, so its token gets no nonce.
  if (!s.refresh) claims["nonce"] = nonceFor("V1");
  nlohmann::json token = s.token;
  if (s.idToken) token["id_token"] = s.signedIDToken(claims);
  // UserInfo repeats the ID token's "sub" unless told otherwise, so a case that changes the claim,
  // such as the 300-byte one, does not also make the two differ.
  const std::string userInfo = nlohmann::json{
      {"sub", s.userInfoSub.empty()
                  ? claims["sub"].get<std::string>()
                  : s.userInfoSub}}.dump();
  // The lambda captures by reference, which holds because the scenario and the strings above
  // outlive the app and the request made here.
  auto transport = std::make_shared<testing_support::ScriptedTransport>(
      [&](const client::Request& r) -> support::Result<client::Response> {
        client::Response answer;
        if (r.url.ends_with("/.well-known/openid-configuration")) {
          answer = reply(200, s.discovery.dump(), {{"Content-Type", s.discoveryType}});
        } else if (r.url.ends_with("/keys")) {
          answer = reply(200, keys, {{"Content-Type", "application/json"}});
        } else if (r.url.ends_with("/token")) {
          answer = reply(200, token.dump(), s.tokenHeaders);
        } else if (r.url.ends_with("/userinfo")) {
          answer = reply(200, userInfo, {{"Content-Type", s.userInfoType}});
        } else {
          // A request to any other URL becomes an error for the app and not an empty answer, so a
          // wrong endpoint shows up with its URL.
          return support::fail("unexpected request " + r.url);
        }
        // Set on every kind of answer, which is why the TLS case expects the same version four
        // times. Empty, the default, is what the plain HTTP case relies on.
        answer.tlsVersion = s.tls;
        return answer;
      });
  testing_support::BuiltApp built(transport, {.issuerURL = std::string(kIssuer)});
  server::Request request;
  request.path = "/callback";
  // A refresh is a form post with an old refresh token; a code grant is the browser's return from
  // the issuer, with its values in the query and cookies.
  if (s.refresh) {
    request.method = "POST";
    // The earlier ID token needs no form encoding: a compact JWT consists of base64url characters
    // and dots.
    request.body = "refresh_token=r0" +
                   (s.earlierIDToken.empty() ? std::string() : "&id_token=" + s.earlierIDToken) +
                   (s.dpop ? "&dpop=yes" : "");
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  } else {
    // On the way back from the issuer, the state's ".dpop" ending is the one thing the scenario's
    // flag changes in the request. The same string goes into the query and the cookie, since the
    // two have to match.
    const std::string state = s.dpop ? "S1.dpop" : "S1";
    request.method = "GET";
    // The issuer URL can stand unescaped here, because ":" and "/" are allowed in a query.
    request.rawQuery = "code=c&state=" + state + (s.iss ? "&iss=" + std::string(kIssuer) : "");
    request.headers.emplace_back(
        "Cookie", "morvane_state=" + state + "; morvane_pkce=V1" +
                      (s.pushCookie.empty() ? std::string() : "; morvane_push=" + s.pushCookie));
  }
  server::Reply page;
  boost::asio::io_context loop;
  // Drives the handler's coroutine until it is done, so the reply is complete before its body is
  // read.
  support::runToEnd(loop, built.a.handleCallback(page, request));
  Judged out;
  out.page = page.body;
  // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in a
  // function that returns one. The start of the page is printed to show why the login failed.
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 2000);
  out.block = testing_support::codeBlock(page.body, "Issuer Checks:").value_or("");
  const std::string link = "<a download=\"issuer-checks.json\" href=\"";
  // The attributes are matched as literal text, so their order and spacing on the page matter.
  const std::size_t at = page.body.find(link);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no download link";
    return out;
  }
  const std::size_t from = at + link.size();
  // The value runs to the closing quote. Base64 has no quote character, so the first one found
  // ends the attribute.
  std::string url = page.body.substr(from, page.body.find('"', from) - from);
  const std::string_view prefix = "data:application/json;base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 80);
  auto decoded =
      support::decodeBase64(std::string_view(url).substr(prefix.size()), support::kBase64Std);
  EXPECT_TRUE(decoded) << url.substr(0, 200);
  // With exceptions turned off, bad input, the empty string included, gives a discarded value that
  // the next line reports, where a throw would end the whole test.
  auto parsed = nlohmann::json::parse(decoded.value_or(""), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << "the link's JSON does not parse";
  out.json = std::move(parsed);
  return out;
}

// The block's line of check `id` and its JSON entry, which must agree.
void expectVerdict(const Judged& judged, std::string_view id, std::string_view verdict,
                   std::string_view observedStart) {
  // The start the line must have, for example "fail token-type: ".
  const std::string head = std::string(verdict) + " " + std::string(id) + ": ";
  std::string line;
  for (std::size_t at = 0; at < judged.block.size();) {
    // The last line may lack a newline; the minimum then makes it end with the block, and stepping
    // past the end stops the loop.
    const std::size_t end = std::min(judged.block.find('\n', at), judged.block.size());
    const std::string candidate = judged.block.substr(at, end - at);
    // The line is looked up by its ID and not by its verdict, so a wrong verdict still finds the
    // line and the failure prints it. The leading space keeps out an ID that merely ends in the
    // same characters.
    if (candidate.find(" " + std::string(id) + ": ") != std::string::npos) line = candidate;
    at = end + 1;
  }
  // A fatal failure leaves this function but not its caller, so the loop over the cases goes on
  // with the next one.
  ASSERT_FALSE(line.empty()) << "no line for " << id << " in\n" << judged.block;
  // Just the beginning is compared, which lets a case leave out a tail that varies, such as a time
  // difference.
  EXPECT_TRUE(line.starts_with(head + std::string(observedStart))) << line;
  const nlohmann::json* entry = nullptr;
  for (const nlohmann::json& e : judged.json)
    if (e.value("id", "") == id) entry = &e;
  // Guards the dereferences below; a null or empty JSON value gives no entries and ends up here.
  ASSERT_NE(entry, nullptr) << id << " is not in the JSON";
  EXPECT_EQ((*entry)["verdict"], verdict);
  const std::string observed = (*entry)["observed"].get<std::string>();
  EXPECT_TRUE(observed.starts_with(observedStart)) << observed;
  // The line is the same check: its observation, then its source.
  EXPECT_EQ(line, head + observed + " [" + (*entry)["source"].get<std::string>() + "]");
}

// One row of the table: the check it aims at, a change to the default scenario, and the outcome
// expected for that check. ID and name together label a failure, as in "keys-size/Small".
struct Case {
  std::string id;
  std::string name;
  std::function<void(Scenario&)> change;
  std::string verdict;
  std::string observed;  // how the observation begins
};

// For the rows that judge the default scenario as it stands.
void none(Scenario&) {}

std::vector<Case> cases() {
  // Read once, before any case runs, and copied into the lambdas that use it, as they run after
  // this function has returned. Ages measured later can come out slightly larger: an "iat" of now
  // - 3600 may read as 3600 or 3604, so that row expects just "iat is 360".
  const std::int64_t now = unixNow();
  // Adds the EC key beside the RSA one. The signer stays the RSA one, so the header's "k1" still
  // names a key in the set.
  const auto twoKeys = [](Scenario& s) {
    s.keys = {rsaSigner().publicJWK(), ecSigner().publicJWK()};
  };
  return {
      {"discovery-media-type", "JSON", none, "pass", "200 with Content-Type \"application/json\""},
      {"discovery-media-type", "Text", [](Scenario& s) { s.discoveryType = "text/plain"; }, "fail",
       "200 with Content-Type \"text/plain\""},
      {"discovery-required", "All", none, "pass", "every required member"},
      {"discovery-required", "NoSubjectTypes",
       [](Scenario& s) {
         // One member is removed and the other is turned from an array into a string, so a single
         // case covers both ways to fail. The observation has to name both.
         s.discovery.erase("subject_types_supported");
         s.discovery["response_types_supported"] = "code";
       },
       "fail",
       "absent or of another type: \"response_types_supported\" and \"subject_types_supported\""},
      {"discovery-rs256", "Listed", none, "pass", "\"RS256\" is among"},
      {"discovery-rs256", "ES256Only",
       [](Scenario& s) {
         // The signer changes with the list, so the ID token is still signed with an algorithm
         // that discovery names. The key set is left null, so run() serves the EC key to go with
         // it.
         s.discovery["id_token_signing_alg_values_supported"] = {"ES256"};
         s.signer = &ecSigner();
       },
       "fail", "id_token_signing_alg_values_supported lists \"ES256\", without \"RS256\""},
      {"discovery-recommended", "All", none, "pass", "userinfo_endpoint, scopes_supported"},
      {"discovery-recommended", "NoClaims",
       [](Scenario& s) { s.discovery.erase("claims_supported"); }, "warn",
       "not listed: \"claims_supported\""},
      {"https", "All", none, "pass", "https for the issuer and every endpoint (5 URLs)"},
      {"https", "Loopback",
       [](Scenario& s) { s.discovery["userinfo_endpoint"] = "http://127.0.0.1:5556/userinfo"; },
       "warn", "http on a loopback host: \"userinfo_endpoint\""},
      {"https", "Plain",
       [](Scenario& s) {
         // Plain http on a loopback host gives a warning by itself, as the row above shows. Next
         // to an http URL on another host the verdict has to be the worse one, with "jwks_uri"
         // named.
         s.discovery["userinfo_endpoint"] = "http://127.0.0.1:5556/userinfo";
         s.discovery["jwks_uri"] = "http://idp.test/vesk/keys";
       },
       "fail", "not https: \"jwks_uri\""},
      {"pkce-s256-listed", "Listed", none, "pass", "\"S256\" is among"},
      {"pkce-s256-listed", "Absent",
       [](Scenario& s) { s.discovery.erase("code_challenge_methods_supported"); }, "warn",
       "no code_challenge_methods_supported"},
      {"auth-method-listed", "Listed", none, "pass",
       "morvane used client_secret_basic; token_endpoint_auth_methods_supported lists it"},
      {"auth-method-listed", "NoListMeansBasic",
       [](Scenario& s) { s.discovery.erase("token_endpoint_auth_methods_supported"); }, "pass",
       "morvane used client_secret_basic; discovery lists no"},
      {"auth-method-listed", "Other",
       [](Scenario& s) {
         // The list is present but lacks the method morvane used, unlike the row above, where a
         // missing list stands for client_secret_basic.
         s.discovery["token_endpoint_auth_methods_supported"] = {"private_key_jwt"};
       },
       "warn",
       "morvane used client_secret_basic; token_endpoint_auth_methods_supported lists "
       "\"private_key_jwt\""},
      {"iss-parameter", "AsAdvertised",
       [](Scenario& s) {
         // Discovery's promise and the parameter in the response are set separately; with the
         // parameter alone, the next row expects a warning.
         s.discovery["authorization_response_iss_parameter_supported"] = true;
         s.iss = true;
       },
       "pass", "the response carried \"iss\", as discovery advertises"},
      {"iss-parameter", "Unadvertised", [](Scenario& s) { s.iss = true; }, "warn",
       "the response carried \"iss\", which discovery does not advertise"},
      {"iss-parameter", "Neither", none, "n/a", "the response carried no \"iss\""},
      {"keys-structure", "Whole", none, "pass", "1 key, each with \"kty\""},
      {"keys-public-only", "Public", none, "pass", "1 key, public members only"},
      {"keys-public-only", "Symmetric",
       [](Scenario& s) {
         // The signer's key stays in the set so that the ID token still has its key; the symmetric
         // key beside it is what the check has to name.
         s.keys = {rsaSigner().publicJWK(), {{"kty", "oct"}, {"kid", "hmac"}, {"k", "c2VjcmV0"}}};
       },
       "fail", "private or symmetric key material: key \"hmac\""},
      {"keys-kid-unique", "Distinct", twoKeys, "pass", "2 keys, each with a kid of its own"},
      {"keys-kid-unique", "Repeated",
       [](Scenario& s) {
         nlohmann::json other = ecSigner().publicJWK();
         // The EC key takes the RSA signer's key ID, so the two entries differ in everything but
         // that.
         other["kid"] = "k1";
         s.keys = {rsaSigner().publicJWK(), other};
       },
       "warn", "a kid used again: key \"k1\""},
      {"keys-kid-unique", "OneKey", none, "n/a", "the key set holds 1 key"},
      {"keys-use", "Marked",
       [](Scenario& s) {
         nlohmann::json key = rsaSigner().publicJWK();
         key["use"] = "sig";
         s.keys = {key};
       },
       "pass", "1 key, each with \"use\""},
      {"keys-use", "EncryptionWithoutUse",
       [](Scenario& s) {
         nlohmann::json enc = rsaJWK(2048, "enc-1");
         // This key is marked, so the one of two keys without "use" is the signer's. Once a set
         // mixes signing and encryption keys, that gap is a failure, while a set of signing keys
         // alone gives n/a.
         enc["use"] = "enc";
         enc["alg"] = "RSA-OAEP";
         s.keys = {rsaSigner().publicJWK(), enc};
       },
       "fail", "the set holds encryption keys, and 1 of 2 keys have no \"use\""},
      {"keys-use", "SigningOnly", none, "n/a", "signing keys only"},
      {"keys-size", "Large", none, "pass", "1 RSA key of 2048 bits or more"},
      {"keys-size", "Small",
       [](Scenario& s) {
         // The signer's own key is large enough, so the observation names just the small one, by
         // key ID and size.
         s.keys = {rsaSigner().publicJWK(), rsaJWK(1024, "small")};
       },
       "fail", "RSA keys under 2048 bits: key \"small\" of 1024 bits"},
      {"keys-size", "NoRSA", [](Scenario& s) { s.signer = &ecSigner(); }, "n/a", "no RSA keys"},
      {"token-no-store", "NoStore", none, "pass",
       "the token answer's Cache-Control is \"no-store\""},
      {"token-no-store", "Absent",
       [](Scenario& s) {
         s.tokenHeaders = {{"Content-Type", "application/json"}};
       },
       "fail", "the token answer has no Cache-Control"},
      {"token-no-store", "NoCache",
       [](Scenario& s) {
         // The directive differs from no-store, and a Cache-Control header that holds it alone
         // fails just as a missing one does.
         s.tokenHeaders = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
       },
       "fail", "the token answer's Cache-Control is \"no-cache\""},
      {"token-type", "Bearer", none, "pass", "token_type \"Bearer\""},
      {"token-type", "Other", [](Scenario& s) { s.token["token_type"] = "<b>mac</b>"; }, "fail",
       "token_type \"<b>mac</b>\""},
      {"token-type", "Absent", [](Scenario& s) { s.token.erase("token_type"); }, "fail",
       "no token_type"},
      {"token-expires-in", "Given", none, "pass", "expires_in 3600"},
      {"token-expires-in", "Absent", [](Scenario& s) { s.token.erase("expires_in"); }, "warn",
       "no expires_in"},
      {"id-token-alg-listed", "Listed", none, "pass",
       "signed with \"RS256\", which discovery lists"},
      {"id-token-alg-listed", "NoIDToken",
       [](Scenario& s) {
         // OpenID Connect lets a refresh answer leave out the ID token, while the answer to a code
         // grant has to hold one, so this case is a refresh.
         s.refresh = true;
         s.idToken = false;
       },
       "n/a", "the answer carried no ID token"},
      {"id-token-kid", "Named", twoKeys, "pass",
       "the header names kid \"k1\"; the key set holds 2 keys"},
      {"id-token-kid", "Unnamed",
       [&](Scenario& s) {
         twoKeys(s);
         s.withKid = false;
       },
       "fail", "the header names no kid; the key set holds 2 keys"},
      {"id-token-kid", "OneKeyUnnamed", [](Scenario& s) { s.withKid = false; }, "n/a",
       "the header names no kid; the key set holds 1 key"},
      {"id-token-at-hash", "Matches",
       [](Scenario& s) { s.claims["at_hash"] = *checks::accessTokenHash("RS256", "at-1"); }, "pass",
       "at_hash matches the access token"},
      {"id-token-at-hash", "Differs", [](Scenario& s) { s.claims["at_hash"] = "AAAA"; }, "fail",
       "at_hash \"AAAA\" does not match the access token's \"" +
           *checks::accessTokenHash("RS256", "at-1") + "\""},
      {"id-token-at-hash", "Absent", none, "n/a", "no at_hash"},
      {"id-token-times", "Now", none, "pass", "iat is within 5 minutes of morvane's clock"},
      {"id-token-times", "AnHourAgo", [=](Scenario& s) { s.claims["iat"] = now - 3600; }, "warn",
       "iat is 360"},
      {"id-token-times", "Milliseconds",
       [=](Scenario& s) {
         // Both times are moved to milliseconds, as if the issuer had mistaken the unit:
         // 1700000000 becomes 1700000000000. "exp" has to move too, or it would lie far before
         // "iat"; the 3600000 added is still one hour in that unit.
         s.claims["iat"] = now * 1000;
         s.claims["exp"] = now * 1000 + 3600000;
       },
       "warn", "iat is "},
      {"id-token-sub-length", "Short", none, "pass", "sub of 4 bytes, ASCII"},
      {"id-token-sub-length", "Long", [](Scenario& s) { s.claims["sub"] = std::string(300, 's'); },
       "fail", "sub of 300 bytes, ASCII"},
      {"id-token-azp", "OneAudience", none, "n/a", "aud holds the client ID alone"},
      {"id-token-azp", "Right",
       [](Scenario& s) {
         // Two strings in braces become a JSON array here. nlohmann::json makes an object just
         // when each element is itself a pair that starts with a string.
         s.claims["aud"] = {"morvane", "api"};
         s.claims["azp"] = "morvane";
       },
       "pass", "azp \"morvane\" is the client ID"},
      {"id-token-azp", "Missing",
       [](Scenario& s) {
         s.claims["aud"] = {"morvane", "api"};
       },
       "warn", "aud holds 2 values, and there is no azp"},
      {"id-token-azp", "HTML",
       [](Scenario& s) {
         s.claims["aud"] = {"morvane", "api"};
         // Markup in a claim has to come through unchanged in both places compared: the block is
         // unescaped before the comparison, and the JSON is never HTML-escaped.
         s.claims["azp"] = "<script>alert(1)</script>";
       },
       "warn", "azp \"<script>alert(1)</script>\" is not the client ID"},
      {"userinfo-sub", "Same", none, "pass", "UserInfo's sub is the ID token's"},
      {"userinfo-sub", "Other", [](Scenario& s) { s.userInfoSub = "someone"; }, "fail",
       "UserInfo's sub \"someone\" is not the ID token's"},
      {"userinfo-sub", "NoEndpoint", [](Scenario& s) { s.discovery.erase("userinfo_endpoint"); },
       "n/a", "UserInfo was not asked"},
      {"userinfo-media-type", "JSON", none, "pass", "Content-Type \"application/json\""},
      {"userinfo-media-type", "Text", [](Scenario& s) { s.userInfoType = "text/plain"; }, "fail",
       "Content-Type \"text/plain\""},
      {"refresh-id-token", "NotARefresh", none, "n/a", "not a refresh"},
      {"refresh-id-token", "Kept",
       [=](Scenario& s) {
         // The earlier token starts as a copy of the new one's claims, so issuer, subject and
         // audience agree. Its "iat" lies ten minutes back, before the new token's.
         nlohmann::json was = s.claims;
         was["iat"] = now - 600;
         was["exp"] = now - 1;  // expired since: still compared
         // Signed with the scenario's own key, so it verifies against the key set that run()
         // serves.
         s.earlierIDToken = s.signedIDToken(was);
         s.refresh = true;
       },
       "pass", "iss, sub, aud (and azp, auth_time where given) are kept, and iat is not earlier"},
      {"refresh-id-token", "EarlierIAT",
       [=](Scenario& s) {
         nlohmann::json was = s.claims;
         // Puts the earlier token's "iat" ten minutes after the new one's, so time runs backwards
         // across the refresh.
         was["iat"] = now + 600;
         s.earlierIDToken = s.signedIDToken(was);
         s.refresh = true;
       },
       "fail", "iat "},
      {"refresh-id-token", "OtherSub",
       [=](Scenario& s) {
         nlohmann::json was = s.claims;
         // Set back so that the times are in order and the changed subject is the one difference
         // left to report.
         was["iat"] = now - 600;
         was["sub"] = "before";
         s.earlierIDToken = s.signedIDToken(was);
         s.refresh = true;
       },
       "fail", "changed: \"sub\""},
      {"refresh-id-token", "EarlierNotVerified",
       [](Scenario& s) {
         // It has the three parts of a JWT but was not made by the signer, so it does not verify.
         // The check then has nothing to compare with and gives n/a, and run() still expects the
         // page with status 200.
         s.earlierIDToken = "e30.e30.c2ln";
         s.refresh = true;
       },
       "n/a", "the refresh form carried no earlier ID token that verifies"},
      {"tls-version", "PlainHTTP", none, "n/a", "plain HTTP"},
      {"tls-version", "Current", [](Scenario& s) { s.tls = "TLSv1.3"; }, "pass",
       "TLSv1.3 (discovery), TLSv1.3 (key set), TLSv1.3 (token endpoint), TLSv1.3 (UserInfo)"},
      {"tls-version", "Old", [](Scenario& s) { s.tls = "TLSv1.1"; }, "fail", "TLSv1.1 (discovery)"},
      {"par-created", "Created", [](Scenario& s) { s.pushCookie = "201"; }, "pass",
       "the push was answered 201"},
      {"par-created", "OK", [](Scenario& s) { s.pushCookie = "200"; }, "fail",
       "the push was answered 200"},
      {"par-created", "NotPushed", none, "n/a", "the login was not pushed"},
      {"dpop-bound", "Bound",
       [](Scenario& s) {
         // The bound case needs all three: discovery offers DPoP, the login's state is marked for
         // it, and the token answer says "DPoP".
         s.discovery["dpop_signing_alg_values_supported"] = {"ES256"};
         s.dpop = true;
         s.token["token_type"] = "DPoP";
       },
       "pass", "token_type DPoP after a proof"},
      {"dpop-bound", "Bearer",
       [](Scenario& s) {
         s.discovery["dpop_signing_alg_values_supported"] = {"ES256"};
         // The token answer keeps its default type, "Bearer", so a proof was sent and the answer
         // does not take it up.
         s.dpop = true;
       },
       "warn", "token_type \"Bearer\" after a proof: the token is not bound"},
      {"dpop-bound", "NoProof", none, "n/a", "no DPoP proof was sent"},
  };
}

// Each row gets a fresh scenario and app and is judged on its own check alone; what its change
// does to other checks is not looked at here.
TEST(IssuerChecksTest, EachCheckOnThePageAndInTheJSON) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.id + "/" + c.name);
    Scenario s;
    c.change(s);
    const Judged judged = run(s);
    expectVerdict(judged, c.id, c.verdict, c.observed);
  }
}

// The block: its summary, then failures, warnings, passes and n/a; every
// check once, in the JSON as well.
TEST(IssuerChecksTest, TheBlockAndTheLink) {
  Scenario s;
  // Two deviations, one that warns and one that fails, so that the block holds every kind of
  // verdict and their order can be seen.
  s.discovery.erase("claims_supported");
  s.tokenHeaders = {{"Content-Type", "application/json"}};
  const Judged judged = run(s);
  ASSERT_FALSE(judged.block.empty()) << judged.page;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < judged.block.size();) {
    const std::size_t end = std::min(judged.block.find('\n', at), judged.block.size());
    lines.push_back(judged.block.substr(at, end - at));
    at = end + 1;
  }
  // One summary line and 28 checks: 17 + 1 + 1 + 9. A new check changes this number, the summary
  // and the indexes below.
  ASSERT_EQ(lines.size(), 29u) << judged.block;
  EXPECT_EQ(lines[0], "checks: 17 pass, 1 warn, 1 fail, 9 n/a");
  EXPECT_TRUE(lines[1].starts_with("fail token-no-store: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("warn discovery-recommended: ")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("pass discovery-media-type: ")) << lines[3];
  EXPECT_TRUE(lines[19].starts_with("pass ")) << lines[19];
  EXPECT_TRUE(lines[20].starts_with("n/a ")) << lines[20];
  EXPECT_TRUE(lines[28].starts_with("n/a ")) << lines[28];
  ASSERT_TRUE(judged.json.is_array());
  EXPECT_EQ(judged.json.size(), 28u);
  std::set<std::string> ids;
  for (const nlohmann::json& e : judged.json) {
    // The four members are "id", "verdict", "observed" and "source".
    EXPECT_EQ(e.size(), 4u) << e.dump();
    ids.insert(e["id"].get<std::string>());
  }
  // As many distinct IDs as entries means that no check is repeated.
  EXPECT_EQ(ids.size(), 28u);
  // After the last code block, before the forms.
  EXPECT_LT(judged.page.find("<p> Refresh Token:"), judged.page.find("<p> Issuer Checks:"));
  EXPECT_LT(judged.page.find("Download the checks (JSON)"),
            judged.page.find("Redeem refresh token"));
}

// Values from the issuer are quoted and bounded in both places: a kid of
// 512 KiB shows as its first 256 bytes, HTML is escaped on the page and
// kept as it is in the JSON.
TEST(IssuerChecksTest, HostileValuesAreBounded) {
  Scenario s;
  // 512 << 10 is 524288, the byte count that the shortened observation has to state.
  const std::string kid(512 << 10, 'k');
  nlohmann::json key = rsaSigner().publicJWK();
  key["kid"] = kid;
  // With two keys in the set, the header has to name one, so the long key ID is really looked up.
  // The key and the ID token's header carry the same one.
  s.keys = {key, ecSigner().publicJWK()};
  s.idHeader = {{"kid", kid}};
  // It would close the code element and open a script if it reached the page unescaped.
  s.token["token_type"] = "</code><script>x</script>";
  const Judged judged = run(s);
  // The closing quote comes right after the 256th byte, and the dots and the full length stand
  // outside it, so they cannot be taken for part of the value.
  expectVerdict(judged, "id-token-kid", "pass",
                "the header names kid \"" + std::string(256, 'k') +
                    "\"... (524288 bytes); the "
                    "key set holds 2 keys");
  expectVerdict(judged, "token-type", "fail", "token_type \"</code><script>x</script>\"");
  // Searches the raw page, since the block in the result has already been unescaped and does
  // contain the tag.
  EXPECT_EQ(judged.page.find("<script>"), std::string::npos);
  // Every line stays short, whatever the issuer sent.
  for (std::size_t at = 0, end; at < judged.block.size(); at = end + 1) {
    end = std::min(judged.block.find('\n', at), judged.block.size());
    EXPECT_LT(end - at, 1500u) << judged.block.substr(at, 200);
  }
  // 32 KiB is a sixteenth of the key ID, so a single full copy of it would break this limit or the
  // next.
  EXPECT_LT(judged.block.size(), 32u << 10);
  EXPECT_LT(judged.json.dump().size(), 32u << 10);
}

// Start-up prints each discovery check that failed or warned, after it listens.
TEST(IssuerChecksTest, StartUpNotes) {
  // Three deviations in discovery alone: a missing recommended member, a plain http URL and a
  // wrong media type.
  Scenario s;
  s.discovery.erase("claims_supported");
  s.discovery["jwks_uri"] = "http://idp.test/vesk/keys";
  s.discoveryType = "text/plain";
  auto transport = std::make_shared<testing_support::ScriptedTransport>(
      [&](const client::Request&) -> support::Result<client::Response> {
        // Every URL gets the discovery document, as the notes under test concern nothing else.
        return reply(200, s.discovery.dump(), {{"Content-Type", s.discoveryType}});
      });
  testing_support::BuiltApp built(transport, {.issuerURL = std::string(kIssuer)});
  // The whole list is compared, so order counts: failures come first, in the order of the checks,
  // then the warning. Checks that pass give no note.
  EXPECT_EQ(issuerCheckNotes(built.a),
            (std::vector<std::string>{
                "issuer check: fail discovery-media-type: 200 with Content-Type \"text/plain\" "
                "[OpenID Connect Discovery 1.0, 4.2]",
                "issuer check: fail https: not https: \"jwks_uri\" [OpenID Connect Discovery 1.0, "
                "3; RFC 8414, 2; OpenID Connect Core 1.0, 3.1.2.1]",
                "issuer check: warn discovery-recommended: not listed: \"claims_supported\" "
                "[OpenID Connect Discovery 1.0, 3]"}));
  // The default scenario has no discovery check that fails or warns, so there must be no notes at
  // all.
  Scenario clean;
  auto cleanTransport = std::make_shared<testing_support::ScriptedTransport>(
      [&](const client::Request&) -> support::Result<client::Response> {
        return reply(200, clean.discovery.dump(), {{"Content-Type", "application/json"}});
      });
  testing_support::BuiltApp cleanBuilt(cleanTransport, {.issuerURL = std::string(kIssuer)});
  EXPECT_TRUE(issuerCheckNotes(cleanBuilt.a).empty());
}

// Observations that recur are rendered once per thread and kept while a
// report holds them: more distinct ones than the thread keeps, judged twice
// over and written only after all were judged, still read as judged, in the
// block and in the JSON, with and without the shared sources before them; so
// does one too long to keep, written as the page is.
TEST(IssuerChecksTest, RecurringAndLongObservationsReadAsJudged) {
  const std::vector<std::string> audience{"morvane"};
  std::vector<std::string> types;
  // Forty short types from "T0" to "T39", then one of 300 bytes, which is over the 256 that are
  // shown.
  for (int i = 0; i < 40; ++i) types.push_back("T" + std::to_string(i));
  types.push_back(std::string(300, 'L'));
  std::vector<std::pair<std::string, checks::Report>> judged;
  // All 82 reports, 41 types twice over, are made before any is written. The facts are gone after
  // each pass, so a report has to read correctly without them.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& type : types) {
      checks::LoginFacts facts{.clientID = "morvane", .tokenType = type, .expiresIn = 60};
      judged.emplace_back(type, checks::judgeLogin(facts));
    }
  }
  // An empty discovery document still gets a verdict from each discovery check, which is enough to
  // stand before a login's report as a shared source.
  const checks::IssuerProfile profile = checks::judgeDiscovery("application/json", "{}");
  const checks::Prepared* withDiscovery[] = {&profile.ready};
  // The first span is empty and the second holds the discovery verdicts, so each report is written
  // both alone and after other entries.
  for (const std::span<const checks::Prepared* const> shared :
       {std::span<const checks::Prepared* const>(),
        std::span<const checks::Prepared* const>(withDiscovery)}) {
    for (const auto& [type, report] : judged) {
      SCOPED_TRACE(type.substr(0, 8) + " after " + std::to_string(shared.size()) + " sources");
      std::string block;
      checks::appendBlock(block, shared, report);
      // The block is written for the page, so the quote appears as its HTML escape. The newline in
      // front requires the check to start a line of its own.
      EXPECT_NE(block.find("\nfail token-type: token_type &#34;" + type.substr(0, 256)),
                std::string::npos);
      // The same for each report, so it shows that the varying token type disturbs no neighbouring
      // observation.
      EXPECT_NE(block.find("\npass token-expires-in: expires_in 60 [RFC 6749, 5.1]"),
                std::string::npos);
      std::string url;
      checks::appendDataURL(url, shared, report);
      ASSERT_TRUE(url.starts_with("data:application/json;base64,"));
      // 29 is the length of the prefix that the line above has just confirmed.
      auto decoded = support::decodeBase64(std::string_view(url).substr(29), support::kBase64Std);
      ASSERT_TRUE(decoded) << decoded.error().message();
      const auto json = nlohmann::json::parse(*decoded, nullptr, false);
      ASSERT_TRUE(json.is_array()) << *decoded;
      // A login's report has 17 entries and discovery adds 6, so 17 are expected without the
      // shared source and 23 with it.
      EXPECT_EQ(json.size(), (shared.empty() ? 0u : 6u) + 17u);
      // Without this flag, a JSON array that lacks the check would pass, as the loop would have
      // compared nothing.
      bool found = false;
      for (const auto& entry : json) {
        if (entry.value("id", "") != "token-type") continue;
        found = true;
        EXPECT_EQ(entry.value("verdict", ""), "fail");
        // In the JSON the quote is a plain character again. The long type is compared by its first
        // 256 bytes, the short ones in full.
        EXPECT_TRUE(entry.value("observed", "").starts_with("token_type \"" + type.substr(0, 256)));
        EXPECT_EQ(entry.value("source", ""), "RFC 6749, 5.1; RFC 9449, 5");
      }
      EXPECT_TRUE(found);
    }
  }
}

}  // namespace
}  // namespace morvane
