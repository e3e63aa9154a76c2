// The machine's registry (HKEY_LOCAL_MACHINE), file-backed: every key is a folder below
//   $CORVANE_ROOT/etc/corvane/registry/HKLM
// holding its values in the file ".values", one per line in the form
//   "Name"=dword:0000002a      or      "Name"="text"   (\" and \\ escaped)
// Key names are matched without regard to case. In the 32-bit view, keys below SOFTWARE live
// below SOFTWARE\WOW6432Node. The key HARDWARE\DESCRIPTION\System\BIOS is read from the
// machine's DMI data (its "BaseBoardProduct" is the board name) unless the root holds that key.
#pragma once

#include <memory>
#include <string>

#include "platform/errors.h"

namespace corvane::platform {

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr DWORD KEY_QUERY_VALUE = 0x1;
inline constexpr DWORD KEY_SET_VALUE = 0x2;
inline constexpr DWORD KEY_WOW64_64KEY = 0x100;
inline constexpr DWORD KEY_WOW64_32KEY = 0x200;

inline constexpr DWORD RRF_RT_REG_SZ = 0x2;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x10;
inline constexpr DWORD RRF_SUBKEY_WOW6432KEY = 0x20000;

// An open key of HKEY_LOCAL_MACHINE. Every call returns 0 or the Win32 error.
class RegistryKey {
 public:
  // ERROR_FILE_NOT_FOUND when the key does not exist.
  static DWORD Open(const std::string& subKey, DWORD samDesired, std::unique_ptr<RegistryKey>* key);
  // Opens the key, creating it and its missing parents.
  static DWORD Create(const std::string& subKey, DWORD samDesired,
                      std::unique_ptr<RegistryKey>* key);

  // ERROR_FILE_NOT_FOUND when the value is missing, ERROR_UNSUPPORTED_TYPE when it has another
  // type than asked for.
  DWORD GetDword(const std::string& name, DWORD* value) const;
  DWORD GetString(const std::string& name, std::string* value) const;
  DWORD SetDword(const std::string& name, DWORD value);
  DWORD SetString(const std::string& name, const std::string& value);
  DWORD DeleteValue(const std::string& name);

 private:
  RegistryKey(std::string folder, DWORD access, bool fromDmi)
      : _folder(std::move(folder)), _access(access), _fromDmi(fromDmi) {}
  static DWORD OpenKey(const std::string& subKey, DWORD samDesired, bool create,
                       std::unique_ptr<RegistryKey>* key);
  DWORD SetValue(const std::string& name, DWORD type, const std::string& data);

  std::string _folder;  // empty for the key made from DMI data
  DWORD _access;
  bool _fromDmi;
};

// RegGetValue for one typed value: opens `subKey` (32-bit view with RRF_SUBKEY_WOW6432KEY),
// reads `name` and checks its type against the RRF_RT_ flag.
DWORD RegGetDword(const std::string& subKey, const std::string& name, DWORD flags, DWORD* value);

}  // namespace corvane::platform
