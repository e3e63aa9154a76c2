// A fresh random GUID as text, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (uppercase, braces): a
// name no other download shares.
#pragma once

#include <string>

namespace corvane {

// False only when the random generator fails.
bool NewGuidText(std::string* text);

}  // namespace corvane
