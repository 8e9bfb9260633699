/*
 * Reads signed JOSE messages in compact or JSON form and checks their signatures against a key.
 * parse strips white space, then chooses the form by the first character; both forms build
 * signatures through readSignature, which decodes, checks and merges the headers. Reading does not
 * verify anything: the caller picks a key and calls verifiedBy. Both overloads of that assemble
 * the signed bytes and meet in verifiesInput, which applies the "crit" and algorithm rules before
 * asking the key.
 */
#include "jose/jws.hpp"

#include <openssl/x509.h>

#include <set>

#include "jose/base64url.hpp"
#include "jose/compact.hpp"
#include "jose/strict_json.hpp"
#include "support/json.hpp"
#include "support/openssl.hpp"
#include "support/quote.hpp"

namespace morvane::jose {
namespace {

using nlohmann::json;
using support::concat;
using support::fail;
using support::Result;

// Unicode white space, as a JOSE reader strips it before parsing.
std::string withoutWhiteSpace(std::string_view text) {
  // Works through the text from the front, moving what it keeps to the output. For example, "ab",
  // a line feed and ".cd" come out as "ab.cd".
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Printable ASCII is kept as it is, without decoding.
    if (const auto c = static_cast<unsigned char>(text.front()); c > 0x20 && c < 0x80) {
      // Copies a whole run of printable ASCII at once; since base64url and its dots are ASCII,
      // this loop handles nearly the whole of a normal message.
      std::size_t run = 1;
      while (run < text.size() && static_cast<unsigned char>(text[run]) > 0x20 &&
             static_cast<unsigned char>(text[run]) < 0x80) {
        ++run;
      }
      out.append(text.substr(0, run));
      text.remove_prefix(run);
      continue;
    }
    const support::DecodedRune d = support::decodeRune(text);
    const char32_t r = d.rune;
    // Bytes that do not decode as a character are never white space. They are copied unchanged, so
    // that the later parsers see them and can refuse them.
    const bool space =
        d.valid && ((r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 ||
                    r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                    r == 0x202F || r == 0x205F || r == 0x3000);
    if (!space) out.append(text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
  return out;
}

// The JSON object `text` holds; read strictly, with no member twice. Errors:
// "failed to read <what>: <the reader's message>", or `notObject`.
Result<json> readObject(std::string_view text, std::string_view what, bool strict,
                        std::string_view notObject) {
  auto value = strict ? parseStrictJSON(text, 0, what) : support::parseJSON(text);
  if (!value) return std::unexpected(support::wrap(concat("failed to read ", what), value.error()));
  if (!value->is_object()) return fail(std::string(notObject));
  return value;
}

Result<void> checkHeader(const json& header, bool isProtected) {
  // Absent members pass; only a wrong type fails. This lets readSignature take "alg" and "kid" as
  // text without reporting type errors itself.
  for (const char* name : {"alg", "kid", "nonce"}) {
    auto it = header.find(name);
    if (it != header.end() && !it->is_string())
      return fail(concat("header member ", support::quote(name), " is not a string"));
  }
  if (!isProtected && header.contains("nonce"))
    return fail("nonce may only be in the protected header");
  if (auto it = header.find("jwk"); it != header.end()) {
    // jwkFromJSON accepts private and symmetric keys too, so being well formed is not enough here
    // and the kind of key is tested separately.
    auto key = jwkFromJSON(*it);
    if (!key) return std::unexpected(support::wrap("invalid jwk in header", key.error()));
    if (key->isPrivate || key->type == JWK::Type::oct)
      return fail("invalid jwk in header: not a public key");
  }
  if (auto it = header.find("x5c"); it != header.end()) {
    if (!it->is_array()) return fail("header member \"x5c\" is not a list");
    for (const json& entry : *it) {
      auto der = entry.is_string() ? decodeBase64Std(entry.get<std::string>())
                                   : support::fail("not a string");
      if (!der) return std::unexpected(support::wrap("invalid x5c in header", der.error()));
      const auto* p = reinterpret_cast<const unsigned char*>(der->data());
      const support::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
      // The certificate is parsed only to prove that the entry is one, and is then freed. As p
      // ends up behind the parsed part, trailing bytes make the comparison fail.
      if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
        return fail("invalid x5c in header: not a DER certificate");
    }
  }
  return {};
}

// One signature from its protected piece, unprotected header and signature piece.
Result<JWSSignature> readSignature(std::string_view protectedPiece, const json* unprotected,
                                   std::string_view signaturePiece) {
  JWSSignature sig;
  auto bytes = decodeBase64URL(protectedPiece);
  if (!bytes) return std::unexpected(support::wrap("protected header", bytes.error()));
  sig.encodedProtected.assign(protectedPiece);
  sig.protectedBytes = std::move(*bytes);
  json header = json::object();
  // An empty protected piece stands for no protected header. It skips the JSON parser, which would
  // refuse empty text, and leaves an empty object to be filled by the unprotected header.
  if (!sig.protectedBytes.empty()) {
    auto parsed = readObject(sig.protectedBytes, "protected header", true,
                             "protected header is not a JSON object");
    if (!parsed) return std::unexpected(parsed.error());
    header = std::move(*parsed);
    if (auto ok = checkHeader(header, true); !ok) return std::unexpected(ok.error());
  }
  if (unprotected != nullptr && !unprotected->is_null()) {
    if (!unprotected->is_object()) return fail("unprotected header is not a JSON object");
    if (auto ok = checkHeader(*unprotected, false); !ok) return std::unexpected(ok.error());
    for (auto it = unprotected->begin(); it != unprotected->end(); ++it) {
      // The protected value wins when both headers have a member: with "alg" ES256 protected and
      // RS256 unprotected, the merged header says ES256.
      if (!header.contains(it.key())) header[it.key()] = it.value();
    }
  }
  auto signature = decodeBase64URL(signaturePiece);
  if (!signature) return std::unexpected(support::wrap("signature", signature.error()));
  sig.signature = std::move(*signature);
  if (auto it = header.find("alg"); it != header.end() && it->is_string())
    sig.alg = it->get<std::string>();
  if (auto it = header.find("kid"); it != header.end() && it->is_string())
    sig.kid = it->get<std::string>();
  // Anything but a boolean leaves the default of true, meaning a payload that is base64url
  // encoded.
  if (auto it = header.find("b64"); it != header.end() && it->is_boolean())
    sig.b64 = it->get<bool>();
  sig.header = std::move(header);
  return sig;
}

Result<std::string> readPayload(std::string_view piece, bool b64) {
  if (!b64) return std::string(piece);
  auto payload = decodeBase64URL(piece);
  if (!payload) return std::unexpected(support::wrap("payload", payload.error()));
  return payload;
}

const std::string* stringIn(const json& object, const char* name) {
  auto it = object.find(name);
  // Missing and not a string both give null. The pointer refers into `object`, so it is valid only
  // while that value lives unchanged.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Result<JWS> parseJSONSerialization(const std::string& text) {
  auto parsed = readObject(text, "JWS JSON", false, "JWS JSON is not an object");
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json& doc = *parsed;
  const std::string* payload = stringIn(doc, "payload");
  if (payload == nullptr) return fail("JWS JSON has no payload");
  JWS jws;
  // Serves both JSON layouts: an entry of "signatures", or the whole document when its single
  // signature sits at the top level.
  auto addSignature = [&](const json& entry) -> Result<void> {
    const std::string* prot = stringIn(entry, "protected");
    const std::string* signature = stringIn(entry, "signature");
    if (signature == nullptr) return fail("JWS JSON signature is missing");
    auto header = entry.find("header");
    auto sig = readSignature(prot ? *prot : std::string_view(),
                             header == entry.end() ? nullptr : &*header, *signature);
    if (!sig) return std::unexpected(sig.error());
    jws.signatures.push_back(std::move(*sig));
    return {};
  };
  // "signatures" takes precedence, and a top-level "signature" beside it is not read. With
  // neither, the result has no signatures and is still a success, so callers must not take a
  // parsed message for a signed one.
  if (auto list = doc.find("signatures"); list != doc.end()) {
    if (!list->is_array()) return fail("JWS JSON signatures is not a list");
    for (const json& entry : *list) {
      if (!entry.is_object()) return fail("JWS JSON signature is not an object");
      if (auto ok = addSignature(entry); !ok) return std::unexpected(ok.error());
    }
  } else if (doc.contains("signature")) {
    if (auto ok = addSignature(doc); !ok) return std::unexpected(ok.error());
  }
  // There is one payload for the whole document, so it is decoded once, by the setting of the
  // first signature. Without signatures it is taken as encoded.
  const bool b64 = jws.signatures.empty() || jws.signatures.front().b64;
  auto bytes = readPayload(*payload, b64);
  if (!bytes) return std::unexpected(bytes.error());
  jws.payload = std::move(*bytes);
  jws.encodedPayload = *payload;
  return jws;
}

}  // namespace

std::string JWSSignature::signingInput(std::string_view payload) const {
  // For the header bytes "{}" and the payload "hi" this gives "e30.aGk", or "e30.hi" when b64 is
  // false.
  std::string input = encodeBase64URL(protectedBytes);
  input.push_back('.');
  if (b64) {
    input += encodeBase64URL(payload);
  } else {
    input.append(payload);
  }
  return input;
}

bool JWSSignature::verifiedBy(const JWK& key, std::string_view payload) const {
  return verifiesInput(key, signingInput(payload));
}

bool JWSSignature::verifiedBy(const JWK& key, const JWS& jws) const {
  std::string input;
  input.reserve(encodedProtected.size() + 1 + jws.encodedPayload.size());
  // The payload piece fits both settings of b64: it is the encoded text when b64 is true, and the
  // payload itself when it is false.
  input.append(encodedProtected).append(1, '.').append(jws.encodedPayload);
  return verifiesInput(key, input);
}

bool JWSSignature::verifiesInput(const JWK& key, std::string_view input) const {
  // A critical extension has to be understood by the verifier, so an entry other than "b64" makes
  // verification fail, as does a "crit" that is not a list.
  if (auto crit = header.find("crit"); crit != header.end()) {
    if (!crit->is_array()) return false;
    for (const json& entry : *crit) {
      if (!entry.is_string() || entry.get<std::string>() != "b64") return false;
    }
  }
  const auto algorithm = algorithmFromName(alg);
  return algorithm && key.verifies(*algorithm, input, signature);
}

namespace {

// `decoded`, when given, is the payload piece already decoded (base64url) by
// the caller; it is taken for a payload that is encoded.
Result<JWS> parse(std::string_view raw, std::string* decoded) {
  // Stripping comes before the test for the form, so a JSON message with blanks or line breaks in
  // front is still recognised by its brace.
  const std::string text = withoutWhiteSpace(raw);
  if (text.starts_with('{')) return parseJSONSerialization(text);
  const CompactPieces split = splitCompact(text);
  if (split.count != 3) return fail("compact JWS format must have three parts");
  auto sig = readSignature(split.pieces[0], nullptr, split.pieces[2]);
  if (!sig) return std::unexpected(sig.error());
  JWS jws;
  // The only place where the caller's string is moved from. For a JSON message, for b64 false or
  // after an earlier error it stays untouched.
  if (decoded != nullptr && sig->b64) {
    jws.payload = std::move(*decoded);
  } else {
    auto payload = readPayload(split.pieces[1], sig->b64);
    if (!payload) return std::unexpected(payload.error());
    jws.payload = std::move(*payload);
  }
  jws.encodedPayload.assign(split.pieces[1]);
  jws.signatures.push_back(std::move(*sig));
  return jws;
}

}  // namespace

Result<JWS> parseJWS(std::string_view raw) {
  return parse(raw, nullptr);
}

// Inside the function the parameter is an ordinary named object, so its address can be passed on;
// parse uses it only during this call.
Result<JWS> parseJWS(std::string_view raw, std::string&& decodedPayload) {
  return parse(raw, &decodedPayload);
}

}  // namespace morvane::jose
