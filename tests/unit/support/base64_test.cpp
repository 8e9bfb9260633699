/*
 * Checks base64 decoding and encoding in the standard and URL alphabets. Decoding runs through a
 * table of texts, with either the bytes or the exact error expected. Encoding is compared with a
 * slow reference encoder written in the test, over many input lengths, both as a new string and
 * appended to an existing one.
 */
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace morvane::support {
namespace {

TEST(Base64Test, EachFormReadsItsOwnText) {
  constexpr Base64Form kURLLines{
      .alphabet = Base64Alphabet::url, .padded = false, .skipLineBreaks = true};
  struct Case {
    const char* name;
    Base64Form form;
    std::string_view text;
    std::string_view bytes;  // when it reads
    std::string_view error;
  };
  // The offset names the first symbol that does not fit, such as 2 for the pad in "TQ==TQ==". Bad
  // endings differ: standard "TWF" reports 0, the start of its incomplete group, while URL "TWFuT"
  // reports 5, the end of the text, as one symbol carries 6 bits and cannot make a byte.
  const Case cases[] = {
      {"standard", kBase64Std, "TWFu/+8=", "Man\xff\xef", ""},
      {"standard, two pads", kBase64Std, "TQ==", "M", ""},
      {"standard, URL symbols", kBase64Std, "TWFu_-8=", "", "illegal base64 data at input byte 4"},
      {"standard, unpadded", kBase64Std, "TWF", "", "illegal base64 data at input byte 0"},
      {"standard, pad inside", kBase64Std, "TQ==TQ==", "", "illegal base64 data at input byte 2"},
      {"url", kBase64URL, "_-8", "\xff\xef", ""},
      {"url, padded", kBase64URL, "TQ==", "", "illegal base64 data at input byte 2"},
      {"url, line breaks refused", kBase64URL, "TW\r\nFu", "",
       "illegal base64 data at input byte 2"},
      {"url, line breaks passed over", kURLLines, "TW\r\nFu", "Man", ""},
      {"url, one symbol left", kBase64URL, "TWFuT", "", "illegal base64 data at input byte 5"},
  };
  for (const Case& c : cases) {
    auto decoded = decodeBase64(c.text, c.form);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(encodeBase64("Man\xff\xef", kBase64Std), "TWFu/+8=");
  EXPECT_EQ(encodeBase64("Man\xff\xef", kBase64URL), "TWFu_-8");
  EXPECT_EQ(encodeBase64("", kBase64Std), "");
}

// Every length around the encoder's two-groups-at-a-time loop and its
// buffer, against an encoder that takes six bits at a time.
TEST(Base64Test, EncodingMatchesABitAtATimeEncoder) {
  const auto reference = [](std::string_view bytes, std::string_view alphabet, bool padded) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : bytes) {
      // The cast keeps bytes from 0x80 up from being sign-extended over the bits already in acc.
      acc = (acc << 8) | static_cast<unsigned char>(c);
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += alphabet[(acc >> bits) & 63];
      }
    }
    // Fills the 2 or 4 bits left over with zeros: "M" (01001101) gives T for 010011, then Q for 01
    // and four zeros.
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    while (padded && out.size() % 4 != 0) out += '=';
    return out;
  };
  constexpr std::string_view kStd =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kURL =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  std::uint32_t state = 12345;
  // Lengths 0 to 64 go one by one, then steps of 613 lead up to 6194.
  for (std::size_t size = 0; size <= 6200; size += size < 64 ? 1 : 613) {
    while (bytes.size() < size) {
      state = state * 1103515245 + 12345;
      bytes += static_cast<char>(state >> 16);
    }
    const std::string_view in(bytes.data(), size);
    EXPECT_EQ(encodeBase64(in, kBase64Std), reference(in, kStd, true)) << size;
    EXPECT_EQ(encodeBase64(in, kBase64URL), reference(in, kURL, false)) << size;
    // The "x" shows that appending keeps what is already there.
    std::string appended = "x";
    appendBase64(appended, in, kBase64Std);
    EXPECT_EQ(appended, "x" + reference(in, kStd, true)) << size;
  }
}

}  // namespace
}  // namespace morvane::support
