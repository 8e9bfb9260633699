/*
 * Checks how OAuth 2.0 request URLs and form bodies are built and how token endpoint replies are
 * read into tokens. The URL and encoding tests compare whole strings, so parameter order and
 * escaping are part of the contract. The reply tests hand parseTokenResponse a content type, a
 * body and a moment to count from, then look at the token's fields, its expiry relative to that
 * moment, and the extra members reached through rawMember. A table of rows drives one
 * parameterised test; the tests after it cover clock limits, where raw members live, and nesting.
 */
#include "oauth2/oauth2.hpp"

#include <gtest/gtest.h>

namespace morvane::oauth2 {
namespace {

using namespace std::chrono_literals;

TEST(AuthCodeURLTest, ParametersSortedAndEscaped) {
  // Parameters come out sorted by name, but scopes keep their given order and are joined by single
  // spaces. The empty third scope therefore leaves two spaces in a row, which escape to the ++
  // before openid. The secret is set so that the exact comparison would show it if it reached the
  // URL.
  OAuthConfig config{.clientID = "morvane",
                     .clientSecret = "never in the URL",
                     .authURL = "http://127.0.0.1:5556/vesk/auth",
                     .tokenURL = "http://127.0.0.1:5556/vesk/token",
                     .redirectURI = "http://127.0.0.1:5555/callback",
                     .scopes = {"groups", "audience:server:client_id:a", "", "openid"}};
  EXPECT_EQ(authCodeURL(config, "S", {{"access_type", "offline"}}),
            "http://127.0.0.1:5556/vesk/auth?access_type=offline&client_id=morvane&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fcallback&response_type=code&"
            "scope=groups+audience%3Aserver%3Aclient_id%3Aa++openid&state=S");
  // This address already has a query, so the parameters are joined on with & instead of a second
  // question mark, and its own unescaped space is left as it stands. A cleared redirectURI or
  // scopes drops its parameter, whereas an empty client ID is still sent as client_id=.
  config.authURL = "https://issuer.test/auth?tenant=a b";
  config.redirectURI.clear();
  config.scopes.clear();
  config.clientID.clear();
  EXPECT_EQ(authCodeURL(config, "S"),
            "https://issuer.test/auth?tenant=a b&client_id=&response_type=code&state=S");
  // An empty address is not refused: the result is the bare query, starting with the question
  // mark.
  config.authURL.clear();
  EXPECT_EQ(authCodeURL(config, "S"), "?client_id=&response_type=code&state=S");
}

// The challenge is the SHA-256 digest of the verifier in URL-safe base64 without padding, so 32
// bytes give 43 characters and no = at the end.
TEST(PKCETest, S256ChallengeAndQueryParameter) {
  // RFC 7636 appendix B.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Unlike authCodeURL, authURLWith keeps the order it is given: nonce stays ahead of b, where
  // sorting would swap them. A parameter with an empty value is still written, as b=.
  EXPECT_EQ(authURLWith("https://issuer.test/auth?a=b", {{"nonce", "x y&z=/"}, {"b", ""}}),
            "https://issuer.test/auth?a=b&nonce=x+y%26z%3D%2F&b=");
}

// One reply and what must be read from it. Fields that a row leaves out are empty and are compared
// all the same, so a row without tokenType asserts that the token has none. When error is set, the
// expected token fields are not looked at.
struct ResponseCase {
  std::string name;
  std::string contentType;
  std::string body;
  std::string accessToken, tokenType, refreshToken;
  // Lifetime counted from the moment passed to the parser; nullopt demands that the token has no
  // expiry at all.
  std::optional<std::chrono::seconds> expiresIn;
  std::string error;  // prefix; empty when the response is accepted
};

class TokenResponseTest : public testing::TestWithParam<ResponseCase> {};

TEST_P(TokenResponseTest, ReadsByMediaType) {
  const ResponseCase& c = GetParam();
  // Taken once and passed in, so that the expected expiry can be compared exactly, with no
  // tolerance for time spent parsing.
  const auto now = std::chrono::system_clock::now();
  auto token = parseTokenResponse(c.contentType, c.body, now);
  if (!c.error.empty()) {
    ASSERT_FALSE(token) << c.name;
    EXPECT_TRUE(token.error().message().starts_with(c.error))
        << c.name << ": " << token.error().message();
    return;
  }
  // The message is streamed only when the assertion fails, so error() is read just when there is
  // an error. A failure also has to stop the test, since the lines below dereference the token.
  ASSERT_TRUE(token) << c.name << ": " << token.error().message();
  EXPECT_EQ(token->accessToken, c.accessToken);
  EXPECT_EQ(token->tokenType, c.tokenType);
  EXPECT_EQ(token->refreshToken, c.refreshToken);
  EXPECT_EQ(token->expiry.has_value(), c.expiresIn.has_value()) << c.name;
  // A mismatch in presence has already been reported above; the guard keeps both dereferences
  // valid when that happens.
  if (token->expiry && c.expiresIn) {
    EXPECT_EQ(*token->expiry, now + *c.expiresIn);
  }
}

// The JSON rows show names matched without regard to case, an exact spelling winning over an
// earlier variant, and 0 or null giving no expiry. A large JSON lifetime is capped at 2147483647
// seconds. Fractions differ by format: 3600.5 in JSON refuses the reply, while 1.5 in a form
// leaves the expiry unset. text/plain is read as a form, text/html as JSON. The NUL row needs its
// explicit length of 21, twenty characters of JSON and the NUL, because a plain literal would end
// there. Row names become test names, so they must be unique.
INSTANTIATE_TEST_SUITE_P(
    Bodies, TokenResponseTest,
    testing::Values(
        ResponseCase{
            .name = "Json",
            .contentType = "application/json",
            .body =
                R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expires_in":3600,"id_token":"i"})",
            .accessToken = "a",
            .tokenType = "Bearer",
            .refreshToken = "r",
            .expiresIn = 3600s},
        ResponseCase{.name = "JsonCaseInsensitive",
                     .contentType = "application/json; charset=utf-8",
                     .body = R"({"Access_Token":"a","TOKEN_TYPE":"b"})",
                     .accessToken = "a",
                     .tokenType = "b"},
        ResponseCase{.name = "JsonExactPreferred",
                     .contentType = "",
                     .body = R"({"ACCESS_TOKEN":"x","access_token":"a"})",
                     .accessToken = "a"},
        ResponseCase{.name = "NoContentTypeIsJson",
                     .contentType = "",
                     .body = R"({"access_token":"a"})",
                     .accessToken = "a"},
        ResponseCase{.name = "ExpiresInString",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":"3600"})",
                     .accessToken = "a",
                     .expiresIn = 3600s},
        ResponseCase{.name = "ExpiresInZeroNull",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":0,"refresh_token":null})",
                     .accessToken = "a"},
        ResponseCase{.name = "ExpiresInNull",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":null})",
                     .accessToken = "a"},
        ResponseCase{.name = "ExpiresInCapped",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":99999999999})",
                     .accessToken = "a",
                     .expiresIn = 2147483647s},
        ResponseCase{.name = "ExpiresInFraction",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":3600.5})",
                     .error = R"(parsing "3600.5": invalid syntax)"},
        ResponseCase{.name = "ExpiresInFractionString",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":"3600.5"})",
                     .error = R"(parsing "3600.5": invalid syntax)"},
        ResponseCase{.name = "ExpiresInNotNumber",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":"soon"})",
                     .error = "invalid number literal"},
        ResponseCase{.name = "ExpiresInTooBig",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":"99999999999999999999"})",
                     .error = R"(parsing "99999999999999999999": value out of range)"},
        ResponseCase{.name = "ExpiresInBool",
                     .contentType = "application/json",
                     .body = R"({"access_token":"a","expires_in":true})",
                     .error = "cannot unmarshal boolean"},
        ResponseCase{.name = "AccessTokenNumber",
                     .contentType = "application/json",
                     .body = R"({"access_token":5})",
                     .error = R"(cannot unmarshal number into "access_token" of type string)"},
        ResponseCase{.name = "MissingAccessToken",
                     .contentType = "application/json",
                     .body = R"({"token_type":"Bearer"})",
                     .error = "oauth2: server response missing access_token"},
        ResponseCase{.name = "HtmlAsJson",
                     .contentType = "text/html",
                     .body = "<html>oops</html>",
                     .error = "parse error at line 1, column 1"},
        ResponseCase{.name = "JsonArray",
                     .contentType = "application/json",
                     .body = "[1]",
                     .error = "cannot unmarshal array"},
        ResponseCase{.name = "Form",
                     .contentType = "application/x-www-form-urlencoded",
                     .body = "access_token=a%2Bb&token_type=bearer&expires_in=60&scope=x+y",
                     .accessToken = "a+b",
                     .tokenType = "bearer",
                     .expiresIn = 60s},
        ResponseCase{.name = "TextPlainIsForm",
                     .contentType = "text/plain; charset=utf-8",
                     .body = "access_token=a&expires_in=3600",
                     .accessToken = "a",
                     .expiresIn = 3600s},
        ResponseCase{.name = "FormExpiresNotInteger",
                     .contentType = "application/x-www-form-urlencoded",
                     .body = "access_token=a&expires_in=1.5",
                     .accessToken = "a"},
        ResponseCase{.name = "FormBadEscape",
                     .contentType = "application/x-www-form-urlencoded",
                     .body = "access_token=a&x=%zz",
                     .error = R"(invalid URL escape "%zz")"},
        ResponseCase{.name = "FormSemicolon",
                     .contentType = "application/x-www-form-urlencoded",
                     .body = "access_token=a;b=c",
                     .error = "invalid semicolon separator in query"},
        ResponseCase{.name = "JsonNulAfterObject",
                     .contentType = "application/json",
                     .body = std::string("{\"access_token\":\"a\"}\0", 21),
                     .error = "parse error at offset 20: invalid character U+0000 (NUL)"},
        ResponseCase{.name = "FormMissingAccessToken",
                     .contentType = "text/plain",
                     .body = "token_type=x",
                     .error = "oauth2: server response missing access_token"}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return info.param.name; });

// An expires_in beyond what the clock can count gives its first or last
// moment; one within reach is exact, however far.
TEST(TokenResponseTest, FarExpiryIsHeldToTheClock) {
  using Clock = std::chrono::system_clock;
  // A fixed moment, so that the distance to the clock's ends does not change from run to run. The
  // offsets below suit a clock of 64-bit nanoseconds, whose last moment lies about 9223372036
  // seconds after 1970.
  const auto now = Clock::time_point(std::chrono::seconds(1772323200));
  struct Case {
    std::string contentType, body;
    Clock::time_point expiry;
  };
  // From 1772323200, adding 5000000000 gives 6772323200, still before the clock's end, so the sum
  // must be exact; adding 9000000000 gives 10772323200 and must stop at max(). The two far
  // negative JSON rows must reach min(), which shows that the cap on large JSON lifetimes has no
  // counterpart below zero. A lifetime of -3600 is kept as an expiry one hour in the past.
  const Case cases[] = {
      {"text/plain", "access_token=a&expires_in=9223372036854775807", Clock::time_point::max()},
      {"text/plain", "access_token=a&expires_in=-9223372036854775808", Clock::time_point::min()},
      {"text/plain", "access_token=a&expires_in=9000000000", Clock::time_point::max()},
      {"text/plain", "access_token=a&expires_in=5000000000",
       now + std::chrono::seconds(5000000000)},
      {"application/json", R"({"access_token":"a","expires_in":-9223372036854775807})",
       Clock::time_point::min()},
      {"application/json", R"({"access_token":"a","expires_in":"-99999999999"})",
       Clock::time_point::min()},
      {"application/json", R"({"access_token":"a","expires_in":-3600})",
       now - std::chrono::seconds(3600)},
  };
  for (const Case& c : cases) {
    auto token = parseTokenResponse(c.contentType, c.body, now);
    ASSERT_TRUE(token) << c.body << ": " << token.error().message();
    // The expiry is dereferenced on the next line, so a missing one has to end the test here.
    ASSERT_TRUE(token->expiry.has_value()) << c.body;
    EXPECT_EQ(*token->expiry, c.expiry) << c.body;
  }
}

TEST(RawMemberTest, JSONAndFormReadings) {
  const auto now = std::chrono::system_clock::now();
  // JSON members keep the type they have in the body, and an absent one gives no value.
  auto json = parseTokenResponse(
      "application/json", R"({"access_token":"a","id_token":"i.d.t","n":5,"f":1.5,"b":true})", now);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->rawMember("id_token"), nlohmann::json("i.d.t"));
  EXPECT_EQ(json->rawMember("n"), nlohmann::json(5));
  EXPECT_EQ(json->rawMember("b"), nlohmann::json(true));
  EXPECT_FALSE(json->rawMember("absent").has_value());

