/*
 * Backs each registry key with a folder below the hive and its values with a ".values" text file.
 * Opening a key splits the path, applies the 32-bit view, then walks folders case-insensitively,
 * creating missing ones under the hive's lock only for Create. When the BIOS key has no folder,
 * Open gives a read-only key answered from the DMI board name. Reads reparse the file on every
 * call without locking; writes lock the hive, reparse, change the map and rewrite the whole file.
 */
#include "platform/registry.h"

#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/root.h"

namespace corvane::platform {
namespace {

constexpr const char* kDmiBoardName = "/sys/class/dmi/id/board_name";

struct Value {
  DWORD type = REG_NONE;
  std::string data;  // REG_SZ: the text; REG_DWORD: the decimal number
};
using Values = std::map<std::string, Value>;  // keyed by the lower-case name

std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string HiveFolder() { return RootPath("/etc/corvane/registry/HKLM"); }
std::string ValuesPath(const std::string& folder) { return folder + "/.values"; }

// The key path's parts; nullopt for an empty part or one that is not a plain name.
std::optional<std::vector<std::string>> SplitKey(const std::string& subKey, DWORD samDesired) {
  std::vector<std::string> parts;
  std::istringstream in(subKey);
  for (std::string part; std::getline(in, part, '\\');) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos)
      return std::nullopt;
    parts.push_back(part);
  }
  // With KEY_WOW64_32KEY, "Software\Corvane" becomes "Software\WOW6432Node\Corvane"; a path whose
  // second part already is WOW6432Node is left alone, so the node is never inserted twice.
  if ((samDesired & KEY_WOW64_32KEY) && !parts.empty() && Lower(parts[0]) == "software" &&
      (parts.size() < 2 || Lower(parts[1]) != "wow6432node"))
    parts.insert(parts.begin() + 1, "WOW6432Node");
  return parts;
}

bool IsBiosKey(const std::vector<std::string>& parts) {
  static const std::vector<std::string> bios = {"hardware", "description", "system", "bios"};
  if (parts.size() != bios.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i)
    if (Lower(parts[i]) != bios[i]) return false;
  return true;
}

// The sub-folder of `folder` whose name matches `part` without regard to case.
std::optional<std::string> FindChild(const std::string& folder, const std::string& part) {
  // The exact spelling is tried first, so the common case needs no directory listing; only on a
  // miss are the listed names compared in lower case, and the first match in the listing wins.
  if (PathIsDirectory(folder + "/" + part)) return folder + "/" + part;
  std::vector<DirectoryEntry> entries;
  if (ListDirectory(folder, &entries) != ERROR_SUCCESS) return std::nullopt;
  for (const auto& entry : entries)
    if (entry.attributes.directory && Lower(entry.name) == Lower(part))
      return folder + "/" + entry.name;
  return std::nullopt;
}

// The key's folder, created with its missing parents when `create` (which requires the hive's
// lock, so no other writer makes a folder meanwhile).
std::optional<std::string> ResolveKey(const std::vector<std::string>& parts, bool create) {
  std::string folder = HiveFolder();
  for (const auto& part : parts) {
    auto child = FindChild(folder, part);
    if (!child) {
      // A missing part ends the walk unless creating; a created folder takes the spelling the
      // caller gave.
      if (!create || CreateDirectory(folder + "/" + part) != ERROR_SUCCESS) return std::nullopt;
      child = folder + "/" + part;
    }
    folder = *child;
  }
  return folder;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash takes the next character literally: a\"b gives a"b; a lone backslash at the very
    // end is kept as it is.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Reads a quoted string starting at text[pos] == '"'; advances pos past the closing quote.
std::optional<std::string> TakeQuoted(const std::string& text, size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string raw;
  for (++pos; pos < text.size(); ++pos) {
    // Escape pairs stay raw here so that an escaped quote does not end the string; an unclosed
    // quote gives nullopt.
    if (text[pos] == '\\' && pos + 1 < text.size()) {
      raw += text[pos];
      raw += text[++pos];
    } else if (text[pos] == '"') {
      ++pos;
      return Unescape(raw);
    } else {
      raw += text[pos];
    }
  }
  return std::nullopt;
}

std::map<std::string, std::pair<std::string, Value>> ParseValues(const std::string& text) {
  std::map<std::string, std::pair<std::string, Value>> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t pos = 0;
    const auto name = TakeQuoted(line, pos);
    // A line that does not start with a quoted name and '=' is skipped, and since writers reparse
    // and rewrite the whole file, such a line disappears on the next write.
    if (!name || pos >= line.size() || line[pos] != '=') continue;
    ++pos;
    Value value;
    if (line.compare(pos, 6, "dword:") == 0) {
      try {
        value.type = REG_DWORD;
        // The hex is masked to 32 bits and kept as decimal: dword:0000002a is stored as "42". Text
        // that is not hex makes stoul throw and the line is skipped.
        value.data = std::to_string(std::stoul(line.substr(pos + 6), nullptr, 16) & 0xFFFFFFFFu);
      } catch (const std::exception&) {
        continue;
      }
    } else if (const auto text = TakeQuoted(line, pos)) {
      value.type = REG_SZ;
      value.data = *text;
    } else {
      continue;
    }
    // When names repeat in any case, the last line wins and keeps its own spelling.
    values[Lower(*name)] = {*name, value};
  }
  return values;
}

