#include "support/base64.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace morvane::support
