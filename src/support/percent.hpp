#pragma once

// Hexadecimal digits and percent-encoding: one home for the byte-level rules
// that URLs, forms and pages share.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::support {

// The value of a hexadecimal digit (either case), or -1.
constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) noexcept {
  return hexValue(c) >= 0;
}

// Bytes written as pairs of hexadecimal digits ("0aFF"); nullopt when a digit
// is not one or the count is odd.
std::optional<std::string> decodeHex(std::string_view digits);

// A set of bytes, made at compile time.
class ByteSet {
 public:
  // ASCII letters and digits and the bytes of `extra`.
  static constexpr ByteSet alnumAnd(std::string_view extra) {
    ByteSet set;
    for (int c = 0; c < 256; ++c) {
      set.bits_[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }
    for (const char c : extra) set.bits_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // Exactly the bytes of `bytes`.
  static constexpr ByteSet of(std::string_view bytes) {
    ByteSet set;
    for (const char c : bytes) set.bits_[static_cast<unsigned char>(c)] = true;
    return set;
  }
  // Every byte below 0x80.
  static constexpr ByteSet ascii() {
    ByteSet set;
    for (int c = 0; c < 0x80; ++c) set.bits_[c] = true;
    return set;
  }
  constexpr bool contains(unsigned char c) const noexcept { return bits_[c]; }

 private:
  std::array<bool, 256> bits_{};
};

// RFC 3986's unreserved characters: letters, digits and "-", ".", "_", "~".
inline constexpr ByteSet kUnreservedBytes = ByteSet::alnumAnd("-._~");

enum class HexCase { upper, lower };

// How a text is percent-encoded: the bytes written as they are, the case of
// the digits of the others' %XX, and whether a "%" that already begins a valid
// escape stays as it is.
struct PercentEscaping {
  ByteSet keep;
  HexCase hexCase = HexCase::upper;
  bool keepValidEscapes = false;
};

// A byte as "%" and two hexadecimal digits.
void appendPercentByte(std::string& out, unsigned char c, HexCase hexCase = HexCase::upper);

// `text` with every byte that `how` does not keep written as %XX.
void appendPercentEscaped(std::string& out, std::string_view text, const PercentEscaping& how);

// Decodes a query component, where "+" is a space. A component without
// escapes is given back as it is; one with escapes is decoded into `scratch`.
// False on a bad escape (a "%" without two hexadecimal digits after it).
bool queryUnescape(std::string_view component, std::string& scratch, std::string_view& out);

}  // namespace morvane::support
