// links: corvane_channel
// The value-set parser on any bytes: it accepts or refuses without reading past its input, and
// whatever it accepts encodes to bytes that parse back to the same encoding (the encoding of a
// parsed set is a fixed point).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "channel/value_set.h"
#include "fuzz_support.h"

namespace corvane::fuzz {
namespace {

using VelmoraValueSet::AEFValueSet;

std::vector<std::uint8_t> Encode(const AEFValueSet& set) {
  std::int32_t size = set.GetSize();
  FUZZ_CHECK(size >= 0, "a negative encoded size");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::int32_t capacity = size;
  FUZZ_CHECK(set.Serialize(bytes.data(), capacity), "an accepted set does not encode");
  FUZZ_CHECK(capacity == size, "the encoding is not the size the set announced");
  return bytes;
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::fuzz;
  if (size > (1u << 20)) return 0;
  // A copy of exactly `size` bytes, so AddressSanitizer sees any read past the input.
  const std::vector<std::uint8_t> input(data, data + size);
  AEFValueSet set;
  std::int32_t length = static_cast<std::int32_t>(size);
  if (!set.Parse(input.data(), length)) {
    FUZZ_CHECK(set.size() == 0, "a refused input left entries behind");
    return 0;
  }
  const std::vector<std::uint8_t> first = Encode(set);
  AEFValueSet again;
  std::int32_t againLength = static_cast<std::int32_t>(first.size());
  FUZZ_CHECK(again.Parse(first.data(), againLength), "the encoding of a parsed set is refused");
  FUZZ_CHECK(Encode(again) == first, "parsing the encoding changed it");
  AEFValueSet copy;
  copy.CopyFrom(set);
  FUZZ_CHECK(Encode(copy) == first, "a copy encodes differently");
  return 0;
}
