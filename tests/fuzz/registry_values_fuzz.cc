// links: corvane_platform
// A key's value file, as a person or another program may have left it: reading it never fails
// badly, and rewriting it for another value keeps every value that could be read before.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/registry.h"

namespace corvane::fuzz {
namespace {

using platform::DWORD;
using platform::RegistryKey;

constexpr const char* kKey = "SOFTWARE\\Corvane\\Fuzz";
constexpr const char* kKeyFolder = "/etc/corvane/registry/HKLM/SOFTWARE/Corvane/Fuzz";
constexpr const char* kProbe = "fuzz probe";
// A text with both escaped characters, which the file must carry through.
constexpr const char* kProbeText = "say \"hi\" \\ bye";
constexpr std::size_t kMaxNames = 32;

struct Reading {
  DWORD dwordError;
  DWORD dword;
  DWORD stringError;
  std::string text;
  bool operator==(const Reading&) const = default;
};

Reading Read(const RegistryKey& key, const std::string& name) {
  Reading reading{};
  reading.dwordError = key.GetDword(name, &reading.dword);
  reading.stringError = key.GetString(name, &reading.text);
  return reading;
}

// The quoted name at the start of each line, escapes taken away: the names the file may hold.
std::set<std::string> NamesIn(const std::string& text) {
  std::set<std::string> names = {"", "a", kProbe};
  std::size_t start = 0;
  while (start < text.size() && names.size() < kMaxNames) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text[start] == '"') {
      std::string name;
      for (std::size_t i = start + 1; i < end && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < end) ++i;
        name += text[i];
      }
      names.insert(name);
    }
    start = end + 1;
  }
  return names;
}

// Value names match without regard to case.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::unique_ptr<RegistryKey> OpenKey() {
  std::unique_ptr<RegistryKey> key;
  const DWORD error =
      RegistryKey::Open(kKey, platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE, &key);
  FUZZ_CHECK(error == platform::ERROR_SUCCESS, "cannot open the key: " + std::to_string(error));
  return key;
}

void CheckValues(const std::string& text) {
  const std::string folder = FuzzRoot() + kKeyFolder;
  std::filesystem::create_directories(folder);
  WriteBytes(folder + "/.values", text);
  std::unique_ptr<RegistryKey> key = OpenKey();
  const std::set<std::string> names = NamesIn(text);
  std::vector<Reading> before;
  for (const std::string& name : names) before.push_back(Read(*key, name));

  FUZZ_CHECK(key->SetString(kProbe, kProbeText) == platform::ERROR_SUCCESS, "cannot set a value");
  std::string probe;
  FUZZ_CHECK(key->GetString(kProbe, &probe) == platform::ERROR_SUCCESS && probe == kProbeText,
             "the value just set reads back as '" + probe + "'");
  FUZZ_CHECK(key->DeleteValue(kProbe) == platform::ERROR_SUCCESS, "cannot delete a value");

  std::size_t i = 0;
  for (const std::string& name : names) {
    const Reading after = Read(*key, name);
    if (!SameName(name, kProbe)) {
      FUZZ_CHECK(after == before[i], "value '" + name + "' changed when the file was rewritten");
    }
    ++i;
  }
}

}  // namespace
}  // namespace corvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::fuzz::CheckValues(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
