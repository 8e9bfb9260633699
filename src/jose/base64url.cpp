#include "jose/base64url.hpp"

#include <array>

namespace morvane::jose {
namespace {

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> decodeTable(std::string_view alphabet) {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr auto kURLTable = decodeTable(kURLAlphabet);
constexpr auto kStdTable = decodeTable(kStdAlphabet);

support::Result<void> illegal(std::size_t at) {
  return support::fail("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

support::Result<std::string> decodeBase64URL(std::string_view text, bool skipLineBreaks) {
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Whole groups of four symbols, while none is a line break or outside the
  // alphabet; the loop below takes the rest and finds any error's offset.
  while (i + 4 <= text.size()) {
    const int a = kURLTable[in[i]], b = kURLTable[in[i + 1]], c = kURLTable[in[i + 2]],
              d = kURLTable[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
    i += 4;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = i;
  for (; i < text.size(); ++i) {
    const auto c = in[i];
    if (skipLineBreaks && (c == '\r' || c == '\n')) continue;
    const int v = kURLTable[c];
    if (v < 0) return std::unexpected(illegal(i).error());
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One symbol alone cannot hold a byte; leftover bits must be zero.
  if (symbols % 4 == 1) return std::unexpected(illegal(text.size()).error());
  if ((acc & ((1u << bits) - 1)) != 0) return std::unexpected(illegal(text.size() - 1).error());
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string encodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kURLAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kURLAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

support::Result<std::string> decodeBase64Std(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(illegal(text.size() - text.size() % 4).error());
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = kStdTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::unexpected(illegal(i).error());
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0)
    return std::unexpected(illegal(text.size() - padding - 1).error());
  return out;
}

}  // namespace morvane::jose
