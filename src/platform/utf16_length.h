// Lengths as the Windows-side buffers count them: in UTF-16 units.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::platform {

// The UTF-8 text's length in UTF-16 units: one per character, two beyond the basic plane (a
// 4-byte UTF-8 sequence).
inline std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace corvane::platform
