// links: corvane_cloud
// The package version order against a reference built from the standard stream and number
// conversions it mirrors, and the laws of an order: a version is never newer than itself, two
// versions are never each newer than the other, and newer is transitive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/version_order.h"
#include "fuzz_support.h"

namespace corvane::fuzz {
namespace {

// Splits on '.', keeping empty parts between dots: "1..2" gives "1", "", "2", while "1." gives
// only "1" and an empty string gives no parts at all.
std::vector<std::string> Parts(const std::string& version) {
  std::vector<std::string> parts;
  std::istringstream in(version);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  return parts;
}

// errno is cleared first because strtol only sets it on overflow. Leading spaces and a sign are
// taken and trailing bytes ignored, so " 7x" reads as 7; a part with no digits, or one outside the
// int32 range, gives nullopt.
std::optional<long> Number(const std::string& part) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(part.c_str(), &end, 10);
  if (end == part.c_str() || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return value;
}

// Walks only the parts both sides have. An unreadable part there gives nullopt, and the first
// unequal pair decides: "1.10" against "1.9" is 10 > 9, so true. Equal common parts give false, so
// "1.2" and "1.2.5" are each not newer than the other.
std::optional<bool> ReferenceIsNewer(const std::string& candidate, const std::string& current) {
  const std::vector<std::string> left = Parts(candidate);
  const std::vector<std::string> right = Parts(current);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const auto a = Number(left[i]);
    const auto b = Number(right[i]);
    if (!a || !b) return std::nullopt;
    if (*a != *b) return *a > *b;
  }
  return false;
}

std::string Show(const std::optional<bool>& answer) {
  return !answer ? "nullopt" : *answer ? "true" : "false";
}

// Fails the run when the product and the reference differ, and returns the product's answer for
// the order laws.
std::optional<bool> CheckedIsNewer(const std::string& candidate, const std::string& current) {
  const std::optional<bool> answer = IsNewerVersion(candidate, current);
  const std::optional<bool> expected = ReferenceIsNewer(candidate, current);
  FUZZ_CHECK(answer == expected, "'" + candidate + "' against '" + current + "': " + Show(answer) +
                                     ", expected " + Show(expected));
  return answer;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString(64);
  const std::string b = input.ConsumeRandomLengthString(64);
  const std::string c = input.ConsumeRemainingBytesAsString();

  // nullopt counts as not newer here and in the laws below; only true can break them.
  FUZZ_CHECK(CheckedIsNewer(a, a) != true, "'" + a + "' is newer than itself");
  const auto ab = CheckedIsNewer(a, b);
  const auto ba = CheckedIsNewer(b, a);
  FUZZ_CHECK(!(ab == true && ba == true), "'" + a + "' and '" + b + "' each newer");
  const auto bc = CheckedIsNewer(b, c);
  if (ab == true && bc == true) {
    FUZZ_CHECK(CheckedIsNewer(a, c) == true,
               "'" + a + "' > '" + b + "' > '" + c + "' but not a > c");
  }
  return 0;
}
