// links: corvane_channel
// The value-set encoding: byte layout, key order, strings, and parsing of hostile input.
#include "channel/value_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace corvane::VelmoraValueSet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// GetSize gives the exact byte count. Serialize takes the capacity by reference and must leave it
// equal to the number of bytes written.
Bytes Encode(const AEFValueSet& set) {
  std::int32_t size = set.GetSize();
  Bytes out(static_cast<std::size_t>(size));
  EXPECT_TRUE(set.Serialize(out.data(), size));
  EXPECT_EQ(size, static_cast<std::int32_t>(out.size()));
  return out;
}

bool ParseInto(AEFValueSet& set, const Bytes& bytes) {
  std::int32_t length = static_cast<std::int32_t>(bytes.size());
  return set.Parse(bytes.data(), length);
}

// One entry: K, key, type, L (little-endian), payload.
Bytes Entry(const std::string& key, std::uint8_t type, std::int32_t length, const Bytes& payload) {
  // Six fixed bytes: the one-byte key length, the type and four length bytes. The length is
  // written as given, so it may disagree with the payload, which the malformed cases rely on.
  Bytes out;
  out.reserve(6 + key.size() + payload.size());
  out.push_back(static_cast<std::uint8_t>(key.size()));
  for (char c : key) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(type);
  // Shifting a negative length fills the high bytes with 0xFF, so -1 gives four 0xFF bytes.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(ValueSetTest, EncodesAStringEntryAsTheDocumentedBytes) {
  AEFValueSet set;
  set.SetString("Result", u"Error");
  // Key length 6, the key, type 16, then length 10 for five two-byte characters with no
  // terminator: 1 + 6 + 1 + 4 + 10 = 22 bytes.
  const Bytes expected = {0x06, 'R',  'e',  's',  'u',  'l',  't',  0x10, 0x0A, 0x00, 0x00,
                          0x00, 0x45, 0x00, 0x72, 0x00, 0x72, 0x00, 0x6F, 0x00, 0x72, 0x00};
  EXPECT_EQ(Encode(set), expected);
  EXPECT_EQ(set.GetSize(), 22);
}

TEST(ValueSetTest, WritesEntriesInUnsignedByteOrderOfTheirKeys) {
  AEFValueSet set;
  // "\xC0x" starts with a byte above every ASCII letter, so unsigned order puts it last, and
  // "Comm" comes before "Command" because it is a prefix of it.
  for (const char* key : {"Version", "Sender", "Result", "Command", "Comm", "\xC0x", "Zed"}) {
    set.SetString(key, u"v");
  }
  std::vector<std::string> keys;
  const Bytes bytes = Encode(set);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t k = bytes[pos];
    keys.emplace_back(reinterpret_cast<const char*>(&bytes[pos + 1]), k);
    // Each entry is its length byte, k key bytes, the type byte, four length bytes and the
    // two-byte payload of u"v".
    pos += 1 + k + 5 + 2;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Comm", "Command", "Result", "Sender", "Version", "Zed",
                                            "\xC0x"}));
}

TEST(ValueSetTest, RoundTripsStringsIntegersNestedSetsAndOpaqueScalars) {
  AEFValueSet set;
  set.SetString("Empty", u"");
  set.SetString("Text", u"Gr\u00fc\u00dfe \u4e16");
  // The negative 32-bit value widens to 64 bits, so its eight bytes come back low byte first with
  // the high four all 0xFF.
  set.SetInt64("Code", static_cast<std::int32_t>(0x80004001u));  // sign-extended
  auto nested = std::make_unique<AEFValueSet>();
  nested->SetString("Inner", u"x");
  auto value = std::make_unique<AEFValue>();
  value->SetSet(std::move(nested));
  set.SetValue("Nested", std::move(value));
  auto opaque = std::make_unique<AEFValue>();
  // The scalar of type 5 is kept as raw bytes and comes back unchanged.
  opaque->SetScalar(5, "\x01\x02\x03");
  set.SetValue("Opaque", std::move(opaque));

  const Bytes bytes = Encode(set);
  AEFValueSet back;
  ASSERT_TRUE(ParseInto(back, bytes));
  EXPECT_EQ(back.GetString("Empty"), u"");
  EXPECT_EQ(back.Find("Empty")->length(), 0);
  EXPECT_EQ(back.GetString("Text"), u"Gr\u00fc\u00dfe \u4e16");
  EXPECT_EQ(back.Find("Code")->bytes(), std::string("\x01\x40\x00\x80\xFF\xFF\xFF\xFF", 8));
  EXPECT_EQ(back.Find("Nested")->set()->GetString("Inner"), u"x");
  EXPECT_EQ(back.Find("Opaque")->bytes(), "\x01\x02\x03");
  // Parsing and then re-encoding gives the same bytes, and so does a set filled by CopyFrom.
  EXPECT_EQ(Encode(back), bytes);

  AEFValueSet copy;
  copy.CopyFrom(back);
  EXPECT_EQ(Encode(copy), bytes);
}

TEST(ValueSetTest, StringsStopAtTheFirstNulAndOddPayloadsEndInALowByte) {
  AEFValueSet set;
  set.SetString("S", std::u16string(u"ab\0cd", 5));
  // Length is counted in bytes: the string stops at its first NUL, leaving two characters, or 4
  // bytes.
  EXPECT_EQ(set.Find("S")->length(), 4);
  EXPECT_EQ(set.GetString("S"), u"ab");

  AEFValueSet odd;
  // With 3 payload bytes the last one is read as the low byte of a final character, so "hi" comes
  // back.
  ASSERT_TRUE(ParseInto(odd, Entry("S", 16, 3, {'h', 0, 'i'})));
  EXPECT_EQ(odd.GetString("S"), u"hi");

  AEFValueSet embedded;
  ASSERT_TRUE(ParseInto(embedded, Entry("S", 16, 6, {'a', 0, 0, 0, 'b', 0})));
  EXPECT_EQ(embedded.GetString("S"), u"a");
  // A missing key reads as the empty string.
  EXPECT_EQ(embedded.GetString("Missing"), u"");
}

