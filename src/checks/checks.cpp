/*
 * Judges an issuer's discovery document, its key set and the answers of one login against sections
 * of published specifications, and writes the verdicts as an HTML-escaped text block and as a JSON
 * array in a base64 data URL. Each judging function adds entries to a Report, which keeps short
 * observations as pieces already rendered and longer ones as plain text to be rendered later. What
 * many logins share is rendered once by prepare(); appendBlock() and appendDataURL() then join
 * those parts with the login's own report. Joining base64 as text works only because every part
 * covers whole groups of three bytes, so none ends in padding. The first shared part opens the
 * JSON array, and appendDataURL() closes it after the login's entries.
 */
#include "checks/checks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "jose/base64url.hpp"
#include "jose/verify.hpp"
#include "support/base64.hpp"
#include "support/html.hpp"
#include "support/json.hpp"
#include "support/quote.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace morvane::checks {
namespace {

using support::concat;
using support::quoteExcerpt;

// The checks, with the sections they hold the issuer to.
constexpr std::string_view kDiscoverySection = "OpenID Connect Discovery 1.0, 3";
// Reports and the render cache keep a check's address, so a Check passed to Report::add must
// outlive them, as these constants do. The ID and the source are written without escaping into
// both the JSON and the HTML line: a new one must hold no quote, backslash, control character or
// HTML markup.
constexpr Check kDiscoveryMediaType{"discovery-media-type", "OpenID Connect Discovery 1.0, 4.2"};
constexpr Check kDiscoveryRequired{"discovery-required", kDiscoverySection};
constexpr Check kDiscoveryRS256{"discovery-rs256", kDiscoverySection};
constexpr Check kDiscoveryRecommended{"discovery-recommended", kDiscoverySection};
constexpr Check kHTTPS{"https",
                       "OpenID Connect Discovery 1.0, 3; RFC 8414, 2; OpenID Connect Core 1.0, "
                       "3.1.2.1"};
constexpr Check kPKCES256Listed{"pkce-s256-listed", "RFC 8414, 2; RFC 9700, 2.1.1"};
constexpr Check kAuthMethodListed{"auth-method-listed", kDiscoverySection};
constexpr Check kISSParameter{"iss-parameter", "RFC 9207, 2 and 3"};
constexpr Check kKeysStructure{"keys-structure", "RFC 7517, 4 and 5; RFC 7518, 6"};
constexpr Check kKeysPublicOnly{"keys-public-only", "RFC 7517, 9.2; RFC 7518, 6.3 and 6.4"};
constexpr Check kKeysKidUnique{"keys-kid-unique", "RFC 7517, 4.5"};
constexpr Check kKeysUse{"keys-use", "OpenID Connect Discovery 1.0, 3 (jwks_uri)"};
constexpr Check kKeysSize{"keys-size", "RFC 7518, 3.3"};
constexpr Check kTokenNoStore{"token-no-store", "RFC 6749, 5.1"};
constexpr Check kTokenType{"token-type", "RFC 6749, 5.1; RFC 9449, 5"};
constexpr Check kTokenExpiresIn{"token-expires-in", "RFC 6749, 5.1"};
constexpr Check kIDTokenAlgListed{"id-token-alg-listed",
                                  "OpenID Connect Discovery 1.0, 3; OpenID Connect Core 1.0, "
                                  "3.1.3.7"};
constexpr Check kIDTokenKid{"id-token-kid", "OpenID Connect Core 1.0, 10.1"};
constexpr Check kIDTokenAtHash{"id-token-at-hash", "OpenID Connect Core 1.0, 3.1.3.8 and 3.2.2.9"};
constexpr Check kIDTokenTimes{"id-token-times", "OpenID Connect Core 1.0, 2 and 3.1.3.7"};
constexpr Check kIDTokenSubLength{"id-token-sub-length", "OpenID Connect Core 1.0, 2"};
constexpr Check kIDTokenAzp{"id-token-azp", "OpenID Connect Core 1.0, 2 and 3.1.3.7"};
constexpr Check kUserInfoSub{"userinfo-sub", "OpenID Connect Core 1.0, 5.3.2"};
constexpr Check kUserInfoMediaType{"userinfo-media-type", "OpenID Connect Core 1.0, 5.3.2"};
constexpr Check kRefreshIDToken{"refresh-id-token", "OpenID Connect Core 1.0, 12.2"};
constexpr Check kTLSVersion{"tls-version", "RFC 8996; RFC 9325, 3.1.1"};
constexpr Check kPARCreated{"par-created", "RFC 9126, 2.2"};
constexpr Check kDPoPBound{"dpop-bound", "RFC 9449, 5"};

// How many checks judgeLogin adds.
constexpr std::size_t kLoginChecks = 17;

// How many names a line lists before it counts the rest.
constexpr std::size_t kListed = 3;

// Base64 of what is put into it in pieces, as of their concatenation,
// encoded a buffer at a time.
class Base64Writer {
 public:
  // The writer keeps a reference to the caller's string and has no destructor that flushes:
  // without a last align() or finish(), up to 767 bytes would be lost. Nothing else may append to
  // the string while bytes are held, as they would then land after that text.
  explicit Base64Writer(std::string& out) : out_(out) {}
  // A copy would hold the same unwritten bytes and encode them into the same string a second time.
  Base64Writer(const Base64Writer&) = delete;
  Base64Writer& operator=(const Base64Writer&) = delete;

  // Fills the buffer and encodes it each time it is full. 1,000 bytes put into an empty writer
  // become one block of 768 bytes, which is 1,024 characters without padding, and 232 bytes stay
  // held for the next call.
  void put(std::string_view bytes) {
    while (!bytes.empty()) {
      // There is room for at least one byte here, because both forms of put() empty the buffer as
      // soon as it is full; that is what makes the loop advance.
      const std::size_t n = std::min(bytes.size(), sizeof buffer_ - held_);
      std::memcpy(buffer_ + held_, bytes.data(), n);
      held_ += n;
      bytes.remove_prefix(n);
      if (held_ == sizeof buffer_) encodeHeld();
    }
  }
  void put(char byte) {
    buffer_[held_++] = byte;
    if (held_ == sizeof buffer_) encodeHeld();
  }
  // Pads what was put with spaces to whole groups of three bytes and writes
  // it out: what follows in `out` may be base64 made elsewhere.
  void align() {
    while (held_ % 3 != 0) put(' ');
    // With 7 bytes held, two spaces make 9, which encode to 12 characters and no "=". The spaces
    // become part of the JSON, where white space is allowed only between tokens, so align() must
    // not be called inside a string.
    encodeHeld();
  }
  // Base64 made elsewhere of whole groups, after what was put, aligned.
  void putEncoded(std::string_view base64) {
    // Held bytes have to go out first: otherwise they would follow the text they were put before.
    align();
    out_.append(base64);
  }
  // Writes out the rest, the last group padded with "=".
  void finish() { encodeHeld(); }

