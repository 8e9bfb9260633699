#pragma once

// What the issuer got right and wrong in what morvane read of it: each check
// has an id, a verdict, one line of what was observed and the section of the
// standard it holds the issuer to. The judges read facts that the exchanges
// already read; nothing here talks to the issuer.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jose/jwk.hpp"
#include "support/text.hpp"

namespace morvane::checks {

// In the order the block lists them.
enum class Verdict : std::uint8_t { fail, warn, pass, na };

// "fail", "warn", "pass", "n/a".
std::string_view verdictName(Verdict verdict) noexcept;

// A check: its id and the standard and section it holds the issuer to. Both
// are written into pages and JSON as they stand, so they hold no byte that
// HTML or JSON would escape (a constant that did would not compile).
struct Check {
  consteval Check(std::string_view checkID, std::string_view checkSource)
      : id(checkID), source(checkSource) {
    for (const std::string_view text : {checkID, checkSource}) {
      for (const char c : text) {
        if (support::isControl(c) || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' ||
            c == '+' || c == '\\')
          throw "a check's id or source holds a byte that would need escaping";
      }
    }
  }
  std::string_view id;
  std::string_view source;
};

// A verdict whose observation is always the same text.
struct Fixed {
  const Check& check;
  Verdict verdict;
  std::string_view observed;
};

// A check made ready for pages: its block line escaped for HTML, after an
// end of line, and its JSON object (with "id", "verdict", "observed" and
// "source") after ",", padded with spaces to whole groups of three bytes, in
// base64, so that it stands anywhere between two groups of a longer base64
// text. `observed` is a constant's text, or `text`: one that owns its text
// stays where it was made.
struct Rendered {
  std::string_view observed;
  std::string line;
  std::string json64;
  std::string text;
};

// One check of a report as the page and start-up read it; `rendered` is null
// when it is written as the page is.
struct Entry {
  const Check& check;
  Verdict verdict;
  std::string_view observed;
  const Rendered* rendered;  // null: written as the page is
};

// The checks of one source of facts (discovery, the key set, one login).
// The observations that are always the same are rendered once per process.
// The others are rendered once per thread while they recur (the same issuer
// tends to give the same "token_type" or "kid" login after login): a short
// observation is looked up among the last ones rendered on this thread, a
// bounded set; a longer one is kept as text and written when a page is.
class Report {
 public:
  void reserve(std::size_t checks);
  // `observed` is the concatenation of its pieces.
  void add(const Check& check, Verdict verdict, std::initializer_list<std::string_view> observed);
  template <const Fixed& F>
  void add() {
    static const Rendered rendered = render(F);
    add(F, rendered);
  }
  std::size_t count(Verdict verdict) const noexcept {
    return counts_[static_cast<std::size_t>(verdict)];
  }
  // About how many bytes the block and the JSON link take of these checks.
  std::size_t pageBytes() const noexcept { return pageBytes_; }
  // Calls `f` with each check of `verdict` (an Entry), in the order they
  // were added.
  template <class F>
  void forEach(Verdict verdict, F&& f) const {
    for (const Slot& s : slots_) {
      if (s.verdict != verdict) continue;
      f(Entry{.check = *s.check,
              .verdict = s.verdict,
              .observed = s.rendered != nullptr ? s.rendered->observed
                                                : std::string_view(text_).substr(s.offset, s.size),
              .rendered = s.rendered});
    }
  }

 private:
  static Rendered render(const Fixed& fixed);
  void add(const Fixed& fixed, const Rendered& rendered);

