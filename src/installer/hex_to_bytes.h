// The MD5 digest the cloud announces as hexadecimal text, as the 16 bytes Download compares.
#pragma once

#include <string_view>

#include "download/md5_digest.h"

namespace corvane {

// Converts digit pairs from the start of `text` into `digest` (zeroed first); a lone last digit
// is ignored. False, with nothing promised about `digest`, when a character is not a
// hexadecimal digit or the text holds more digits than a digest has room for.
bool HexToBytes(std::string_view text, Md5Value& digest);

}  // namespace corvane
