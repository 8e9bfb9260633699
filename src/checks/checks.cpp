#include "checks/checks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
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

// The sources, as the block and the JSON name them.
constexpr std::string_view kDiscovery = "OpenID Connect Discovery 1.0, 3";

// How many names a line lists before it counts the rest.
constexpr std::size_t kListed = 3;

// The bytes a JSON string must escape: the quote, the backslash and the
// control characters.
constexpr std::array<bool, 256> kJSONSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = table[0x7F] = true;
  return table;
}();

// Appends `text` escaped for a JSON string, copying the runs between the
// bytes that need an escape whole.
void appendJSONEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!kJSONSpecial[byte]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (byte == '"' || byte == '\\') {
      const char escaped[] = {'\\', text[i]};
      out.append(escaped, 2);
    } else {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(escaped, 6);
    }
  }
  out.append(text.data() + run, text.size() - run);
}

void appendBase64(std::string& out, std::string_view bytes) {
  support::appendBase64(out, bytes, support::kBase64Std);
}

constexpr std::string_view kDataURLPrefix = "data:application/json;base64,";

// Base64 of what is fed to it in pieces, as of their concatenation.
class Base64Stream {
 public:
  explicit Base64Stream(std::string& out) : out_(out) {}
  void feed(std::string_view bytes) {
    while (held_ > 0 && held_ < 3 && !bytes.empty()) {
      hold_[held_++] = bytes.front();
      bytes.remove_prefix(1);
    }
    if (held_ == 3) {
      appendBase64(out_, std::string_view(hold_, 3));
      held_ = 0;
    }
    const std::size_t whole = bytes.size() / 3 * 3;
    appendBase64(out_, bytes.substr(0, whole));
    for (const char c : bytes.substr(whole)) hold_[held_++] = c;
  }
  void finish() {
    appendBase64(out_, std::string_view(hold_, held_));
    held_ = 0;
  }

 private:
  std::string& out_;
  char hold_[3] = {};
  std::size_t held_ = 0;
};

