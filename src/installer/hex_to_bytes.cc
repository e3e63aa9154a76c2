#include "installer/hex_to_bytes.h"

namespace corvane {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool HexToBytes(std::string_view text, Md5Value& digest) {
  digest.fill(0);
  size_t byte = 0;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = DigitValue(text[i]);
    const int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    if (byte == digest.size()) return false;  // longer than a digest: never written past it
    digest[byte++] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;  // a lone last character is ignored
}

}  // namespace corvane
