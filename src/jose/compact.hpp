#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace morvane::jose {

// A compact serialization split at its dots (RFC 7515 section 7.1, RFC 7516
// section 7.1): three pieces for a JWS, five for a JWE. `count` is how many
// pieces the text has; the first five of them are in `pieces`, the last of
// those running to the next dot or the end.
struct CompactPieces {
  std::size_t count = 0;
  std::array<std::string_view, 5> pieces{};
};

inline CompactPieces splitCompact(std::string_view text) noexcept {
  CompactPieces split;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (split.count < split.pieces.size()) split.pieces[split.count] = piece;
    ++split.count;
    if (dot == std::string_view::npos) return split;
    start = dot + 1;
  }
}

}  // namespace morvane::jose
