// links: corvane_installer
// The announced checksum text: success only when every full pair of characters is hexadecimal and
// they fit a digest, and then the digest holds exactly those bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "installer/hex_to_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::Md5Value;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t pairs = text.size() / 2;
  bool allHex = true;
  for (std::size_t i = 0; i < 2 * pairs; ++i) {
    allHex = allHex && std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
  }
  Md5Value digest;
  digest.fill(0xA5);
  const bool converted = corvane::HexToBytes(text, digest);
  FUZZ_CHECK(converted == (allHex && pairs <= digest.size()),
             "'" + std::string(text) + "' converted: " + (converted ? "yes" : "no"));
  if (!converted) return 0;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const unsigned expected =
        i < pairs ? std::stoul(std::string(text.substr(2 * i, 2)), nullptr, 16) : 0;
    FUZZ_CHECK(digest[i] == expected, "byte " + std::to_string(i) + " of '" + std::string(text) +
                                          "' is " + std::to_string(digest[i]));
  }
  return 0;
}
