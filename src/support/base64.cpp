#include "support/base64.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace morvane::support {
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

// The two symbols of each 12-bit value, the first in the lower byte: half a
// group written by one load and one store.
constexpr std::array<std::uint16_t, 4096> pairTable(std::string_view alphabet) {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(alphabet[i >> 6]) |
                                          static_cast<unsigned char>(alphabet[i & 63]) << 8);
  }
  return table;
}

constexpr auto kURLPairs = pairTable(kURLAlphabet);
constexpr auto kStdPairs = pairTable(kStdAlphabet);

// Encodes whole groups of `in` (its size a multiple of 3) into `o`: two
// groups at a time from one 8-byte load while 8 bytes remain to be read.
char* encodeGroups(const unsigned char* in, std::size_t size,
                   const std::array<std::uint16_t, 4096>& pairs, char* o) {
  static_assert(std::endian::native == std::endian::little);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 6, o += 8) {
    std::uint64_t word;
    std::memcpy(&word, in + i, 8);
    word = __builtin_bswap64(word);  // the six bytes in the top 48 bits
    const std::uint64_t symbols = std::uint64_t{pairs[(word >> 52) & 0xFFF]} |
                                  std::uint64_t{pairs[(word >> 40) & 0xFFF]} << 16 |
                                  std::uint64_t{pairs[(word >> 28) & 0xFFF]} << 32 |
                                  std::uint64_t{pairs[(word >> 16) & 0xFFF]} << 48;
    std::memcpy(o, &symbols, 8);
  }
  for (; i < size; i += 3, o += 4) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    const std::uint32_t symbols = pairs[group >> 12] | std::uint32_t{pairs[group & 0xFFF]} << 16;
    std::memcpy(o, &symbols, 4);
  }
  return o;
}

std::unexpected<Error> illegal(std::size_t at) {
  return fail("illegal base64 data at input byte " + std::to_string(at));
}

// The symbols of `text`, without padding.
Result<std::string> decodeSymbols(std::string_view text, const std::array<signed char, 256>& table,
                                  bool skipLineBreaks) {
  std::string out(text.size() / 4 * 3 + 2, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Whole groups of four symbols, while none is a line break or outside the
  // alphabet; the loop below takes the rest and finds any error's offset.
  while (i + 4 <= text.size()) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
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
    const int v = table[c];
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // One symbol alone cannot hold a byte; leftover bits must be zero.
  if (symbols % 4 == 1) return illegal(text.size());
  if ((acc & ((1u << bits) - 1)) != 0) return illegal(text.size() - 1);
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes, Base64Form form) {
  const bool url = form.alphabet == Base64Alphabet::url;
  const auto& pairs = url ? kURLPairs : kStdPairs;
  const char* alphabet = url ? kURLAlphabet.data() : kStdAlphabet.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  // Whole groups through a stack buffer: no per-symbol growth checks.
  char buffer[4096];
  for (std::size_t i = 0; i < whole;) {
    const std::size_t n = std::min(whole - i, sizeof buffer / 4 * 3);
    out.append(buffer, static_cast<std::size_t>(encodeGroups(in + i, n, pairs, buffer) - buffer));
    i += n;
  }
  if (const std::size_t rest = bytes.size() - whole; rest > 0) {
    const std::uint32_t group = (in[whole] << 16) | (rest == 2 ? in[whole + 1] << 8 : 0);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    if (rest == 2) out += alphabet[(group >> 6) & 63];
    if (form.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
}

std::string encodeBase64(std::string_view bytes, Base64Form form) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  appendBase64(out, bytes, form);
  return out;
}

Result<std::string> decodeBase64(std::string_view text, Base64Form form) {
  const auto& table = form.alphabet == Base64Alphabet::url ? kURLTable : kStdTable;
  if (!form.padded) return decodeSymbols(text, table, form.skipLineBreaks);
  // Whole groups, the last ending in at most two "=": what is left before
  // them never ends in a lone symbol.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  return decodeSymbols(text.substr(0, text.size() - padding), table, false);
}

}  // namespace morvane::support