// "a", "a, b and c", or "a, b, c and 4 more", each quoted and bounded.
std::string listOf(std::span<const std::string_view> names) {
  std::string out;
  const std::size_t shown = std::min(names.size(), kListed);
  for (std::size_t i = 0; i < shown; ++i) {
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
  std::string type(support::trimSpaceTab(contentType.substr(0, contentType.find(';'))));
  std::ranges::transform(type, type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

void judgeMediaType(Report& report, std::string_view contentType) {
  const std::string type = mediaType(contentType);
  report.add("discovery-media-type", type == "application/json" ? Verdict::pass : Verdict::fail,
             {contentType.empty() ? std::string("200 without Content-Type")
                                  : concat("200 with Content-Type ", quoteExcerpt(contentType))},
             "OpenID Connect Discovery 1.0, 4.2");
}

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
    report.add("discovery-required", Verdict::pass,
               {"every required member is listed with its type"}, kDiscovery);
  } else {
    report.add("discovery-required", Verdict::fail, {"absent or of another type: ", listOf(wrong)},
               kDiscovery);
  }
}

void judgeRS256(Report& report, const nlohmann::json& doc) {
  const auto algs = stringList(doc, "id_token_signing_alg_values_supported");
  if (algs && contains(*algs, "RS256")) {
    report.add("discovery-rs256", Verdict::pass,
               {"\"RS256\" is among id_token_signing_alg_values_supported"}, kDiscovery);
  } else {
    report.add(
        "discovery-rs256", Verdict::fail,
        {algs ? concat("id_token_signing_alg_values_supported lists ", listOf(*algs),
                       ", without \"RS256\"")
              : std::string("no id_token_signing_alg_values_supported to find \"RS256\" in")},
        kDiscovery);
  }
}

void judgeRecommended(Report& report, const nlohmann::json& doc) {
  std::vector<std::string_view> missing;
  if (const auto it = doc.find("userinfo_endpoint"); it == doc.end() || !it->is_string())
    missing.push_back("userinfo_endpoint");
  const auto scopes = stringList(doc, "scopes_supported");
  if (!scopes || !contains(*scopes, "openid")) missing.push_back("scopes_supported with openid");
  if (!stringList(doc, "claims_supported")) missing.push_back("claims_supported");
  report.add("discovery-recommended", missing.empty() ? Verdict::pass : Verdict::warn,
             {missing.empty() ? std::string("userinfo_endpoint, scopes_supported and "
                                            "claims_supported are listed")
                              : concat("not listed: ", listOf(missing))},
             kDiscovery);
}

void judgeHTTPS(Report& report, const nlohmann::json& doc) {
  std::vector<std::string_view> plain, loopback;
  std::size_t urls = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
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
  constexpr std::string_view source =
      "OpenID Connect Discovery 1.0, 3; RFC 8414, 2; OpenID Connect Core 1.0, 3.1.2.1";
  if (!plain.empty()) {
    report.add("https", Verdict::fail, {"not https: ", listOf(plain)}, source);
  } else if (!loopback.empty()) {
    report.add("https", Verdict::warn, {"http on a loopback host: ", listOf(loopback)}, source);
  } else {
    report.add("https", Verdict::pass,
               {"https for the issuer and every endpoint (", std::to_string(urls), " URLs)"},
               source);
  }
}

void judgePKCE(Report& report, const nlohmann::json& doc) {
  const auto methods = stringList(doc, "code_challenge_methods_supported");
  constexpr std::string_view source = "RFC 8414, 2; RFC 9700, 2.1.1";
  if (methods && contains(*methods, "S256")) {
    report.add("pkce-s256-listed", Verdict::pass,
               {"\"S256\" is among code_challenge_methods_supported"}, source);
  } else {
    report.add("pkce-s256-listed", Verdict::warn,
               {methods ? concat("code_challenge_methods_supported lists ", listOf(*methods),
                                 ", without \"S256\"")
                        : std::string("no code_challenge_methods_supported")},
               source);
  }
}

// The digest an at_hash takes for a JWS algorithm (EdDSA: Ed25519's SHA-512).
const EVP_MD* hashFor(std::string_view algorithm) {
  if (algorithm == "EdDSA") return EVP_sha512();
  const auto alg = jose::algorithmFromName(algorithm);
  return alg ? jose::digestOf(*alg) : nullptr;
}

std::string secondsText(std::int64_t seconds) {
  return concat(std::to_string(seconds), seconds == 1 || seconds == -1 ? " second" : " seconds");
}

void judgeIDToken(Report& report, const LoginFacts& f) {
  if (!f.idToken) {
    constexpr std::string_view none = "the answer carried no ID token";
    report.add("id-token-alg-listed", Verdict::na, {none},
               "OpenID Connect Discovery 1.0, 3; OpenID Connect Core 1.0, 3.1.3.7");
    report.add("id-token-kid", Verdict::na, {none}, "OpenID Connect Core 1.0, 10.1");
    report.add("id-token-at-hash", Verdict::na, {none},
               "OpenID Connect Core 1.0, 3.1.3.8 and 3.2.2.9");
    report.add("id-token-times", Verdict::na, {none}, "OpenID Connect Core 1.0, 2 and 3.1.3.7");
    report.add("id-token-sub-length", Verdict::na, {none}, "OpenID Connect Core 1.0, 2");
    report.add("id-token-azp", Verdict::na, {none}, "OpenID Connect Core 1.0, 2 and 3.1.3.7");
    return;
  }
  const LoginFacts::IDToken& t = *f.idToken;
  const IDTokenClaims& c = t.claims;

  const bool listed = std::ranges::find(f.listedAlgs, t.algorithm) != f.listedAlgs.end() ||
                      (f.listedAlgs.empty() && t.algorithm == "RS256");
  report.add("id-token-alg-listed", listed ? Verdict::pass : Verdict::fail,
             {"signed with ", quoteExcerpt(t.algorithm),
              listed ? ", which discovery lists" : ", which discovery does not list"},
             "OpenID Connect Discovery 1.0, 3; OpenID Connect Core 1.0, 3.1.3.7");

  const std::string keys = concat(std::to_string(f.keysInSet), f.keysInSet == 1 ? " key" : " keys");
  if (!t.keyID.empty()) {
    report.add("id-token-kid", Verdict::pass,
               {"the header names kid ", quoteExcerpt(t.keyID, 256), "; the key set holds ", keys},
               "OpenID Connect Core 1.0, 10.1");
  } else {
    report.add("id-token-kid", f.keysInSet > 1 ? Verdict::fail : Verdict::na,
               {"the header names no kid; the key set holds ", keys},
               "OpenID Connect Core 1.0, 10.1");
  }

  constexpr std::string_view atHashSource = "OpenID Connect Core 1.0, 3.1.3.8 and 3.2.2.9";
  if (t.accessTokenHash.empty()) {
    report.add("id-token-at-hash", Verdict::na, {"no at_hash"}, atHashSource);
  } else if (auto expected = accessTokenHash(t.algorithm, f.accessToken); !expected) {
    report.add("id-token-at-hash", Verdict::na,
               {"no at_hash is defined for ", quoteExcerpt(t.algorithm)}, atHashSource);
  } else if (*expected == t.accessTokenHash) {
    report.add("id-token-at-hash", Verdict::pass, {"at_hash matches the access token"},
               atHashSource);
  } else {
    report.add("id-token-at-hash", Verdict::fail,
               {"at_hash ", quoteExcerpt(t.accessTokenHash, 256),
                " does not match the access token's ", support::quote(*expected)},
               atHashSource);
  }

  // Seconds since 1970: a count in milliseconds lies thousands of years ahead.
  constexpr std::int64_t kLeeway = 300, kCentury = 100LL * 366 * 24 * 3600;
  const std::int64_t skew = c.issuedAt - f.now;
  std::string times;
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
  constexpr std::string_view timesSource = "OpenID Connect Core 1.0, 2 and 3.1.3.7";
  if (times.empty()) {
    report.add("id-token-times", Verdict::pass,
               {"iat is within 5 minutes of morvane's clock; exp is ",
                secondsText(c.expiry - c.issuedAt), " after it"},
               timesSource);
  } else {
    report.add("id-token-times", Verdict::warn, {times}, timesSource);
  }

  const bool ascii =
      std::ranges::all_of(c.subject, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  report.add("id-token-sub-length",
             ascii && c.subject.size() <= 255 ? Verdict::pass : Verdict::fail,
             {"sub of ", std::to_string(c.subject.size()), " bytes",
              ascii ? ", ASCII" : ", not ASCII only"},
             "OpenID Connect Core 1.0, 2");

  constexpr std::string_view azpSource = "OpenID Connect Core 1.0, 2 and 3.1.3.7";
  if (c.audience.size() > 1 || !c.authorizedParty.empty()) {
    const bool right = c.authorizedParty == f.clientID;
    report.add(
        "id-token-azp", right ? Verdict::pass : Verdict::warn,
        {c.authorizedParty.empty() ? concat("aud holds ", std::to_string(c.audience.size()),
                                            " values, and there is no azp")
                                   : concat("azp ", quoteExcerpt(c.authorizedParty, 256),
                                            right ? " is the client ID" : " is not the client ID")},
        azpSource);
  } else {
    report.add("id-token-azp", Verdict::na, {"aud holds the client ID alone, and there is no azp"},
               azpSource);
  }
}

void judgeRefresh(Report& report, const LoginFacts& f) {
  constexpr std::string_view source = "OpenID Connect Core 1.0, 12.2";
  if (!f.refresh) {
    report.add("refresh-id-token", Verdict::na, {"not a refresh"}, source);
    return;
  }
  if (!f.idToken) {
    report.add("refresh-id-token", Verdict::na, {"the refresh answer carried no ID token"}, source);
    return;
  }
  if (!f.earlierIDToken) {
    report.add("refresh-id-token", Verdict::na,
               {"the refresh form carried no earlier ID token that verifies"}, source);
    return;
  }
  const IDTokenClaims& was = *f.earlierIDToken;
  const IDTokenClaims& now = f.idToken->claims;
  std::vector<std::string_view> changed;
  if (was.issuer != now.issuer) changed.push_back("iss");
  if (was.subject != now.subject) changed.push_back("sub");
  if (!std::ranges::equal(was.audience, now.audience)) changed.push_back("aud");
  if (!was.authorizedParty.empty() && was.authorizedParty != now.authorizedParty)
    changed.push_back("azp");
  if (was.authTime && was.authTime != now.authTime) changed.push_back("auth_time");
  // iat counts whole seconds: a refresh within the second keeps it.
  const bool later = now.issuedAt >= was.issuedAt;
  if (changed.empty() && later) {
    report.add("refresh-id-token", Verdict::pass,
               {"iss, sub, aud (and azp, auth_time where given) are kept, and iat is not earlier"},
               source);
    return;
  }
  std::string observed;
  if (!changed.empty()) observed = concat("changed: ", listOf(changed));
  if (!later) {
    observed += concat(observed.empty() ? "" : "; ", "iat ", std::to_string(now.issuedAt),
                       " is earlier than the earlier token's ", std::to_string(was.issuedAt));
  }
  report.add("refresh-id-token", Verdict::fail, {observed}, source);
}

}  // namespace

std::string_view verdictName(Verdict verdict) noexcept {
  static constexpr std::string_view kNames[] = {"fail", "warn", "pass", "n/a"};
  return kNames[static_cast<std::size_t>(verdict)];
}

void Report::reserve(std::size_t lineBytes, std::size_t jsonBytes, std::size_t checks) {
  lines_.reserve(lineBytes);
  json_.reserve(jsonBytes);
  entries_.reserve(checks);
}

void Report::add(std::string_view id, Verdict verdict,
                 std::initializer_list<std::string_view> observed, std::string_view source) {
  const std::string_view name = verdictName(verdict);
  Entry entry{.verdict = verdict,
              .line = static_cast<std::uint32_t>(lines_.size()),
              .lineSize = 0,
              .json = static_cast<std::uint32_t>(json_.size()),
              .jsonSize = 0};
  lines_.append(name).append(" ").append(id).append(": ");
  for (const std::string_view piece : observed) lines_.append(piece);
  lines_.append(" [").append(source).append("]");
  json_.append(R"({"id":")")
      .append(id)
      .append(R"(","verdict":")")
      .append(name)
      .append(R"(","observed":")");
  for (const std::string_view piece : observed) appendJSONEscaped(json_, piece);
  json_.append(R"(","source":")").append(source).append("\"}");
  entry.lineSize = static_cast<std::uint32_t>(lines_.size() - entry.line);
  entry.jsonSize = static_cast<std::uint32_t>(json_.size() - entry.json);
  entries_.push_back(entry);
  ++counts_[static_cast<std::size_t>(verdict)];
}

Prepared prepare(const Report& report, bool opensArray) {
  Prepared out;
  std::string json = opensArray ? "[" : "";
  for (std::size_t v = 0; v < 4; ++v) {
    const auto verdict = static_cast<Verdict>(v);
    out.counts[v] = report.count(verdict);
    report.forEach(verdict, [&](std::string_view line, std::string_view object) {
      support::appendTemplateEscaped(out.lines[v], line);
      out.lines[v] += '\n';
      json.append(object).append(",");
    });
  }
  // Whole groups of three bytes: the next source's base64 follows on.
  json.append((3 - json.size() % 3) % 3, ' ');
  appendBase64(out.json64, json);
  return out;
}

void appendBlock(std::string& out, std::span<const Prepared* const> shared, const Report& login) {
  std::array<std::size_t, 4> counts{};
  for (std::size_t v = 0; v < 4; ++v) {
    counts[v] = login.count(static_cast<Verdict>(v));
    for (const Prepared* p : shared) counts[v] += p->counts[v];
  }
  out.append("checks: ").append(std::to_string(counts[2])).append(" pass, ");
  out.append(std::to_string(counts[1])).append(" warn, ").append(std::to_string(counts[0]));
  out.append(" fail, ").append(std::to_string(counts[3])).append(" n/a");
  for (std::size_t v = 0; v < 4; ++v) {
    for (const Prepared* p : shared) {
      // Each line of a prepared source ends in "\n": here it begins one.
      if (!p->lines[v].empty()) out.append("\n").append(p->lines[v], 0, p->lines[v].size() - 1);
    }
    login.forEach(static_cast<Verdict>(v), [&](std::string_view line, std::string_view) {
      out += '\n';
      support::appendTemplateEscaped(out, line);
    });
  }
}

void appendDataURL(std::string& out, std::span<const Prepared* const> shared, const Report& login) {
  out += kDataURLPrefix;
  for (const Prepared* p : shared) out += p->json64;
  // The login's objects close the array the shared sources opened.
  Base64Stream stream(out);
  if (shared.empty()) stream.feed("[");
  bool first = true;
  for (std::size_t v = 0; v < 4; ++v) {
    login.forEach(static_cast<Verdict>(v), [&](std::string_view, std::string_view object) {
      if (!first) stream.feed(",");
      first = false;
      stream.feed(object);
    });
  }
  stream.feed("]");
  stream.finish();
}

std::size_t pageBytes(std::span<const Prepared* const> shared, const Report& login) {
  std::size_t bytes = 128 + 2 * login.lineBytes() + (login.jsonBytes() + 64) / 3 * 4;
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
  const nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json::object();
  judgeRequired(profile.report, doc);
  judgeRS256(profile.report, doc);
  judgeRecommended(profile.report, doc);
  judgeHTTPS(profile.report, doc);
  judgePKCE(profile.report, doc);
  profile.ready = prepare(profile.report, /*opensArray=*/true);
  if (auto methods = stringList(doc, "token_endpoint_auth_methods_supported"))
    profile.authMethods = std::vector<std::string>(methods->begin(), methods->end());
  return profile;
}

Report judgeKeySet(std::span<const jose::JWK> keys) {
  Report report;
  const std::string count =
      concat(std::to_string(keys.size()), keys.size() == 1 ? " key" : " keys");
  report.add(
      "keys-structure", keys.empty() ? Verdict::na : Verdict::pass,
      {keys.empty() ? std::string("the key set holds no keys")
                    : concat(count, ", each with \"kty\" and the members its type requires")},
      "RFC 7517, 4 and 5; RFC 7518, 6");

  // A key is named by its kid, or by its place in the set.
  const auto nameOf = [&](std::size_t i) {
    return keys[i].kid.empty() ? concat("key ", std::to_string(i + 1))
                               : concat("key ", quoteExcerpt(keys[i].kid, 256));
  };
  std::vector<std::string> secret, small, sameKid;
  std::size_t withoutKid = 0, withoutUse = 0, rsa = 0;
  bool encryption = false;
  std::unordered_set<std::string_view> kids;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const jose::JWK& key = keys[i];
    if (key.isPrivate || key.type == jose::JWK::Type::oct) {
      if (secret.size() < kListed) secret.push_back(nameOf(i));
    }
    if (key.kid.empty()) {
      ++withoutKid;
    } else if (!kids.insert(key.kid).second && sameKid.size() < kListed) {
      sameKid.push_back(nameOf(i));
    }
    if (key.use.empty()) ++withoutUse;
    if (key.use == "enc" || key.alg.starts_with("RSA-OAEP") || key.alg.starts_with("ECDH-ES") ||
        key.alg == "RSA1_5")
      encryption = true;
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

  constexpr std::string_view publicSource = "RFC 7517, 9.2; RFC 7518, 6.3 and 6.4";
  report.add("keys-public-only", secret.empty() ? Verdict::pass : Verdict::fail,
             {secret.empty() ? concat(count, ", public members only")
                             : concat("private or symmetric key material: ", joined(secret))},
             publicSource);

  constexpr std::string_view kidSource = "RFC 7517, 4.5";
  if (keys.size() <= 1) {
    report.add("keys-kid-unique", Verdict::na, {"the key set holds ", count}, kidSource);
  } else if (withoutKid == 0 && sameKid.empty()) {
    report.add("keys-kid-unique", Verdict::pass, {count, ", each with a kid of its own"},
               kidSource);
  } else {
    std::string observed;
    if (withoutKid > 0)
      observed = concat(std::to_string(withoutKid), " of ", count, " without kid");
    if (!sameKid.empty())
      observed += concat(observed.empty() ? "" : "; ", "a kid used again: ", joined(sameKid));
    report.add("keys-kid-unique", Verdict::warn, {observed}, kidSource);
  }

  constexpr std::string_view useSource = "OpenID Connect Discovery 1.0, 3 (jwks_uri)";
  if (withoutUse == 0 && !keys.empty()) {
    report.add("keys-use", Verdict::pass, {count, ", each with \"use\""}, useSource);
  } else if (encryption) {
    report.add("keys-use", Verdict::fail,
               {"the set holds encryption keys, and ", std::to_string(withoutUse), " of ", count,
                " have no \"use\""},
               useSource);
  } else {
    report.add("keys-use", Verdict::na, {"signing keys only: \"use\" is not required"}, useSource);
  }

  constexpr std::string_view sizeSource = "RFC 7518, 3.3";
  if (rsa == 0) {
    report.add("keys-size", Verdict::na, {"no RSA keys"}, sizeSource);
  } else if (small.empty()) {
    report.add("keys-size", Verdict::pass,
               {std::to_string(rsa), rsa == 1 ? " RSA key" : " RSA keys", " of 2048 bits or more"},
               sizeSource);
  } else {
    report.add("keys-size", Verdict::fail, {"RSA keys under 2048 bits: ", joined(small)},
               sizeSource);
  }
  return report;
}

std::optional<std::string> accessTokenHash(std::string_view algorithm,
                                           std::string_view accessToken) {
  const EVP_MD* md = hashFor(algorithm);
  if (md == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(accessToken.data(), accessToken.size(), digest, &length, md, nullptr) != 1)
    return std::nullopt;
  return jose::encodeBase64URL(std::string_view(reinterpret_cast<const char*>(digest), length / 2));
}

Report judgeLogin(const LoginFacts& f) {
  Report report;
  // What a login's checks write, once: they stay in one buffer each.
  report.reserve(4096, 6144, 20);

  constexpr std::string_view authSource = "OpenID Connect Discovery 1.0, 3";
  if (f.authMethod.empty()) {
    report.add("auth-method-listed", Verdict::na, {"how the client authenticated is not known"},
               authSource);
  } else if (f.authMethodsListed == nullptr || !*f.authMethodsListed) {
    const bool basic = f.authMethod == "client_secret_basic";
    report.add("auth-method-listed", basic ? Verdict::pass : Verdict::warn,
               {"morvane used ", f.authMethod,
                "; discovery lists no token_endpoint_auth_methods_supported, which means "
                "client_secret_basic"},
               authSource);
  } else {
    const auto& listed = **f.authMethodsListed;
    const bool found = std::ranges::find(listed, f.authMethod) != listed.end();
    if (found) {
      report.add(
          "auth-method-listed", Verdict::pass,
          {"morvane used ", f.authMethod, "; token_endpoint_auth_methods_supported lists it"},
          authSource);
    } else {
      const std::vector<std::string_view> views(listed.begin(), listed.end());
      report.add("auth-method-listed", Verdict::warn,
                 {"morvane used ", f.authMethod, "; token_endpoint_auth_methods_supported lists ",
                  listOf(views)},
                 authSource);
    }
  }

  constexpr std::string_view issSource = "RFC 9207, 2 and 3";
  if (f.refresh) {
    report.add("iss-parameter", Verdict::na, {"a refresh has no authorization response"},
               issSource);
  } else if (f.issGiven == f.issAdvertised) {
    report.add(
        "iss-parameter", f.issGiven ? Verdict::pass : Verdict::na,
        {f.issGiven ? "the response carried \"iss\", as discovery advertises"
                    : "the response carried no \"iss\", and discovery does not advertise it"},
        issSource);
  } else {
    report.add("iss-parameter", Verdict::warn,
               {f.issGiven ? "the response carried \"iss\", which discovery does not advertise"
                           : "discovery advertises \"iss\", and the response carried none"},
               issSource);
  }

  // Cache-Control is a list of directives; no-store is one of them.
  bool noStore = false;
  for (std::string_view rest = f.cacheControl; !rest.empty() && !noStore;) {
    const std::size_t comma = rest.find(',');
    const std::string_view directive = support::trimSpaceTab(rest.substr(0, comma));
    noStore = support::equalsIgnoreCase(directive, "no-store");
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  report.add("token-no-store", noStore ? Verdict::pass : Verdict::fail,
             {f.cacheControl.empty() ? std::string("the token answer has no Cache-Control")
                                     : concat("the token answer's Cache-Control is ",
                                              quoteExcerpt(f.cacheControl, 256))},
             "RFC 6749, 5.1");

  const bool bearer = support::equalsIgnoreCase(f.tokenType, "Bearer");
  const bool dpop = support::equalsIgnoreCase(f.tokenType, "DPoP");
  report.add("token-type", bearer || dpop ? Verdict::pass : Verdict::fail,
             {f.tokenType.empty() ? std::string("no token_type")
                                  : concat("token_type ", quoteExcerpt(f.tokenType, 256))},
             "RFC 6749, 5.1; RFC 9449, 5");

  report.add("token-expires-in", f.expiresIn ? Verdict::pass : Verdict::warn,
             {f.expiresIn ? concat("expires_in ", std::to_string(*f.expiresIn))
                          : std::string("no expires_in")},
             "RFC 6749, 5.1");

  judgeIDToken(report, f);

  constexpr std::string_view userInfoSource = "OpenID Connect Core 1.0, 5.3.2";
  if (!f.userInfo) {
    report.add("userinfo-sub", Verdict::na, {"UserInfo was not asked"}, userInfoSource);
    report.add("userinfo-media-type", Verdict::na, {"UserInfo was not asked"}, userInfoSource);
  } else {
    const LoginFacts::UserInfo& u = *f.userInfo;
    if (!u.subjectMatches) {
      report.add("userinfo-sub", Verdict::na, {"no UserInfo sub to compare"}, userInfoSource);
    } else {
      report.add("userinfo-sub", *u.subjectMatches ? Verdict::pass : Verdict::fail,
                 {*u.subjectMatches ? std::string("UserInfo's sub is the ID token's")
                                    : concat("UserInfo's sub ", quoteExcerpt(u.subject, 256),
                                             " is not the ID token's")},
                 userInfoSource);
    }
    if (u.contentType.empty() && !u.subjectMatches) {
      report.add("userinfo-media-type", Verdict::na, {"no UserInfo answer"}, userInfoSource);
    } else {
      const std::string type = mediaType(u.contentType);
      report.add(
          "userinfo-media-type",
          type == "application/json" || type == "application/jwt" ? Verdict::pass : Verdict::fail,
          {"Content-Type ", quoteExcerpt(u.contentType, 256)}, userInfoSource);
    }
  }

  judgeRefresh(report, f);

  constexpr std::string_view tlsSource = "RFC 8996; RFC 9325, 3.1.1";
  std::vector<std::string_view> old;
  std::string versions;
  for (const auto& [what, version] : f.tls) {
    if (version.empty()) continue;
    const bool modern = version == "TLSv1.2" || version == "TLSv1.3";
    versions += concat(versions.empty() ? "" : ", ", version, " (", what, ")");
    if (!modern) old.push_back(what);
  }
  if (versions.empty()) {
    report.add("tls-version", Verdict::na, {"plain HTTP"}, tlsSource);
  } else {
    report.add("tls-version", old.empty() ? Verdict::pass : Verdict::fail, {versions}, tlsSource);
  }

  constexpr std::string_view parSource = "RFC 9126, 2.2";
  if (!f.pushStatus) {
    report.add("par-created", Verdict::na, {"the login was not pushed"}, parSource);
  } else {
    report.add("par-created", *f.pushStatus == 201 ? Verdict::pass : Verdict::fail,
               {"the push was answered ", std::to_string(*f.pushStatus)}, parSource);
  }

  constexpr std::string_view dpopSource = "RFC 9449, 5";
  if (!f.dpopProof) {
    report.add("dpop-bound", Verdict::na, {"no DPoP proof was sent"}, dpopSource);
  } else {
    report.add("dpop-bound", dpop ? Verdict::pass : Verdict::warn,
               {dpop ? std::string("token_type DPoP after a proof")
                     : concat("token_type ", quoteExcerpt(f.tokenType, 256),
                              " after a proof: the token is not bound")},
               dpopSource);
  }
  return report;
}

}  // namespace morvane::checks