std::string FormatValues(const std::map<std::string, std::pair<std::string, Value>>& values) {
  std::string text;
  char dword[16];
  for (const auto& [lower, entry] : values) {
    const auto& [name, value] = entry;
    text += "\"" + Escape(name) + "\"=";
    if (value.type == REG_DWORD) {
      // Turns the decimal back into 8 hex digits: "42" gives 0000002a. Lines come out ordered by
      // lower-case name.
      std::snprintf(dword, sizeof dword, "%08lx", std::stoul(value.data));
      text += std::string("dword:") + dword + "\n";
    } else {
      text += "\"" + Escape(value.data) + "\"\n";
    }
  }
  return text;
}

std::optional<std::string> DmiBoardName() {
  auto text = ReadFile(kDmiBoardName);
  if (!text) return std::nullopt;
  while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back()))) text->pop_back();
  return text;
}

}  // namespace

DWORD RegistryKey::OpenKey(const std::string& subKey, DWORD samDesired, bool create,
                           std::unique_ptr<RegistryKey>* key) {
  const auto parts = SplitKey(subKey, samDesired);
  if (!parts) return ERROR_BADKEY;
  // The first walk never creates, so opening an existing key needs no lock.
  auto folder = ResolveKey(*parts, false);
  // The DMI key is used only when no folder exists and nothing is being created; a Create of the
  // BIOS key makes a real folder, and from then on Open finds that folder instead.
  if (!folder && IsBiosKey(*parts) && !create) {
    key->reset(new RegistryKey("", samDesired, true));
    return ERROR_SUCCESS;
  }
  if (!folder && !create) return ERROR_FILE_NOT_FOUND;
  if (!folder) {
    // The hive's folder holds the lock file, so it is made before the lock can be taken; making
    // it is safe in any number of processes at once.
    if (CreateFolders(HiveFolder()) != ERROR_SUCCESS) return ERROR_ACCESS_DENIED;
    FileLock lock(HiveFolder() + "/.lock");
    if (!lock.locked()) return ERROR_ACCESS_DENIED;
    // The walk is repeated under the lock because another process may have made some of the
    // folders since the first attempt.
    folder = ResolveKey(*parts, true);
  }
  // Reached when a folder could not be created.
  if (!folder) return ERROR_ACCESS_DENIED;
  key->reset(new RegistryKey(*folder, samDesired, false));
  return ERROR_SUCCESS;
}

DWORD RegistryKey::Open(const std::string& subKey, DWORD samDesired,
                        std::unique_ptr<RegistryKey>* key) {
  return OpenKey(subKey, samDesired, false, key);
}

DWORD RegistryKey::Create(const std::string& subKey, DWORD samDesired,
                          std::unique_ptr<RegistryKey>* key) {
  return OpenKey(subKey, samDesired, true, key);
}

