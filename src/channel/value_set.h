// AEFValue and AEFValueSet: the typed key/value set that every message of the local command
// channel carries, and its flat encoding (entries in key order: K, key, type, L, payload; all
// integers little-endian). Failures are reported by false results; nothing here throws.
//
// Parsing is meant for untrusted input: a parse reads only the bytes it is given, nested sets
// only their own payload, and nesting deeper than kMaxNestingDepth is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::VelmoraValueSet {

// Type codes of the encoding.
inline constexpr std::uint8_t kTypeEmpty = 0;
inline constexpr std::uint8_t kTypeInt64 = 3;  // the one scalar this system writes
inline constexpr std::uint8_t kTypeString = 16;
inline constexpr std::uint8_t kTypeSet = 32;

// The deepest nesting a parse accepts; real messages are flat.
inline constexpr int kMaxNestingDepth = 32;

class AEFValueSet;

class AEFValue {
 public:
  AEFValue();
  virtual ~AEFValue();
  AEFValue(const AEFValue&) = delete;
  AEFValue& operator=(const AEFValue&) = delete;

  std::uint8_t type() const { return _type; }
  std::int32_t length() const { return _length; }
  // The payload bytes of a scalar or string value (for strings, without the terminator).
  std::string_view bytes() const;
  // The nested set of a type-32 value, or none.
  const AEFValueSet* set() const { return _set.get(); }

  // 5 + payload size (for a nested set, its encoded size).
  std::int32_t GetSize() const;
  // Writes type, length and payload; false for type 0, an invalid type, or too small a buffer.
  bool Serialize(std::uint8_t* buffer, std::int32_t capacity) const;
  // Reads one value from `remaining` bytes; false when they do not hold a valid value.
  bool Parse(const std::uint8_t* data, std::int32_t remaining, int depth = 0);

  // Makes this a scalar of `type` (1 to 7) holding `payload`, or a string of code units.
  void SetScalar(std::uint8_t type, std::string_view payload);
  void SetString(std::u16string_view text);
  void SetSet(std::unique_ptr<AEFValueSet> set);

 private:
  void Reset();

  std::uint8_t _type = kTypeEmpty;
  std::unique_ptr<std::uint8_t[]> _data;  // scalars and strings (strings: + 2 zero bytes)
  std::unique_ptr<AEFValueSet> _set;      // type 32
  std::int32_t _length = 0;
};

// Keys compare as unsigned bytes, the shorter first when one is a prefix of the other, which is
// std::string's own order for char_traits<char> (memcmp).
class AEFValueSet {
 public:
  AEFValueSet() = default;
  virtual ~AEFValueSet() = default;
  AEFValueSet(const AEFValueSet&) = delete;
  AEFValueSet& operator=(const AEFValueSet&) = delete;

  std::int32_t GetSize() const;
  // Writes the set; `capacity` holds the encoded size on return in every case. False when the
  // capacity is too small (nothing written), a key is longer than 255 bytes or a value fails.
  bool Serialize(std::uint8_t* buffer, std::int32_t& capacity) const;
  // Reads the whole input; on failure the set is left empty.
  bool Parse(const std::uint8_t* data, std::int32_t& length, int depth = 0);
  void Clear() { _values.clear(); }

  bool Contains(const std::string& key) const { return _values.count(key) != 0; }
  const AEFValue* Find(const std::string& key) const;
  // Deep copy of each entry of `other` (through its encoding); entries that fail are skipped.
  void CopyFrom(const AEFValueSet& other);
  void SetString(const std::string& key, std::u16string_view text);
  void SetInt64(const std::string& key, std::int64_t value);
  // Stores an owned value under `key`, replacing what was there.
  void SetValue(const std::string& key, std::unique_ptr<AEFValue> value);
  // The string up to its first NUL; empty when missing or not a string.
  std::u16string GetString(const std::string& key) const;

  std::size_t size() const { return _values.size(); }
  const std::map<std::string, std::unique_ptr<AEFValue>>& entries() const { return _values; }

 private:
  std::map<std::string, std::unique_ptr<AEFValue>> _values;
};

// Little helpers for the narrow/UTF-16 boundary of the channel: ASCII and UTF-8 to code units
// and back (invalid sequences become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

}  // namespace corvane::VelmoraValueSet
