#include "jose/base64url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace morvane::jose {
namespace {

// Every length from 0 to 40 bytes reads back, the last group whole or not,
// with or without line breaks between the symbols.
TEST(Base64URLTest, RoundTripEveryLength) {
  std::string bytes;
  for (int n = 0; n <= 40; ++n) {
    const std::string text = encodeBase64URL(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << text;
    EXPECT_EQ(decodeBase64URL(text).value_or("refused"), bytes) << text;
    // Line breaks at the start, inside the first group and before the end.
    std::string broken = "\r\n" + text;
    broken.insert(std::min<std::size_t>(broken.size(), 3), "\n");
    broken.insert(broken.size() - std::min<std::size_t>(broken.size(), 2), "\r\n");
    EXPECT_EQ(decodeBase64URL(broken, true).value_or("refused"), bytes) << broken;
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
}

TEST(Base64URLTest, DecodeAndEncode) {
  struct Case {
    std::string text;
    bool skipLineBreaks;
    std::string bytes;  // when decoding succeeds
    std::string error;
  };
  const Case cases[] = {
      {"", false, "", ""},
      {"eyJhbGciOiJSUzI1NiJ9", false, R"({"alg":"RS256"})", ""},
      {"_-8", false, "\xff\xef", ""},
      {"eyJh\r\nbGci", true, "{\"alg\"", ""},
      {"eyJh\r\nbGci", false, "", "illegal base64 data at input byte 4"},
      {"eyJhbGciOiJSUzI1NiJ9=", false, "", "illegal base64 data at input byte 20"},
      {"ab+c", false, "", "illegal base64 data at input byte 2"},
      {"a b", false, "", "illegal base64 data at input byte 1"},
      {"a", false, "", "illegal base64 data at input byte 1"},
      {"_-9", false, "", "illegal base64 data at input byte 2"},  // non-zero trailing bits
      // The same errors after whole groups of four.
      {"AAAAA", false, "", "illegal base64 data at input byte 5"},
      {"AAAA\r\nA", true, "", "illegal base64 data at input byte 7"},
      {"AAAAAAB", false, "", "illegal base64 data at input byte 6"},
      {"AAAAAAAAAA+A", false, "", "illegal base64 data at input byte 10"},
      {"AAAA\xc3\xa9", false, "", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeBase64URL(c.text, c.skipLineBreaks);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, c.bytes);
      EXPECT_EQ(encodeBase64URL(*decoded), c.skipLineBreaks ? "eyJhbGci" : c.text);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
  EXPECT_EQ(*decodeBase64Std("TWFu/+8="), "Man\xff\xef");
  EXPECT_FALSE(decodeBase64Std("TWFu_-8="));
  EXPECT_FALSE(decodeBase64Std("TWF"));
}

}  // namespace
}  // namespace morvane::jose