TEST(ValueSetTest, ALaterDuplicateKeyReplacesTheEarlierOne) {
  AEFValueSet set;
  // The second entry replaces the first, leaving one entry.
  ASSERT_TRUE(ParseInto(set, Concat({Entry("K", 16, 2, {'a', 0}), Entry("K", 16, 2, {'b', 0})})));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.GetString("K"), u"b");
  EXPECT_EQ(set.Find("K")->type(), kTypeString);
}

TEST(ValueSetTest, AnEmptyInputIsAnEmptySetAndAnEmptySetIsZeroBytes) {
  AEFValueSet set;
  EXPECT_TRUE(ParseInto(set, {}));
  EXPECT_EQ(set.size(), 0u);
  std::int32_t capacity = 0;
  // An empty set serialises to zero bytes, so even a null buffer with capacity 0 succeeds.
  EXPECT_TRUE(set.Serialize(nullptr, capacity));
  EXPECT_EQ(capacity, 0);
}

TEST(ValueSetTest, RefusesMalformedInputAndLeavesTheSetEmpty) {
  const Bytes good = Entry("A", 16, 2, {'a', 0});
  struct Case {
    const char* name;
    Bytes input;
  };
  // A nested payload of 7 bytes cannot hold the 9-byte inner entry, so the nested parse fails even
  // though those bytes exist in the input.
  std::vector<Case> cases = {
      {"payload past the end", Concat({good, Entry("B", 16, 4, {'b', 0})})},
      {"negative length", Concat({good, Entry("B", 3, -1, {})})},
      {"key past the end", Concat({good, Bytes{5, 'a', 'b'}})},
      {"value header cut short", Concat({good, Bytes{1, 'B', 16, 0, 0}})},
      {"nested entry reaching past its payload", Entry("N", 32, 7, Entry("I", 16, 2, {'x', 0}))},
  };
  // These types lie around the accepted 16 and 32, and each is refused even with an empty payload.
  for (int type : {0, 8, 15, 17, 31, 33, 255}) {
    cases.push_back(
        {"invalid type", Concat({good, Entry("B", static_cast<std::uint8_t>(type), 0, {})})});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.input.size()));
    AEFValueSet set;
    set.SetString("Old", u"value");
    EXPECT_FALSE(ParseInto(set, c.input));
    // A failed parse clears the set, removing the entry that was there before it.
    EXPECT_EQ(set.size(), 0u);
  }
}

TEST(ValueSetTest, ANestedSetIsReadOnlyFromItsOwnPayload) {
  // The nested payload holds the same key twice: its re-encoding is shorter than its bytes, and
  // the outer entry after it must still be read from where the nested payload ends.
  const Bytes inner = Concat({Entry("I", 16, 2, {'a', 0}), Entry("I", 16, 2, {'b', 0})});
  // The two inner entries take 18 bytes though they re-encode to 9, so Z must be read 18 bytes
  // after the nested payload starts.
  const Bytes input = Concat({Entry("N", 32, static_cast<std::int32_t>(inner.size()), inner),
                              Entry("Z", 16, 2, {'z', 0})});
  AEFValueSet set;
  ASSERT_TRUE(ParseInto(set, input));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.Find("N")->set()->GetString("I"), u"b");
  EXPECT_EQ(set.GetString("Z"), u"z");
}

TEST(ValueSetTest, RefusesNestingDeeperThanTheBound) {
  auto nestedBytes = [](int depth) {
    // Entry i from the outside holds the depth - 1 - i entries inside it, 6 bytes each.
    Bytes bytes;
    for (int i = 0; i < depth; ++i) {
      // Each header has an empty key, so it is 6 bytes long; for depth 3 the lengths are 12, 6 and
      // 0.
      const Bytes header = Entry("", 32, 6 * (depth - 1 - i), {});
      bytes.insert(bytes.end(), header.begin(), header.end());
    }
    return bytes;
  };
  AEFValueSet set;
  EXPECT_TRUE(ParseInto(set, nestedBytes(kMaxNestingDepth)));
  EXPECT_FALSE(ParseInto(set, nestedBytes(kMaxNestingDepth + 1)));
  // A very deep input is refused as well.
  EXPECT_FALSE(ParseInto(set, nestedBytes(100000)));
}

TEST(ValueSetTest, ATooSmallBufferGetsNothingWrittenAndLearnsTheSize) {
  AEFValueSet set;
  set.SetString("Result", u"Error");
  Bytes buffer(21, 0xEE);
  std::int32_t capacity = 21;
  // Serialize fails, writes nothing and returns the needed 22 in capacity.
  EXPECT_FALSE(set.Serialize(buffer.data(), capacity));
  EXPECT_EQ(capacity, 22);
  EXPECT_EQ(buffer, Bytes(21, 0xEE));
}

TEST(ValueSetTest, AKeyLongerThan255BytesCannotBeWritten) {
  AEFValueSet set;
  // One length byte cannot hold 256, so Serialize fails even with a buffer of GetSize bytes.
  set.SetString(std::string(256, 'k'), u"v");
  Bytes buffer(static_cast<std::size_t>(set.GetSize()));
  std::int32_t capacity = set.GetSize();
  EXPECT_FALSE(set.Serialize(buffer.data(), capacity));
}

}  // namespace
}  // namespace corvane::VelmoraValueSet