  // Form values are all text, so rawMember turns what reads as a number into one. In form encoding
  // the plus of +42 stands for a space, and the spaces around 1.5 do not matter either. 1.2.3 is
  // not a number and stays text. Of the two n members the first wins, giving 42 and not 7.
  auto form = parseTokenResponse(
      "text/plain", "access_token=a&id_token=i.d.t&n=+42&f=%201.5%20&v=1.2.3&e=&n=7", now);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->rawMember("id_token"), nlohmann::json("i.d.t"));
  EXPECT_EQ(form->rawMember("n"), nlohmann::json(42));
  EXPECT_EQ(form->rawMember("f"), nlohmann::json(1.5));
  EXPECT_EQ(form->rawMember("v"), nlohmann::json("1.2.3"));
  // Here the formats differ: a name missing from a form reads as an empty string, where a JSON
  // body gives no value. has_value() therefore cannot tell whether a form held the name.
  EXPECT_EQ(form->rawMember("absent"), nlohmann::json(""));
}

// A member of a JSON body is read where it lies: a large one costs no copy.
TEST(RawMemberTest, JSONMembersAreNotCopied) {
  auto token =
      parseTokenResponse("application/json", R"({"access_token":"a","id_token":{"x":[1,2,3]}})",
                         std::chrono::system_clock::now());
  ASSERT_TRUE(token);
  // rawMembers is a variant, and a JSON body must leave it holding the parsed document; std::get
  // throws if it holds another alternative.
  const auto& document = std::get<nlohmann::json>(token->rawMembers);
  const RawMember member = token->rawMember("id_token");
  ASSERT_TRUE(member);
  // Addresses are compared because an equal copy would pass a comparison of values. It follows
  // that member refers into token, so token must outlive it.
  EXPECT_EQ(&*member, &document.at("id_token"));
}

