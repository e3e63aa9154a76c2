#include "cloud/version_order.h"

#include <cstdint>
#include <limits>

namespace corvane {
namespace {

// The next part of `text` from `*position` up to a "." (consumed) or the end, the way a stream
// read with the delimiter "." yields them: "1." has one part, "1..2" has an empty middle part.
std::optional<std::string_view> NextPart(std::string_view text, size_t* position) {
  if (*position >= text.size()) return std::nullopt;
  const size_t dot = text.find('.', *position);
  const size_t end = dot == std::string_view::npos ? text.size() : dot;
  const std::string_view part = text.substr(*position, end - *position);
  *position = dot == std::string_view::npos ? text.size() : dot + 1;
  return part;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The standard decimal conversion: blanks skipped, an optional sign, then the digits up to the
// first other character. nullopt without digits or outside the signed 32-bit range.
std::optional<std::int32_t> ToInt32(std::string_view part) {
  size_t i = 0;
  while (i < part.size() && IsBlank(part[i])) ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  if (i == part.size() || part[i] < '0' || part[i] > '9') return std::nullopt;
  std::int64_t value = 0;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    value = value * 10 + (part[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<bool> IsNewerVersion(std::string_view candidate, std::string_view current) {
  size_t candidatePosition = 0;
  size_t currentPosition = 0;
  for (;;) {
    const auto candidatePart = NextPart(candidate, &candidatePosition);
    if (!candidatePart) return false;
    const auto currentPart = NextPart(current, &currentPosition);
    if (!currentPart) return false;
    const auto candidateNumber = ToInt32(*candidatePart);
    const auto currentNumber = ToInt32(*currentPart);
    if (!candidateNumber || !currentNumber) return std::nullopt;
    if (*candidateNumber != *currentNumber) return *candidateNumber > *currentNumber;
  }
}

}  // namespace corvane