 private:
  // Input that is not a multiple of three ends in padding, after which no more base64 may follow.
  // Full buffers and aligned ones meet this; only finish() may write a partial group.
  void encodeHeld() {
    if (held_ == 0) return;
    support::appendBase64(out_, std::string_view(buffer_, held_), support::kBase64Std);
    held_ = 0;
  }
  std::string& out_;
  char buffer_[768];  // whole groups of three
  std::size_t held_ = 0;
};

// The bytes a JSON string must escape: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> kJSONSpecial = [] {
  // Bytes from 0x80 up stay false, so UTF-8 text passes through unchanged. 0x7F is escaped as
  // well, although JSON would accept it as it is.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = table[0x7F] = true;
  return table;
}();

// Puts `text` escaped for a JSON string, the runs between the bytes that need
// an escape whole.
void putJSONEscaped(Base64Writer& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kJSONSpecial[byte]) continue;
    out.put(text.substr(run, i - run));
    run = i + 1;
    if (byte == '"' || byte == '\\') {
      const char escaped[] = {'\\', text[i]};
      out.put(std::string_view(escaped, 2));
    } else {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.put(std::string_view(escaped, 6));
    }
  }
  out.put(text.substr(run));
}

// A check's JSON object after "[" when it is the first of the array, or
// after ",". The id, the verdict's name and the source hold nothing to escape.
void putObject(Base64Writer& out, const Entry& e, bool first) {
  // Rendered JSON begins with a comma, because renderInto() makes it with `first` false. It
  // therefore cannot stand first in the array, and such an entry is written out again below with
  // "[".
  if (e.rendered != nullptr && !first) {
    out.putEncoded(e.rendered->json64);
    return;
  }
  out.put(first ? '[' : ',');
  out.put(R"({"id":")");
  out.put(e.check.id);
  out.put(R"(","verdict":")");
  out.put(verdictName(e.verdict));
  out.put(R"(","observed":")");
  putJSONEscaped(out, e.observed);
  out.put(R"(","source":")");
  out.put(e.check.source);
  out.put("\"}");
}

// A check's block line, escaped for HTML, after an end of line.
void appendLine(std::string& out, const Entry& e) {
  // A rendered line already has its leading line break and its escaping; escaping it again would
  // spoil the text.
  if (e.rendered != nullptr) {
    out += e.rendered->line;
    return;
  }
  out.append("\n").append(verdictName(e.verdict)).append(" ").append(e.check.id).append(": ");
  support::appendTemplateEscaped(out, e.observed);
  out.append(" [").append(e.check.source).append("]");
}

constexpr std::string_view kDataURLPrefix = "data:application/json;base64,";

// "a", "a, b and c", or "a, b, c and 4 more", each quoted and bounded.
std::string listOf(std::span<const std::string_view> names) {
  std::string out;
  const std::size_t shown = std::min(names.size(), kListed);
  for (std::size_t i = 0; i < shown; ++i) {
    // " and " comes before the last name only when nothing is left to count. Two names give "a and
    // b"; five give "a, b, c" here, and the line after the loop adds " and 2 more".
    if (i > 0) out += i + 1 == shown && shown == names.size() ? " and " : ", ";
    out += quoteExcerpt(names[i], 256);
  }
  if (shown < names.size()) out += concat(" and ", std::to_string(names.size() - shown), " more");
  return out;
}