DWORD RegistryKey::GetDword(const std::string& name, DWORD* value) const {
  if ((_access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  // The DMI key holds only BaseBoardProduct, as a string, so a DWORD read of it gets
  // ERROR_UNSUPPORTED_TYPE and any other name is not found.
  if (_fromDmi)
    return Lower(name) == "baseboardproduct" && DmiBoardName() ? ERROR_UNSUPPORTED_TYPE
                                                               : ERROR_FILE_NOT_FOUND;
  // A missing ".values" file reads as a key without values, so every lookup is not found.
  const auto values = ParseValues(ReadFile(ValuesPath(_folder)).value_or(""));
  const auto it = values.find(Lower(name));
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  if (it->second.second.type != REG_DWORD) return ERROR_UNSUPPORTED_TYPE;
  *value = static_cast<DWORD>(std::stoul(it->second.second.data));
  return ERROR_SUCCESS;
}

DWORD RegistryKey::GetString(const std::string& name, std::string* value) const {
  if ((_access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (_fromDmi) {
    const auto board = Lower(name) == "baseboardproduct" ? DmiBoardName() : std::nullopt;
    if (!board) return ERROR_FILE_NOT_FOUND;
    *value = *board;
    return ERROR_SUCCESS;
  }
  const auto values = ParseValues(ReadFile(ValuesPath(_folder)).value_or(""));
  const auto it = values.find(Lower(name));
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  if (it->second.second.type != REG_SZ) return ERROR_UNSUPPORTED_TYPE;
  *value = it->second.second.data;
  return ERROR_SUCCESS;
}

DWORD RegistryKey::SetValue(const std::string& name, DWORD type, const std::string& data) {
  if ((_access & KEY_SET_VALUE) == 0 || _fromDmi) return ERROR_ACCESS_DENIED;
  // A line break would split the value's line and break the one-value-per-line format.
  if (name.find_first_of("\r\n") != std::string::npos ||
      data.find_first_of("\r\n") != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  FileLock lock(HiveFolder() + "/.lock");
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  auto values = ParseValues(ReadFile(ValuesPath(_folder)).value_or(""));
  // An existing entry keeps its first spelling: setting "foo" over "Foo" leaves the name "Foo".
  auto& entry = values[Lower(name)];
  if (entry.first.empty()) entry.first = name;
  entry.second = {type, data};
  // Reading, changing and writing under the lock keeps concurrent writers from dropping each
  // other's values; the atomic replace lets readers, which take no lock, see either the old file
  // or the new one.
  return WriteFileAtomically(ValuesPath(_folder), FormatValues(values), 0644);
}

DWORD RegistryKey::SetDword(const std::string& name, DWORD value) {
  return SetValue(name, REG_DWORD, std::to_string(value));
}

DWORD RegistryKey::SetString(const std::string& name, const std::string& value) {
  return SetValue(name, REG_SZ, value);
}

DWORD RegistryKey::DeleteValue(const std::string& name) {
  if ((_access & KEY_SET_VALUE) == 0 || _fromDmi) return ERROR_ACCESS_DENIED;
  FileLock lock(HiveFolder() + "/.lock");
  if (!lock.locked()) return ERROR_ACCESS_DENIED;
  auto values = ParseValues(ReadFile(ValuesPath(_folder)).value_or(""));
  if (values.erase(Lower(name)) == 0) return ERROR_FILE_NOT_FOUND;
  return WriteFileAtomically(ValuesPath(_folder), FormatValues(values), 0644);
}

DWORD RegGetDword(const std::string& subKey, const std::string& name, DWORD flags, DWORD* value) {
  // Only DWORD reads are served; flags that ask for a string alone give ERROR_INVALID_PARAMETER.
  if ((flags & RRF_RT_REG_DWORD) == 0) return ERROR_INVALID_PARAMETER;
  // RRF_SUBKEY_WOW6432KEY selects the 32-bit view, which places keys below SOFTWARE under
  // WOW6432Node.
  const DWORD view = (flags & RRF_SUBKEY_WOW6432KEY) ? KEY_WOW64_32KEY : 0;
  std::unique_ptr<RegistryKey> key;
  const DWORD error = RegistryKey::Open(subKey, KEY_QUERY_VALUE | view, &key);
  if (error != ERROR_SUCCESS) return error;
  return key->GetDword(name, value);
}

}  // namespace corvane::platform