// A token response nested past the reader's bound is refused, wherever the
// nesting sits.
TEST(TokenResponseTest, DeepNestingIsRefused) {
  // As many closing brackets as opening ones keep the text well-formed, so depth is the ground for
  // refusal and not a syntax error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The brackets sit in a top-level member, one object deeper in another member, and as the whole
  // body. The last has no access_token and is not an object, yet it too must be refused for its
  // depth.
  for (const std::string& body : {R"({"access_token":"a","id_token":)" + deep + "}",
                                  R"({"access_token":"a","x":{"y":)" + deep + "}}", deep}) {
    auto token = parseTokenResponse("application/json", body, std::chrono::system_clock::now());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), "JSON nested deeper than 64 levels");
  }
}

// Given redirect_uri, code and grant_type, the result runs code, grant_type, redirect_uri. The &
// inside a value becomes %26, so it cannot be taken for the start of the next parameter.
TEST(EncodeParamsTest, SortedAndEscaped) {
  EXPECT_EQ(encodeParams({{"redirect_uri", "http://x/cb"},
                          {"code", "a b&c"},
                          {"grant_type", "authorization_code"}}),
            "code=a+b%26c&grant_type=authorization_code&redirect_uri=http%3A%2F%2Fx%2Fcb");
}

}  // namespace
}  // namespace morvane::oauth2
