/*
 * Encodes and decodes the channel's typed key/value sets. Each entry is a one-byte key length, the
 * key, then a value: a type byte, a little-endian 32-bit length L and L payload bytes. A nested
 * set's payload is its own entries. AEFValueSet::Parse and AEFValue::Parse call each other down
 * the nesting with a depth count. Serialize likewise recurses, using sizes from GetSize, which
 * must match the bytes actually written. The UTF-8/UTF-16 converters at the end stand apart from
 * the set.
 */
#include "channel/value_set.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace corvane::VelmoraValueSet {
namespace {

// Little-endian: 0x01020304 is written as 04 03 02 01, and a negative value goes out as its
// two's-complement bits.
void WriteInt32(std::uint8_t* out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

std::int32_t ReadInt32(const std::uint8_t* in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return static_cast<std::int32_t>(bits);
}

bool IsScalarType(std::uint8_t type) { return type >= 1 && type <= 7; }

// Sizes are summed in 64 bits and clamped here, so a set too large for the 32-bit length field
// reports INT32_MAX instead of wrapping; AEFValueSet::Serialize refuses that value.
std::int32_t Saturate(std::int64_t size) {
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

AEFValue::AEFValue() = default;
AEFValue::~AEFValue() = default;

// Parse and every setter start here, so no old payload or nested set survives a change of type.
void AEFValue::Reset() {
  _type = kTypeEmpty;
  _data.reset();
  _set.reset();
  _length = 0;
}

// Values without a payload, such as sets, give an empty view; for strings the two terminator bytes
// lie past _length and are left out.
std::string_view AEFValue::bytes() const {
  if (!_data) return {};
  return {reinterpret_cast<const char*>(_data.get()), static_cast<std::size_t>(_length)};
}

// A set's size comes from re-encoding it rather than from _length, because a parsed set's _length
// is the byte count it came from. Example: a set holding only key "id" with an Int64 gives 5 + 16
// = 21.
std::int32_t AEFValue::GetSize() const {
  if (_type == kTypeSet) return Saturate(5 + static_cast<std::int64_t>(_set ? _set->GetSize() : 0));
  return Saturate(5 + static_cast<std::int64_t>(_length));
}

bool AEFValue::Serialize(std::uint8_t* buffer, std::int32_t capacity) const {
  if (capacity < 5) return false;
  buffer[0] = _type;
  if (_type == kTypeSet) {
    if (!_set) return false;
    // L for a nested set is its encoded size, so a reader advances past exactly the bytes written
    // after it.
    const std::int32_t nested = _set->GetSize();
    WriteInt32(buffer + 1, nested);
    std::int32_t nestedCapacity = capacity - 5;
    return _set->Serialize(buffer + 5, nestedCapacity);
  }
  WriteInt32(buffer + 1, _length);
  if (!IsScalarType(_type) && _type != kTypeString) return false;
  if (_length > capacity - 5) return false;
  if (_length > 0) std::memcpy(buffer + 5, _data.get(), static_cast<std::size_t>(_length));
  return true;
}

// Because of the Reset, a failed parse leaves an empty value; _type and _length are stored only at
// the end, once the payload is in place.
bool AEFValue::Parse(const std::uint8_t* data, std::int32_t remaining, int depth) {
  Reset();
  if (remaining < 5) return false;
  const std::uint8_t type = data[0];
  const std::int32_t length = ReadInt32(data + 1);
  // Since remaining is at least 5, the bound cannot overflow. With remaining 20, any length over
  // 15 is refused, so a value never reads past its input.
  if (length < 0 || length > remaining - 5) return false;
  const std::uint8_t* payload = data + 5;
  if (IsScalarType(type) || type == kTypeString) {
    // Strings get two zero bytes after the payload, so the buffer ends in a UTF-16 NUL while
    // _length counts only the payload.
    const std::size_t extra = type == kTypeString ? 2 : 0;
    _data = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(length) + extra);
    if (length > 0) std::memcpy(_data.get(), payload, static_cast<std::size_t>(length));
    if (extra) _data[length] = _data[length + 1] = 0;
  } else if (type == kTypeSet) {
    // A top-level set parses its values at depth 0 and each nested set adds one, so at most
    // kMaxNestingDepth sets nest below the top.
    if (depth + 1 > kMaxNestingDepth) return false;
    auto nested = std::make_unique<AEFValueSet>();
    std::int32_t nestedLength = length;
    // The nested set sees only its own L bytes, so its entries cannot run into the entries that
    // follow.
    if (!nested->Parse(payload, nestedLength, depth + 1)) return false;
    _set = std::move(nested);
  } else {
    return false;
  }
  _type = type;
  _length = length;
  return true;
}

void AEFValue::SetScalar(std::uint8_t type, std::string_view payload) {
  Reset();
  _type = type;
  _length = static_cast<std::int32_t>(payload.size());
  _data = std::make_unique<std::uint8_t[]>(payload.size());
  std::memcpy(_data.get(), payload.data(), payload.size());
}

void AEFValue::SetString(std::u16string_view text) {
  Reset();
  // find returns npos when there is no NUL, and min turns that into the full length, so the text
  // is cut at its first NUL or taken whole.
  const std::size_t units = std::min(text.find(u'\0'), text.size());
  _type = kTypeString;
  // Code units are stored low byte first: u"Hi" becomes 48 00 69 00 plus the terminator 00 00,
  // with _length 4.
  _length = static_cast<std::int32_t>(2 * units);
  _data = std::make_unique<std::uint8_t[]>(2 * units + 2);
  for (std::size_t i = 0; i < units; ++i) {
    _data[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    _data[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  _data[2 * units] = _data[2 * units + 1] = 0;
}

void AEFValue::SetSet(std::unique_ptr<AEFValueSet> set) {
  Reset();
  _type = kTypeSet;
  _set = std::move(set);
  _length = _set ? _set->GetSize() : 0;
}

// Each entry costs its key-length byte, the key and the value's own size: key "id" with an Int64
// is 1 + 2 + (5 + 8) = 16.
std::int32_t AEFValueSet::GetSize() const {
  std::int64_t size = 0;
  for (const auto& [key, value] : _values) {
    size += 1 + static_cast<std::int64_t>(key.size()) + value->GetSize();
  }
  return Saturate(size);
}

// The size is computed up front, so a buffer that is too small fails before any byte is written,
// and the caller still learns the needed size from capacity.
bool AEFValueSet::Serialize(std::uint8_t* buffer, std::int32_t& capacity) const {
  const std::int32_t given = capacity;
  const std::int32_t size = GetSize();
  capacity = size;
  if (given < size || size == std::numeric_limits<std::int32_t>::max()) return false;
  std::int32_t position = 0;
  for (const auto& [key, value] : _values) {
    if (key.size() > 255) return false;
    const auto k = static_cast<std::int32_t>(key.size());
    buffer[position] = static_cast<std::uint8_t>(k);
    std::memcpy(buffer + position + 1, key.data(), key.size());
    // Each value gets what is left of the size computed above, which the check on given guarantees
    // the buffer holds.
    if (!value->Serialize(buffer + position + 1 + k, size - position - 1 - k)) return false;
    position += 1 + k + value->GetSize();
  }
  return true;
}

// The set is cleared here and again on each failure, so it ends up holding the whole input or
// nothing.
bool AEFValueSet::Parse(const std::uint8_t* data, std::int32_t& length, int depth) {
  Clear();
  if (length < 0 || depth > kMaxNestingDepth) return false;
  std::int32_t position = 0;
  while (position < length) {
    const std::int32_t k = data[position];
    // Written as length - position - 1 so the sum cannot overflow; the value parse below bounds
    // the rest the same way.
    if (k > length - position - 1) {
      Clear();
      return false;
    }
    std::string key(reinterpret_cast<const char*>(data + position + 1),
                    static_cast<std::size_t>(k));
    auto value = std::make_unique<AEFValue>();
    if (!value->Parse(data + position + 1 + k, length - position - 1 - k, depth)) {
      Clear();
      return false;
    }
    // A nested set is bounded by its own L bytes: advance by L, whatever re-encoding it would
    // give (a nested duplicate key shrinks the set but not the bytes it came from).
    position += k + 6 + value->length();
    // A repeated key replaces the earlier entry.
    _values[std::move(key)] = std::move(value);
  }
  // Every value's L is bounded by the bytes left, so position ends exactly at length; an empty
  // input gives an empty set and true.
  length = position;
  return true;
}

const AEFValue* AEFValueSet::Find(const std::string& key) const {
  const auto found = _values.find(key);
  return found == _values.end() ? nullptr : found->second.get();
}

// Copying through the encoding gives each copy its own payload and nested sets. Values that fail
// to serialize, such as type-0 ones, are skipped. Existing entries stay unless a key from other
// replaces them.
void AEFValueSet::CopyFrom(const AEFValueSet& other) {
  for (const auto& [key, value] : other._values) {
    const std::int32_t size = value->GetSize();
    auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
    if (!value->Serialize(buffer.get(), size)) continue;
    auto copy = std::make_unique<AEFValue>();
    if (!copy->Parse(buffer.get(), size)) continue;
    _values[key] = std::move(copy);
  }
}

void AEFValueSet::SetValue(const std::string& key, std::unique_ptr<AEFValue> value) {
  _values[key] = std::move(value);
}

void AEFValueSet::SetString(const std::string& key, std::u16string_view text) {
  auto value = std::make_unique<AEFValue>();
  value->SetString(text);
  SetValue(key, std::move(value));
}

// Stored as eight little-endian bytes of type 3: -1 becomes eight FF bytes, and 1 becomes 01
// followed by seven 00.
void AEFValueSet::SetInt64(const std::string& key, std::int64_t number) {
  char bytes[8];
  const auto bits = static_cast<std::uint64_t>(number);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(bits >> (8 * i));
  auto value = std::make_unique<AEFValue>();
  value->SetScalar(kTypeInt64, std::string_view(bytes, 8));
  SetValue(key, std::move(value));
}

std::u16string AEFValueSet::GetString(const std::string& key) const {
  const AEFValue* value = Find(key);
  if (!value || value->type() != kTypeString) return {};
  const std::string_view bytes = value->bytes();
  std::u16string text;
  // An odd final byte is the low byte of a last code unit whose high byte is zero.
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const auto low = static_cast<std::uint8_t>(bytes[i]);
    const auto high = i + 1 < bytes.size() ? static_cast<std::uint8_t>(bytes[i + 1]) : 0;
    const auto unit = static_cast<char16_t>(low | (high << 8));
    // Stops at the first zero unit, matching how SetString cuts its input.
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = 0xFFFD;
    std::size_t n = 1;
    // The lead byte decides the sequence length and its payload bits; bytes 80-BF and F8-FF match
    // no branch and keep U+FFFD.
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    }
    if (n > 1) {
      // The end check comes first, so a sequence cut short by the end of the text never reads past
      // it.
      bool valid = i + n <= text.size();
      for (std::size_t j = 1; valid && j < n; ++j) {
        const auto cc = static_cast<unsigned char>(text[i + j]);
        valid = (cc & 0xC0) == 0x80;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // A bad sequence becomes U+FFFD and consumes only its lead byte, so the next byte is
      // examined again as a possible lead.
      if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD, n = 1;
    } else if (c >= 0x80) {
      cp = 0xFFFD;
    }
    // U+1F600 becomes 0xF600 after the subtraction, giving D800 + 3D = D83D and DC00 + 200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A high surrogate followed by a low one is combined. A lone surrogate of either kind becomes
    // U+FFFD, written as EF BF BD.
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    // Lengths by range: U+00E9 is C3 A9, and U+20AC is E2 82 AC.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace corvane::VelmoraValueSet
