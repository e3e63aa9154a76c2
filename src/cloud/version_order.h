// Ordering of dotted package versions ("1.10.2") as the package lookup compares them.
#pragma once

#include <optional>
#include <string_view>

namespace corvane {

// True when `candidate` is the higher version: the parts between dots are compared from the left
// as decimal numbers (leading blanks and a sign allowed, anything after the digits ignored, so
// "12rc" is 12) until one differs. When either text runs out of parts first (equal versions, or
// "1.2" against "1.2.0") the candidate is not newer. nullopt when a part that is compared is not
// a number in the signed 32-bit range.
std::optional<bool> IsNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace corvane
