#pragma once

// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace morvane::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run when a property does not hold; libFuzzer keeps the input.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::fflush(stderr);
  __builtin_trap();
}

// The pieces of `input` between the separators (empty pieces included).
template <class IsSeparator>
std::vector<std::string_view> split(std::string_view input, IsSeparator isSeparator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (isSeparator(input[i])) {
      pieces.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(input.substr(start));
  return pieces;
}

// Takes the first byte of `input` as a selector; 0 when there is none.
inline std::uint8_t takeByte(std::string_view& input) {
  if (input.empty()) return 0;
  const auto byte = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return byte;
}

// Takes `input` up to the first newline, and the newline.
inline std::string_view takeLine(std::string_view& input) {
  const std::size_t eol = input.find('\n');
  const std::string_view line = input.substr(0, eol);
  input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  return line;
}

}  // namespace morvane::fuzz