  struct Slot {
    const Check* check;
    const Rendered* rendered;  // null: the observation is in text_
    std::uint32_t offset, size;
    Verdict verdict;
    std::shared_ptr<const Rendered> kept;  // what holds `rendered` when it is not a constant's
  };
  std::string text_;
  std::vector<Slot> slots_;
  std::array<std::size_t, 4> counts_{};
  std::size_t pageBytes_ = 0;
};

// A report of facts that many logins share (discovery's, the key set's),
// made ready for their pages once: its lines escaped for HTML, each after an
// end of line, by verdict, and its JSON objects as base64 in whole groups
// (after "[" for the report that opens the array, each after "," otherwise).
struct Prepared {
  std::array<std::string, 4> lines;
  std::array<std::size_t, 4> counts{};
  std::string json64;
};
Prepared prepare(const Report& report, bool opensArray);

// What the token page shows of the checks, written into `out`:
// appendBlock writes the block's text, escaped for HTML ("checks: N pass, N
// warn, N fail, N n/a", then every line, failures first, then warnings,
// passes and n/a, each verdict in the order of the shared sources and the
// login last); appendDataURL a data: URL of the same checks as a JSON array of
// objects with "id", "verdict", "observed" and "source", in base64.
void appendBlock(std::string& out, std::span<const Prepared* const> shared, const Report& login);
void appendDataURL(std::string& out, std::span<const Prepared* const> shared, const Report& login);
// About how many bytes the two take.
std::size_t pageBytes(std::span<const Prepared* const> shared, const Report& login);

// What start-up keeps of discovery for the checks of each login.
struct IssuerProfile {
  // discovery-media-type, discovery-required, discovery-rs256,
  // discovery-recommended, https, pkce-s256-listed; and made ready for pages.
  Report report;
  Prepared ready;
  // "token_endpoint_auth_methods_supported", when listed as strings.
  std::optional<std::vector<std::string>> authMethods;
};

// Judges the discovery answer: its Content-Type and its document (a JSON
// object, as start-up read it).
IssuerProfile judgeDiscovery(std::string_view contentType, std::string_view document);

// keys-structure, keys-public-only, keys-kid-unique, keys-use, keys-size, for
// a key set as read (every key whole, or the set would have been refused).
Report judgeKeySet(std::span<const jose::JWK> keys);

// The claims of an ID token that a refresh must keep.
struct IDTokenClaims {
  std::string_view issuer;
  std::string_view subject;
  std::span<const std::string> audience;
  std::string_view authorizedParty;  // "azp"; empty when absent
  std::optional<std::int64_t> authTime;
  std::int64_t issuedAt = 0;
  std::int64_t expiry = 0;
};

// What one login (a code grant or a refresh) saw.
struct LoginFacts {
  std::string_view clientID;
  std::int64_t now = 0;  // seconds since 1970
  bool refresh = false;

  // The authorization response of a code grant: whether it carried "iss",
  // and whether discovery advertised it.
  bool issGiven = false;
  bool issAdvertised = false;
  // The status of the answer to this login's push; none when not pushed.
  std::optional<int> pushStatus;

  // How the client authenticated at the token endpoint
  // ("client_secret_basic", "client_secret_post", "private_key_jwt"), and
  // what discovery lists.
  std::string_view authMethod;
  const std::optional<std::vector<std::string>>* authMethodsListed = nullptr;

  // The token answer.
  std::string_view cacheControl;
  std::string_view tokenType;
  std::optional<std::int64_t> expiresIn;
  std::string_view accessToken;
  bool dpopProof = false;  // the grant carried a DPoP proof

  // The ID token of the answer, verified; none when it had none.
  struct IDToken {
    std::string_view algorithm;
    std::string_view keyID;
    std::string_view accessTokenHash;
    IDTokenClaims claims;
  };
  std::optional<IDToken> idToken;
  std::span<const std::string> listedAlgs;  // id_token_signing_alg_values_supported
  std::size_t keysInSet = 0;

  // The ID token the page of a refresh showed, verified again; none.
  std::optional<IDTokenClaims> earlierIDToken;

  // UserInfo's answer, when it was asked: its Content-Type and whether its
  // "sub" was the ID token's (none: nothing to compare).
  struct UserInfo {
    std::string_view contentType;
    std::optional<bool> subjectMatches;
    std::string_view subject;  // UserInfo's, when it differed
  };
  std::optional<UserInfo> userInfo;

  // The exchanges of the login and the TLS version each spoke ("" over
  // plain HTTP).
  std::span<const std::pair<std::string_view, std::string_view>> tls;
};

// Every check of one login, but those of discovery and the key set.
Report judgeLogin(const LoginFacts& facts);

// The at_hash of `accessToken` for an ID token signed with `algorithm`: the
// left half of its digest, base64url; none for an algorithm without one.
std::optional<std::string> accessTokenHash(std::string_view algorithm,
                                           std::string_view accessToken);

}  // namespace morvane::checks