// The members of a JSON object that must be lists of strings: the strings,
// or none when the member is absent or of another type.
std::optional<std::vector<std::string_view>> stringList(const nlohmann::json& doc,
                                                        std::string_view name) {
  // The views point into `doc`, which must outlive the result and stay unchanged. An empty array
  // gives an empty list, which callers tell apart from none; a single entry that is not a string
  // makes the whole member count as absent.
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string_view> out;
  for (const nlohmann::json& entry : *it) {
    if (!entry.is_string()) return std::nullopt;
    out.emplace_back(entry.get_ref<const std::string&>());
  }
  return out;
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The media type of a Content-Type value, without parameters, in lower case.
std::string mediaType(std::string_view contentType) {
  // Without a ";" find() returns npos and substr() takes the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json"; an empty value stays empty and so matches no type.
  std::string type(support::trimSpaceTab(contentType.substr(0, contentType.find(';'))));
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char of 0x80 or more can have.
  std::ranges::transform(type, type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

void judgeMediaType(Report& report, std::string_view contentType) {
  const std::string type = mediaType(contentType);
  report.add(kDiscoveryMediaType, type == "application/json" ? Verdict::pass : Verdict::fail,
             {contentType.empty() ? std::string("200 without Content-Type")
                                  : concat("200 with Content-Type ", quoteExcerpt(contentType))});
}

// Only presence and type are judged: three members must be strings and three must be lists of
// strings. An empty string or an empty list is enough here; what the lists hold is left to the
// other checks.
void judgeRequired(Report& report, const nlohmann::json& doc) {
  std::vector<std::string_view> wrong;
  for (const std::string_view name : {"authorization_endpoint", "token_endpoint", "jwks_uri"}) {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) wrong.push_back(name);
  }
  for (const std::string_view name : {"response_types_supported", "subject_types_supported",
                                      "id_token_signing_alg_values_supported"}) {
    if (!stringList(doc, name)) wrong.push_back(name);
  }
  if (wrong.empty()) {
    report.add(kDiscoveryRequired, Verdict::pass,
               {"every required member is listed with its type"});
  } else {
    report.add(kDiscoveryRequired, Verdict::fail, {"absent or of another type: ", listOf(wrong)});
  }
}

// A list without RS256 and a missing list both fail; only the observation tells them apart. A list
// holding something other than strings counts as missing, as stringList() returns none for it.
void judgeRS256(Report& report, const nlohmann::json& doc) {
  const auto algs = stringList(doc, "id_token_signing_alg_values_supported");
  if (algs && contains(*algs, "RS256")) {
    report.add(kDiscoveryRS256, Verdict::pass,
               {"\"RS256\" is among id_token_signing_alg_values_supported"});
  } else {
    report.add(
        kDiscoveryRS256, Verdict::fail,
        {algs ? concat("id_token_signing_alg_values_supported lists ", listOf(*algs),
                       ", without \"RS256\"")
              : std::string("no id_token_signing_alg_values_supported to find \"RS256\" in")});
  }
}

// Absences give a warning and not a failure, since these members are recommended and not required.
// A scopes_supported list that lacks "openid" is reported in the same words as one that is absent.
void judgeRecommended(Report& report, const nlohmann::json& doc) {
  std::vector<std::string_view> missing;
  if (const auto it = doc.find("userinfo_endpoint"); it == doc.end() || !it->is_string())
    missing.push_back("userinfo_endpoint");
  const auto scopes = stringList(doc, "scopes_supported");
  if (!scopes || !contains(*scopes, "openid")) missing.push_back("scopes_supported with openid");
  if (!stringList(doc, "claims_supported")) missing.push_back("claims_supported");
  report.add(kDiscoveryRecommended, missing.empty() ? Verdict::pass : Verdict::warn,
             {missing.empty() ? std::string("userinfo_endpoint, scopes_supported and "
                                            "claims_supported are listed")
                              : concat("not listed: ", listOf(missing))});
}

void judgeHTTPS(Report& report, const nlohmann::json& doc) {
  std::vector<std::string_view> plain, loopback;
  std::size_t urls = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // A reference to the document's own key: the groups keep views of it that are read after the
    // loop, so a local copy would leave them dangling.
    const std::string& name = it.key();
    if (!it->is_string() || !(name == "issuer" || name == "jwks_uri" ||
                              name == "check_session_iframe" || name.ends_with("_endpoint")))
      continue;
    ++urls;
    auto url = support::parseURL(it->get_ref<const std::string&>());
    if (url && url->scheme == "https") continue;
    (url && url->scheme == "http" && isLoopbackHost(support::hostName(*url)) ? loopback : plain)
        .push_back(name);
  }
  if (!plain.empty()) {
    report.add(kHTTPS, Verdict::fail, {"not https: ", listOf(plain)});
  } else if (!loopback.empty()) {
    report.add(kHTTPS, Verdict::warn, {"http on a loopback host: ", listOf(loopback)});
  } else {
    report.add(kHTTPS, Verdict::pass,
               {"https for the issuer and every endpoint (", std::to_string(urls), " URLs)"});
  }
}

// A missing list and a list without S256 both give a warning, not a failure. The comparison is
// exact, so "s256" does not count.
void judgePKCE(Report& report, const nlohmann::json& doc) {
  const auto methods = stringList(doc, "code_challenge_methods_supported");
  if (methods && contains(*methods, "S256")) {
    report.add(kPKCES256Listed, Verdict::pass,
               {"\"S256\" is among code_challenge_methods_supported"});
  } else {
    report.add(kPKCES256Listed, Verdict::warn,
               {methods ? concat("code_challenge_methods_supported lists ", listOf(*methods),
                                 ", without \"S256\"")
                        : std::string("no code_challenge_methods_supported")});
  }
}

// The digest an at_hash takes for a JWS algorithm (EdDSA: Ed25519's SHA-512).
const EVP_MD* hashFor(std::string_view algorithm) {
  // Answered before the lookup by name, so EdDSA does not depend on what digestOf() gives for it.
  // A null result means that no digest is known for the algorithm, which accessTokenHash() passes
  // on as no value.
  if (algorithm == "EdDSA") return EVP_sha512();
  const auto alg = jose::algorithmFromName(algorithm);
  return alg ? jose::digestOf(*alg) : nullptr;
}

std::string secondsText(std::int64_t seconds) {
  return concat(std::to_string(seconds), seconds == 1 || seconds == -1 ? " second" : " seconds");
}

// The observations that are always the same, of a login's checks.
constexpr std::string_view kNoIDToken = "the answer carried no ID token";
// These go to Report::add as template arguments, so check, verdict and text must all be known at
// compile time. An observation with a value in it goes through the overload that takes pieces of
// text.
constexpr Fixed kAlgWithoutIDToken{kIDTokenAlgListed, Verdict::na, kNoIDToken};
constexpr Fixed kKidWithoutIDToken{kIDTokenKid, Verdict::na, kNoIDToken};
constexpr Fixed kAtHashWithoutIDToken{kIDTokenAtHash, Verdict::na, kNoIDToken};
constexpr Fixed kTimesWithoutIDToken{kIDTokenTimes, Verdict::na, kNoIDToken};
constexpr Fixed kSubWithoutIDToken{kIDTokenSubLength, Verdict::na, kNoIDToken};
constexpr Fixed kAzpWithoutIDToken{kIDTokenAzp, Verdict::na, kNoIDToken};
constexpr Fixed kNoAtHash{kIDTokenAtHash, Verdict::na, "no at_hash"};
constexpr Fixed kAtHashMatches{kIDTokenAtHash, Verdict::pass, "at_hash matches the access token"};
constexpr Fixed kNoAzp{kIDTokenAzp, Verdict::na,
                       "aud holds the client ID alone, and there is no azp"};
constexpr Fixed kNotRefresh{kRefreshIDToken, Verdict::na, "not a refresh"};
constexpr Fixed kRefreshWithoutIDToken{kRefreshIDToken, Verdict::na,
                                       "the refresh answer carried no ID token"};
constexpr Fixed kRefreshWithoutEarlier{
    kRefreshIDToken, Verdict::na, "the refresh form carried no earlier ID token that verifies"};
constexpr Fixed kRefreshKept{
    kRefreshIDToken, Verdict::pass,
    "iss, sub, aud (and azp, auth_time where given) are kept, and iat is not earlier"};
constexpr Fixed kBasicByDefault{
    kAuthMethodListed, Verdict::pass,
    "morvane used client_secret_basic; discovery lists no "
    "token_endpoint_auth_methods_supported, which means client_secret_basic"};
constexpr Fixed kAuthMethodUnknown{kAuthMethodListed, Verdict::na,
                                   "how the client authenticated is not known"};
constexpr Fixed kISSOfRefresh{kISSParameter, Verdict::na,
                              "a refresh has no authorization response"};
constexpr Fixed kISSGiven{kISSParameter, Verdict::pass,
                          "the response carried \"iss\", as discovery advertises"};
constexpr Fixed kISSNeither{kISSParameter, Verdict::na,
                            "the response carried no \"iss\", and discovery does not advertise it"};
constexpr Fixed kISSUnadvertised{
    kISSParameter, Verdict::warn,
    "the response carried \"iss\", which discovery does not advertise"};
constexpr Fixed kISSMissing{kISSParameter, Verdict::warn,
                            "discovery advertises \"iss\", and the response carried none"};
constexpr Fixed kNoCacheControl{kTokenNoStore, Verdict::fail,
                                "the token answer has no Cache-Control"};
constexpr Fixed kNoTokenType{kTokenType, Verdict::fail, "no token_type"};
constexpr Fixed kNoExpiresIn{kTokenExpiresIn, Verdict::warn, "no expires_in"};
constexpr Fixed kUserInfoSubNotAsked{kUserInfoSub, Verdict::na, "UserInfo was not asked"};
constexpr Fixed kUserInfoTypeNotAsked{kUserInfoMediaType, Verdict::na, "UserInfo was not asked"};
constexpr Fixed kNoUserInfoSub{kUserInfoSub, Verdict::na, "no UserInfo sub to compare"};
constexpr Fixed kUserInfoSubMatches{kUserInfoSub, Verdict::pass,
                                    "UserInfo's sub is the ID token's"};
constexpr Fixed kNoUserInfoAnswer{kUserInfoMediaType, Verdict::na, "no UserInfo answer"};
constexpr Fixed kPlainHTTP{kTLSVersion, Verdict::na, "plain HTTP"};
constexpr Fixed kNotPushed{kPARCreated, Verdict::na, "the login was not pushed"};
constexpr Fixed kNoProof{kDPoPBound, Verdict::na, "no DPoP proof was sent"};
constexpr Fixed kBound{kDPoPBound, Verdict::pass, "token_type DPoP after a proof"};

// Adds exactly one entry for each of six checks on every path. Without an ID token all six are
// n/a, so a report lists the same checks whatever the login returned.
void judgeIDToken(Report& report, const LoginFacts& f) {
  if (!f.idToken) {
    report.add<kAlgWithoutIDToken>();
    report.add<kKidWithoutIDToken>();
    report.add<kAtHashWithoutIDToken>();
    report.add<kTimesWithoutIDToken>();
    report.add<kSubWithoutIDToken>();
    report.add<kAzpWithoutIDToken>();
    return;
  }
  const LoginFacts::IDToken& t = *f.idToken;
  const IDTokenClaims& c = t.claims;

  // When discovery lists no algorithms, RS256 alone is taken as listed. With a list present, RS256
  // has to be in it like any other.
  const bool listed = std::ranges::find(f.listedAlgs, t.algorithm) != f.listedAlgs.end() ||
                      (f.listedAlgs.empty() && t.algorithm == "RS256");
  report.add(kIDTokenAlgListed, listed ? Verdict::pass : Verdict::fail,
             {"signed with ", quoteExcerpt(t.algorithm),
              listed ? ", which discovery lists" : ", which discovery does not list"});

  const std::string keys = concat(std::to_string(f.keysInSet), f.keysInSet == 1 ? " key" : " keys");
  if (!t.keyID.empty()) {
    report.add(kIDTokenKid, Verdict::pass,
               {"the header names kid ", quoteExcerpt(t.keyID, 256), "; the key set holds ", keys});
  } else {
    // With several keys and no kid, the header does not say which key signed, so that fails. With
    // one key, or none, there is nothing to choose between, and the check does not apply.
    report.add(kIDTokenKid, f.keysInSet > 1 ? Verdict::fail : Verdict::na,
               {"the header names no kid; the key set holds ", keys});
  }

  // The order of the branches matters: a token without at_hash is n/a before any digest is
  // computed, and an algorithm without a digest is n/a and not a mismatch. Only two values that
  // can be compared lead to a pass or a failure.
  if (t.accessTokenHash.empty()) {
    report.add<kNoAtHash>();
  } else if (auto expected = accessTokenHash(t.algorithm, f.accessToken); !expected) {
    report.add(kIDTokenAtHash, Verdict::na,
               {"no at_hash is defined for ", quoteExcerpt(t.algorithm)});
  } else if (*expected == t.accessTokenHash) {
    report.add<kAtHashMatches>();
  } else {
    report.add(kIDTokenAtHash, Verdict::fail,
               {"at_hash ", quoteExcerpt(t.accessTokenHash, 256),
                " does not match the access token's ", support::quote(*expected)});
  }

  // Seconds since 1970: a count in milliseconds lies thousands of years ahead.
  constexpr std::int64_t kLeeway = 300, kCentury = 100LL * 366 * 24 * 3600;
  // Positive when iat lies ahead of the local clock. Exactly 300 seconds either way still passes;
  // 301 seconds in the past is reported as "301 seconds behind".
  const std::int64_t skew = c.issuedAt - f.now;
  std::string times;
  // Only the first problem found is reported, in the order clock skew, exp too far ahead, exp not
  // after iat. The century is 3,162,240,000 seconds, more than 32 bits hold, hence the LL in its
  // definition. An exp equal to iat is reported too.
  if (skew > kLeeway || skew < -kLeeway) {
    times = concat("iat is ", secondsText(skew > 0 ? skew : -skew),
                   skew > 0 ? " ahead of" : " behind", " morvane's clock");
  } else if (c.expiry - f.now > kCentury) {
    times =
        concat("exp ", std::to_string(c.expiry), " lies more than a century ahead (milliseconds?)");
  } else if (c.expiry <= c.issuedAt) {
    times =
        concat("exp ", std::to_string(c.expiry), " is not after iat ", std::to_string(c.issuedAt));
  }
  if (times.empty()) {
    report.add(kIDTokenTimes, Verdict::pass,
               {"iat is within 5 minutes of morvane's clock; exp is ",
                secondsText(c.expiry - c.issuedAt), " after it"});
  } else {
    report.add(kIDTokenTimes, Verdict::warn, {times});
  }

  // The cast is needed where char is signed: a byte such as 0xC3 would be negative there and pass
  // as less than 0x80.
  const bool ascii =
      std::ranges::all_of(c.subject, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  // The length counts bytes: 255 pass and 256 fail. Text outside ASCII fails at any length.
  report.add(kIDTokenSubLength, ascii && c.subject.size() <= 255 ? Verdict::pass : Verdict::fail,
             {"sub of ", std::to_string(c.subject.size()), " bytes",
              ascii ? ", ASCII" : ", not ASCII only"});

  // azp is judged when there is more than one audience or when the token carries one. Two
  // audiences without azp give a warning, as does an azp other than the client ID; a single
  // audience without azp is n/a.
  if (c.audience.size() > 1 || !c.authorizedParty.empty()) {
    const bool right = c.authorizedParty == f.clientID;
    report.add(kIDTokenAzp, right ? Verdict::pass : Verdict::warn,
               {c.authorizedParty.empty()
                    ? concat("aud holds ", std::to_string(c.audience.size()),
                             " values, and there is no azp")
                    : concat("azp ", quoteExcerpt(c.authorizedParty, 256),
                             right ? " is the client ID" : " is not the client ID")});
  } else {
    report.add<kNoAzp>();
  }
}

// Compares the refreshed ID token with the earlier one, once it is settled that this is a refresh
// and that both tokens are there. Each way out adds exactly one entry.
void judgeRefresh(Report& report, const LoginFacts& f) {
  if (!f.refresh) {
    report.add<kNotRefresh>();
    return;
  }
  if (!f.idToken) {
    report.add<kRefreshWithoutIDToken>();
    return;
  }
  if (!f.earlierIDToken) {
    report.add<kRefreshWithoutEarlier>();
    return;
  }
  const IDTokenClaims& was = *f.earlierIDToken;
  const IDTokenClaims& now = f.idToken->claims;
  std::vector<std::string_view> changed;
  if (was.issuer != now.issuer) changed.push_back("iss");
  if (was.subject != now.subject) changed.push_back("sub");
  if (!std::ranges::equal(was.audience, now.audience)) changed.push_back("aud");
  // Compared only when the earlier token had an azp: one that appears for the first time is no
  // change, while one that is dropped or altered is. auth_time follows the same rule below.
  if (!was.authorizedParty.empty() && was.authorizedParty != now.authorizedParty)
    changed.push_back("azp");
  if (was.authTime && was.authTime != now.authTime) changed.push_back("auth_time");
  // iat counts whole seconds: a refresh within the second keeps it.
  const bool later = now.issuedAt >= was.issuedAt;
  if (changed.empty() && later) {
    report.add<kRefreshKept>();
    return;
  }
  // Both kinds of difference can appear in one observation, such as a changed "sub" and, after ";
  // ", an iat of 100 that is earlier than 200.
  std::string observed;
  if (!changed.empty()) observed = concat("changed: ", listOf(changed));
  if (!later) {
    observed += concat(observed.empty() ? "" : "; ", "iat ", std::to_string(now.issuedAt),
                       " is earlier than the earlier token's ", std::to_string(was.issuedAt));
  }
  report.add(kRefreshIDToken, Verdict::fail, {observed});
}

}  // namespace

// The verdict's number indexes this table: 0 is fail, 1 warn, 2 pass and 3 n/a. The report's
// counts, the lines of a Prepared and the totals in appendBlock() use the same numbers, and loops
// over verdicts stop at 4, so a new verdict or another order has to be carried through all of
// them.
std::string_view verdictName(Verdict verdict) noexcept {
  static constexpr std::string_view kNames[] = {"fail", "warn", "pass", "n/a"};
  return kNames[static_cast<std::size_t>(verdict)];
}

void Report::reserve(std::size_t checks) {
  slots_.reserve(checks);
}

namespace {

// Fills in `out`'s line and JSON from its observation.
void renderInto(Rendered& out, const Check& check, Verdict verdict) {
  // `out.observed` must be set before the call. The entry's `rendered` is null so that
  // appendLine() and putObject() build the text; pointing it at `out` would make them copy from
  // what is still empty.
  const Entry entry{
      .check = check, .verdict = verdict, .observed = out.observed, .rendered = nullptr};
  appendLine(out.line, entry);
  Base64Writer json(out.json64);
  putObject(json, entry, /*first=*/false);
  // Writes out the bytes still held and ends on a whole group, which putEncoded() relies on when
  // it appends this JSON unchanged.
  json.align();
}

// The observations rendered last on this thread, four for each of eight
// sets of checks. An observation of up to kCachedObservation bytes renders to
// at most about 20 times that, so the cache holds at most about 100 KiB.
constexpr std::size_t kCachedObservation = 160;
class RenderCache {
 public:
  std::shared_ptr<const Rendered> get(const Check& check, Verdict verdict,
                                      std::string_view observed) {
    // The address divided by the size of a Check picks the set, so checks lying side by side in
    // memory use different sets. Two checks that share a set are still told apart by the pointer
    // comparison and merely compete for its four places.
    Set& set = sets_[(reinterpret_cast<std::uintptr_t>(&check) / sizeof(Check)) % sets_.size()];
    // An unused item has a null check, which matches no address, so its null `rendered` is not
    // followed: the comparisons stop at the first that is false.
    for (const Item& item : set.items) {
      if (item.check == &check && item.verdict == verdict && item.rendered->observed == observed)
        return item.rendered;
    }
    auto made = std::make_shared<Rendered>();
    made->text = observed;
    // The view must point at the object's own copy, since the caller reuses its buffer for the
    // next observation. It also ties the object to its place: moving or copying a Rendered made
    // here could leave the view on the old string.
    made->observed = made->text;
    renderInto(*made, check, verdict);
    // Replaces the oldest item of the set, with `next` going 0, 1, 2, 3 and back to 0. The cache
    // only drops its share: a report that uses the replaced item still owns it through its slot.
    set.items[set.next] = Item{.check = &check, .verdict = verdict, .rendered = made};
    set.next = (set.next + 1) % set.items.size();
    return made;
  }

 private:
  struct Item {
    const Check* check = nullptr;
    Verdict verdict = Verdict::na;
    std::shared_ptr<const Rendered> rendered;
  };
  struct Set {
    std::array<Item, 4> items;
    std::size_t next = 0;  // the one to replace
  };
  std::array<Set, 8> sets_;
};

}  // namespace

// The pieces are copied before the call returns, so callers may pass views of temporaries. Up to
// 160 bytes go through the cache and are rendered at once, or found rendered; longer observations
// are stored as text and rendered when the page is written.
void Report::add(const Check& check, Verdict verdict,
                 std::initializer_list<std::string_view> observed) {
  std::size_t size = 0;
  for (const std::string_view piece : observed) size += piece.size();
  ++counts_[static_cast<std::size_t>(verdict)];
  if (size <= kCachedObservation) {
    // One cache and one buffer for each thread, so neither needs a lock. The buffer keeps its
    // capacity between calls, and the cache copies the text only when it has to render it.
    thread_local RenderCache cache;
    thread_local std::string scratch;
    scratch.clear();
    for (const std::string_view piece : observed) scratch.append(piece);
    auto rendered = cache.get(check, verdict, scratch);
    pageBytes_ += rendered->line.size() + rendered->json64.size();
    // Members of a braced list are initialized in order, so get() reads the pointer before the
    // last member moves it away. `kept` holds the share that keeps `rendered` valid after the
    // cache has replaced the item.
    slots_.push_back(Slot{.check = &check,
                          .rendered = rendered.get(),
                          .offset = 0,
                          .size = 0,
                          .verdict = verdict,
                          .kept = std::move(rendered)});
    return;
  }
  // The slot records an offset and not a view, because a later append may move the buffer of
  // `text_`. The size added below is an estimate: 200 bytes observed, with 60 for ID and source,
  // count as 1,000 + 180 + 100 = 1,280.
  const std::size_t offset = text_.size();
  for (const std::string_view piece : observed) text_.append(piece);
  // Written as the page is: up to about twice its size escaped in the line,
  // three times in base64 of its escaped JSON.
  pageBytes_ += 5 * size + 3 * (check.id.size() + check.source.size()) + 100;
  slots_.push_back(Slot{.check = &check,
                        .rendered = nullptr,
                        .offset = static_cast<std::uint32_t>(offset),
                        .size = static_cast<std::uint32_t>(size),
                        .verdict = verdict});
}

// Only addresses are stored and no share is kept, unlike for cached observations: both `fixed` and
// `rendered` must outlive the report.
void Report::add(const Fixed& fixed, const Rendered& rendered) {
  pageBytes_ += rendered.line.size() + rendered.json64.size();
  slots_.push_back(Slot{.check = &fixed.check,
                        .rendered = &rendered,
                        .offset = 0,
                        .size = 0,
                        .verdict = fixed.verdict});
  ++counts_[static_cast<std::size_t>(fixed.verdict)];
}

// `observed` views the constant's text and not a string inside `out`, so the result can be
// returned by value without the view going stale.
Rendered Report::render(const Fixed& fixed) {
  Rendered out{.observed = fixed.observed};
  renderInto(out, fixed.check, fixed.verdict);
  return out;
}

// Renders a whole report for reuse. Lines are kept apart by verdict, so that appendBlock() can
// group them across sources; the JSON is one run in verdict order, so in the data URL the objects
// stay grouped by source.
Prepared prepare(const Report& report, bool opensArray) {
  Prepared out;
  Base64Writer json(out.json64);
  // Of the sources joined into one array, the first alone may open it. The "[" is written with an
  // entry, so a report that opens the array must have at least one.
  bool first = opensArray;
  for (std::size_t v = 0; v < 4; ++v) {
    const auto verdict = static_cast<Verdict>(v);
    out.counts[v] = report.count(verdict);
    report.forEach(verdict, [&](const Entry& e) {
      appendLine(out.lines[v], e);
      putObject(json, e, first);
      first = false;
    });
  }
  // Whole groups: the next source's base64 follows on.
  json.align();
  return out;
}

// Adds up the counts of all sources, then writes the lines verdict by verdict, failures first,
// with the shared sources before the login under each verdict. The summary names pass first, which
// is why its indexes run 2, 1, 0, 3.
void appendBlock(std::string& out, std::span<const Prepared* const> shared, const Report& login) {
  std::array<std::size_t, 4> counts{};
  for (std::size_t v = 0; v < 4; ++v) {
    counts[v] = login.count(static_cast<Verdict>(v));
    for (const Prepared* p : shared) counts[v] += p->counts[v];
  }
  // 24 characters are enough for any 64-bit count, which has at most 20 digits, so the error
  // result of to_chars needs no look.
  const auto number = [&](std::size_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  out.append("checks: ");
  number(counts[2]);
  out.append(" pass, ");
  number(counts[1]);
  out.append(" warn, ");
  number(counts[0]);
  out.append(" fail, ");
  number(counts[3]);
  out.append(" n/a");
  for (std::size_t v = 0; v < 4; ++v) {
    for (const Prepared* p : shared) out += p->lines[v];
    login.forEach(static_cast<Verdict>(v), [&](const Entry& e) { appendLine(out, e); });
  }
}

// The shared base64 is copied as it stands and the login's is encoded straight after it. This
// decodes as one text because prepare() ends each source on a whole group.
void appendDataURL(std::string& out, std::span<const Prepared* const> shared, const Report& login) {
  out += kDataURLPrefix;
  for (const Prepared* p : shared) out += p->json64;
  // The login's objects close the array the shared sources opened.
  Base64Writer json(out);
  // With shared sources the array is already open, and the login's first object must start with a
  // comma.
  bool first = shared.empty();
  for (std::size_t v = 0; v < 4; ++v) {
    login.forEach(static_cast<Verdict>(v), [&](const Entry& e) {
      putObject(json, e, first);
      first = false;
    });
  }
  // Still true only when there are no shared sources and the login has no entries; the result is
  // then "[]".
  if (first) json.put('[');
  json.put(']');
  // The one place where "=" may be written, as nothing of the base64 follows it.
  json.finish();
}

// An estimate and not an exact length, as long observations are counted by a formula in
// Report::add. The 128 leaves room for what no source counts: the summary line, the URL's prefix
// and the closing bracket.
std::size_t pageBytes(std::span<const Prepared* const> shared, const Report& login) {
  std::size_t bytes = 128 + login.pageBytes();
  for (const Prepared* p : shared) {
    bytes += p->json64.size();
    for (const std::string& lines : p->lines) bytes += lines.size();
  }
  return bytes;
}

IssuerProfile judgeDiscovery(std::string_view contentType, std::string_view document) {
  IssuerProfile profile;
  judgeMediaType(profile.report, contentType);
  auto parsed = support::parseJSONObject(document);
  // A document that does not parse is judged as an empty object, so the checks report its members
  // as absent and the profile is still complete.
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json::object();
  judgeRequired(profile.report, doc);
  judgeRS256(profile.report, doc);
  judgeRecommended(profile.report, doc);
  judgeHTTPS(profile.report, doc);
  judgePKCE(profile.report, doc);
  // Has to come after the last check: an entry added later would be in the report but not in the
  // rendered form. The six entries above also make sure that there is one to carry the "[".
  profile.ready = prepare(profile.report, /*opensArray=*/true);
  // Copied into strings because the views point into `doc`, which ends with this function. Without
  // such a list `authMethods` keeps its initial state.
  if (auto methods = stringList(doc, "token_endpoint_auth_methods_supported"))
    profile.authMethods = std::vector<std::string>(methods->begin(), methods->end());
  return profile;
}

// Goes through the keys once to collect counts and names, then adds one entry for each of five
// checks. An empty set is n/a for all but the check for private key material, which passes.
Report judgeKeySet(std::span<const jose::JWK> keys) {
  Report report;
  const std::string count =
      concat(std::to_string(keys.size()), keys.size() == 1 ? " key" : " keys");
  report.add(
      kKeysStructure, keys.empty() ? Verdict::na : Verdict::pass,
      {keys.empty() ? std::string("the key set holds no keys")
                    : concat(count, ", each with \"kty\" and the members its type requires")});

  // A key is named by its kid, or by its place in the set.
  const auto nameOf = [&](std::size_t i) {
    return keys[i].kid.empty() ? concat("key ", std::to_string(i + 1))
                               : concat("key ", quoteExcerpt(keys[i].kid, 256));
  };
  // Each list takes at most three names, so a large key set cannot make an observation long. The
  // verdicts depend only on whether a list is empty, which the limit does not change.
  std::vector<std::string> secret, small, sameKid;
  std::size_t withoutKid = 0, withoutUse = 0, rsa = 0;
  bool encryption = false;
  std::unordered_set<std::string_view> kids;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const jose::JWK& key = keys[i];
    // A symmetric key counts as secret whatever `isPrivate` says, because the same value signs and
    // verifies.
    if (key.isPrivate || key.type == jose::JWK::Type::oct) {
      if (secret.size() < kListed) secret.push_back(nameOf(i));
    }
    // insert() stands first in the condition, so every kid is recorded even when the list of names
    // is full. Kids "a", "b", "a" put the third key on the list. The set holds views of `keys`,
    // which outlives it.
    if (key.kid.empty()) {
      ++withoutKid;
    } else if (!kids.insert(key.kid).second && sameKid.size() < kListed) {
      sameKid.push_back(nameOf(i));
    }
    if (key.use.empty()) ++withoutUse;
    // A key without "use" still counts as an encryption key when its algorithm is one for
    // encryption: "RSA-OAEP-256" matches by its prefix.
    if (key.use == "enc" || key.alg.starts_with("RSA-OAEP") || key.alg.starts_with("ECDH-ES") ||
        key.alg == "RSA1_5")
      encryption = true;
    // Keys without an OpenSSL key object are left out of both the count and the size test, as
    // there is nothing to measure.
    if (key.type == jose::JWK::Type::rsa && key.key) {
      ++rsa;
      const int bits = EVP_PKEY_get_bits(key.key.get());
      if (bits < 2048 && small.size() < kListed)
        small.push_back(concat(nameOf(i), " of ", std::to_string(bits), " bits"));
    }
  }
  const auto joined = [](const std::vector<std::string>& names) {
    std::vector<std::string_view> views(names.begin(), names.end());
    std::string out;
    for (std::size_t i = 0; i < views.size(); ++i) out += concat(i > 0 ? ", " : "", views[i]);
    return out;
  };

  report.add(kKeysPublicOnly, secret.empty() ? Verdict::pass : Verdict::fail,
             {secret.empty() ? concat(count, ", public members only")
                             : concat("private or symmetric key material: ", joined(secret))});

  if (keys.size() <= 1) {
    report.add(kKeysKidUnique, Verdict::na, {"the key set holds ", count});
  } else if (withoutKid == 0 && sameKid.empty()) {
    report.add(kKeysKidUnique, Verdict::pass, {count, ", each with a kid of its own"});
  } else {
    // Both parts may apply: of three keys, one without a kid and two sharing "a" give "1 of 3 keys
    // without kid; a kid used again: " and the name of the second "a".
    std::string observed;
    if (withoutKid > 0)
      observed = concat(std::to_string(withoutKid), " of ", count, " without kid");
    if (!sameKid.empty())
      observed += concat(observed.empty() ? "" : "; ", "a kid used again: ", joined(sameKid));
    report.add(kKeysKidUnique, Verdict::warn, {observed});
  }

  // "use" matters only when encryption keys are in the set, since it then tells the two kinds
  // apart. In the failing branch at least one key lacks it: with none lacking, the first branch
  // would have been taken. An empty set ends in the last branch.
  if (withoutUse == 0 && !keys.empty()) {
    report.add(kKeysUse, Verdict::pass, {count, ", each with \"use\""});
  } else if (encryption) {
    report.add(kKeysUse, Verdict::fail,
               {"the set holds encryption keys, and ", std::to_string(withoutUse), " of ", count,
                " have no \"use\""});
  } else {
    report.add(kKeysUse, Verdict::na, {"signing keys only: \"use\" is not required"});
  }

  if (rsa == 0) {
    report.add(kKeysSize, Verdict::na, {"no RSA keys"});
  } else if (small.empty()) {
    report.add(kKeysSize, Verdict::pass,
               {std::to_string(rsa), rsa == 1 ? " RSA key" : " RSA keys", " of 2048 bits or more"});
  } else {
    report.add(kKeysSize, Verdict::fail, {"RSA keys under 2048 bits: ", joined(small)});
  }
  return report;
}

// Computes the at_hash that an ID token signed with `algorithm` should carry for this access
// token. No value comes back both when the algorithm has no known digest and when OpenSSL fails to
// compute it.
std::optional<std::string> accessTokenHash(std::string_view algorithm,
                                           std::string_view accessToken) {
  const EVP_MD* md = hashFor(algorithm);
  if (md == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(accessToken.data(), accessToken.size(), digest, &length, md, nullptr) != 1)
    return std::nullopt;
  // The left half of the digest: 16 of SHA-256's 32 bytes, or 32 of SHA-512's 64.
  return jose::encodeBase64URL(std::string_view(reinterpret_cast<const char*>(digest), length / 2));
}

// Judges one login or refresh from the facts collected about it. Checks that do not apply are
// added as n/a and not left out, so every report has the same 17 entries: five before the ID
// token, six for it, two for UserInfo, one for the refresh and three after that.
Report judgeLogin(const LoginFacts& f) {
  Report report;
  report.reserve(kLoginChecks);

  if (f.authMethod.empty()) {
    report.add<kAuthMethodUnknown>();
  } else if (f.authMethodsListed == nullptr || !*f.authMethodsListed) {
    if (f.authMethod == "client_secret_basic") {
      report.add<kBasicByDefault>();
    } else {
      report.add(kAuthMethodListed, Verdict::warn,
                 {"morvane used ", f.authMethod,
                  "; discovery lists no token_endpoint_auth_methods_supported, which means "
                  "client_secret_basic"});
    }
  } else {
    const auto& listed = **f.authMethodsListed;
    const bool found = std::ranges::find(listed, f.authMethod) != listed.end();
    if (found) {
      report.add(
          kAuthMethodListed, Verdict::pass,
          {"morvane used ", f.authMethod, "; token_endpoint_auth_methods_supported lists it"});
    } else {
      const std::vector<std::string_view> views(listed.begin(), listed.end());
      report.add(kAuthMethodListed, Verdict::warn,
                 {"morvane used ", f.authMethod, "; token_endpoint_auth_methods_supported lists ",
                  listOf(views)});
    }
  }

  // Asked first because a refresh has no authorization response that could carry "iss"; the four
  // combinations of given and advertised apply to a login only.
  if (f.refresh) {
    report.add<kISSOfRefresh>();
  } else if (f.issGiven) {
    f.issAdvertised ? report.add<kISSGiven>() : report.add<kISSUnadvertised>();
  } else {
    f.issAdvertised ? report.add<kISSMissing>() : report.add<kISSNeither>();
  }

  // Cache-Control is a list of directives; no-store is one of them.
  bool noStore = false;
  // Takes one directive at a time and stops at the first match. For "private, No-Store" the first
  // round reads "private"; the second trims the space and matches without regard to case.
  for (std::string_view rest = f.cacheControl; !rest.empty() && !noStore;) {
    const std::size_t comma = rest.find(',');
    const std::string_view directive = support::trimSpaceTab(rest.substr(0, comma));
    noStore = support::equalsIgnoreCase(directive, "no-store");
    // The test for npos is what ends the loop: npos + 1 wraps to 0, so the last directive would
    // otherwise be read again without end.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (f.cacheControl.empty()) {
    report.add<kNoCacheControl>();
  } else {
    report.add(kTokenNoStore, noStore ? Verdict::pass : Verdict::fail,
               {"the token answer's Cache-Control is ", quoteExcerpt(f.cacheControl, 256)});
  }

  // Token types are compared without regard to case. `dpop` is used again further down, to judge
  // whether a proof led to a bound token.
  const bool bearer = support::equalsIgnoreCase(f.tokenType, "Bearer");
  const bool dpop = support::equalsIgnoreCase(f.tokenType, "DPoP");
  if (f.tokenType.empty()) {
    report.add<kNoTokenType>();
  } else {
    report.add(kTokenType, bearer || dpop ? Verdict::pass : Verdict::fail,
               {"token_type ", quoteExcerpt(f.tokenType, 256)});
  }

  if (f.expiresIn) {
    report.add(kTokenExpiresIn, Verdict::pass, {"expires_in ", std::to_string(*f.expiresIn)});
  } else {
    report.add<kNoExpiresIn>();
  }

  judgeIDToken(report, f);

  if (!f.userInfo) {
    report.add<kUserInfoSubNotAsked>();
    report.add<kUserInfoTypeNotAsked>();
  } else {
    const LoginFacts::UserInfo& u = *f.userInfo;
    // Three states: no value when there was nothing to compare, otherwise whether the two subs
    // agree. Only a comparison that was made and came out different fails.
    if (!u.subjectMatches) {
      report.add<kNoUserInfoSub>();
    } else if (*u.subjectMatches) {
      report.add<kUserInfoSubMatches>();
    } else {
      report.add(kUserInfoSub, Verdict::fail,
                 {"UserInfo's sub ", quoteExcerpt(u.subject, 256), " is not the ID token's"});
    }
    // No Content-Type together with no comparison of subs is taken as no answer at all. When a sub
    // was compared there was an answer, so a missing Content-Type is judged there and fails.
    if (u.contentType.empty() && !u.subjectMatches) {
      report.add<kNoUserInfoAnswer>();
    } else {
      const std::string type = mediaType(u.contentType);
      report.add(
          kUserInfoMediaType,
          type == "application/json" || type == "application/jwt" ? Verdict::pass : Verdict::fail,
          {"Content-Type ", quoteExcerpt(u.contentType, 256)});
    }
  }

  judgeRefresh(report, f);

  // `versions` lists each connection that used TLS, and `old` those below TLS 1.2. Entries with an
  // empty version are skipped; if that leaves nothing, the check is n/a. One old connection among
  // several modern ones is enough to fail.
  std::vector<std::string_view> old;
  std::string versions;
  for (const auto& [what, version] : f.tls) {
    if (version.empty()) continue;
    const bool modern = version == "TLSv1.2" || version == "TLSv1.3";
    versions += concat(versions.empty() ? "" : ", ", version, " (", what, ")");
    if (!modern) old.push_back(what);
  }
  if (versions.empty()) {
    report.add<kPlainHTTP>();
  } else {
    report.add(kTLSVersion, old.empty() ? Verdict::pass : Verdict::fail, {versions});
  }

  // Only 201 passes: a push answered with 200 is reported as a failure.
  if (!f.pushStatus) {
    report.add<kNotPushed>();
  } else {
    report.add(kPARCreated, *f.pushStatus == 201 ? Verdict::pass : Verdict::fail,
               {"the push was answered ", std::to_string(*f.pushStatus)});
  }

  // A proof answered with any other token type, or with none, gives a warning and not a failure.
  if (!f.dpopProof) {
    report.add<kNoProof>();
  } else if (dpop) {
    report.add<kBound>();
  } else {
    report.add(
        kDPoPBound, Verdict::warn,
        {"token_type ", quoteExcerpt(f.tokenType, 256), " after a proof: the token is not bound"});
  }
  return report;
}

}  // namespace morvane::checks
