/*
 * Answers WMI-style calls from files below the root. ConnectServer maps a backslash namespace to a
 * folder. CreateInstanceEnum, GetObject and ExecMethod each resolve a class folder in it and read
 * the InstanceName and method files at call time, so nothing is cached. A caller gets input
 * parameters from WmiClass::GetMethod, fills them with WmiObject::Put and passes them to
 * ExecMethod, which answers in a fresh WmiObject whose sint32 output comes from the file named
 * after the input. A property's empty variant state means declared but unset.
 */
#include "platform/wmi_device.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>

#include "platform/file_system.h"
#include "platform/root.h"

namespace corvane::platform {
namespace {

constexpr const char* kInstanceNameProperty = "InstanceName";

std::string WmiFolder() { return RootPath("/etc/corvane/wmi"); }

// A name that stays one folder below its parent.
bool IsPlainName(const std::string& name) {
  // Refuses "", ".", ".." and names containing '/', so joining the name onto a folder reaches
  // exactly one folder below it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string Trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  // All-whitespace text gives ""; " abc\n" gives "abc".
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  // Compares byte by byte, folding case through tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

template <typename Number>
std::optional<Number> ParseWhole(const std::string& text, int base) {
  Number value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  // from_chars must consume the whole text: "12a" fails, and so does "4294967296" for uint32.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A number property's value from text: unsigned decimal for uint32, signed for sint32.
std::optional<std::int64_t> NumberFromText(const std::string& text, DWORD cimType) {
  if (cimType == CIM_UINT32) {
    // A leading sign is refused for uint32; values up to 4294967295 fit the int64 unchanged.
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    return ParseWhole<std::uint32_t>(text, 10);
  }
  // Any type other than CIM_UINT32 parses as signed 32-bit.
  return ParseWhole<std::int32_t>(text, 10);
}

// A status file's 32-bit number: decimal (possibly negative) or 0x hex, kept as its bit pattern.
std::optional<std::int64_t> StatusFromText(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // "0xFFFFFFFF" gives -1 as a bit pattern.
    const auto hex = ParseWhole<std::uint32_t>(text.substr(2), 16);
    if (!hex) return std::nullopt;
    return static_cast<std::int32_t>(*hex);
  }
  // Signed parsing comes first: "-5" stays -5, while "4294967295" fails as int32 and, parsed as
  // uint32, becomes -1.
  if (const auto negative = ParseWhole<std::int32_t>(text, 10)) return *negative;
  if (const auto positive = ParseWhole<std::uint32_t>(text, 10))
    return static_cast<std::int32_t>(*positive);
  return std::nullopt;
}

struct MethodSignature {
  std::string input;
  std::string output;
};

std::optional<MethodSignature> ReadSignature(const std::string& classFolder,
                                             const std::string& method) {
  // The method name must be plain, so its files stay inside the class folder.
  if (!IsPlainName(method)) return std::nullopt;
  const auto text = ReadFile(classFolder + "/" + method + "/signature");
  if (!text) return std::nullopt;
  std::istringstream words(*text);
  MethodSignature signature;
  std::string extra;
  // Exactly two words are required; one word or a third word makes the method count as missing.
  if (!(words >> signature.input >> signature.output) || (words >> extra)) return std::nullopt;
  return signature;
}

// The class's folder; nullopt when the class does not exist.
std::optional<std::string> ClassFolder(const std::string& namespaceFolder,
                                       const std::string& className) {
  if (!IsPlainName(className)) return std::nullopt;
  std::string folder = namespaceFolder + "/" + className;
  if (!PathIsDirectory(folder)) return std::nullopt;
  return folder;
}

std::optional<std::string> InstanceNameOf(const std::string& classFolder) {
  const auto text = ReadFile(classFolder + "/" + kInstanceNameProperty);
  if (!text) return std::nullopt;
  // Trimming keeps a trailing newline in the file out of the name.
  return Trim(*text);
}

struct ObjectPath {
  std::string className;
  std::string instanceName;
};

// "Class.InstanceName=\"name\"" with \\ and \" escaped inside the quotes.
std::optional<ObjectPath> ParseObjectPath(const std::string& path) {
  const auto dot = path.find('.');
  const auto equals = path.find('=', dot);
  // The property name between the dot and '=' must be InstanceName in any case.
  if (dot == std::string::npos || equals == std::string::npos) return std::nullopt;
  ObjectPath parsed{path.substr(0, dot), {}};
  if (!EqualsIgnoringCase(path.substr(dot + 1, equals - dot - 1), kInstanceNameProperty))
    return std::nullopt;
  const std::string quoted = path.substr(equals + 1);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c == '\\' && i + 2 < quoted.size() && (quoted[i + 1] == '\\' || quoted[i + 1] == '"'))
      c = quoted[++i];
    parsed.instanceName += c;
  }
  return parsed;
}

}  // namespace

void WmiObject::Declare(const std::string& name, DWORD cimType) {
  // Declaring again resets both the type and the value.
  _properties[name] = Property{cimType, std::monostate()};
}

HRESULT WmiObject::Put(const std::string& name, const std::string& text, DWORD cimType) {
  const auto found = _properties.find(name);
  if (found == _properties.end()) return WBEM_E_NOT_FOUND;
  Property& property = found->second;
  // A cimType of 0 accepts any property type.
  if (cimType != 0 && cimType != property.cimType) return WBEM_E_TYPE_MISMATCH;
  if (property.cimType == CIM_STRING) {
    // String properties take the text verbatim.
    property.value = text;
    return S_OK;
  }
  const auto number = NumberFromText(text, property.cimType);
  if (!number) return WBEM_E_TYPE_MISMATCH;
  property.value = *number;
  return S_OK;
}

HRESULT WmiObject::Get(const std::string& name, std::string* value) const {
  const auto found = _properties.find(name);
  if (found == _properties.end() || std::holds_alternative<std::monostate>(found->second.value))
    return WBEM_E_NOT_FOUND;
  const auto* text = std::get_if<std::string>(&found->second.value);
  if (!text) return WBEM_E_TYPE_MISMATCH;
  *value = *text;
  return S_OK;
}

HRESULT WmiObject::Get(const std::string& name, std::int32_t* value) const {
  const auto found = _properties.find(name);
  if (found == _properties.end() || std::holds_alternative<std::monostate>(found->second.value))
    return WBEM_E_NOT_FOUND;
  const auto* number = std::get_if<std::int64_t>(&found->second.value);
  if (!number) return WBEM_E_TYPE_MISMATCH;
  *value = static_cast<std::int32_t>(*number);
  return S_OK;
}

HRESULT WmiClass::GetMethod(const std::string& method, WmiObject* inParameters) const {
  const auto signature = ReadSignature(_folder, method);
  if (!signature) return WBEM_E_NOT_FOUND;
  *inParameters = WmiObject();
  inParameters->Declare(signature->input, CIM_UINT32);
  return S_OK;
}

HRESULT WmiServices::ConnectServer(const std::string& wmiNamespace,
                                   std::shared_ptr<WmiServices>* services) {
  // Cleared first, so a failed connect leaves the caller holding null.
  services->reset();
  std::string folder = WmiFolder();
  std::istringstream parts(wmiNamespace);
  for (std::string part; std::getline(parts, part, '\\');) {
    // Empty parts fail too, so a leading or doubled backslash gives WBEM_E_INVALID_NAMESPACE.
    if (!IsPlainName(part)) return WBEM_E_INVALID_NAMESPACE;
    folder += "/" + part;
  }
  // An empty namespace yields no parts, and without this check it would name the wmi folder
  // itself.
  if (wmiNamespace.empty() || !PathIsDirectory(folder)) return WBEM_E_INVALID_NAMESPACE;
  services->reset(new WmiServices(folder));
  return S_OK;
}

HRESULT WmiServices::CreateInstanceEnum(const std::string& className,
                                        std::vector<WmiObject>* instances) const {
  instances->clear();
  const auto classFolder = ClassFolder(_folder, className);
  if (!classFolder) return WBEM_E_INVALID_CLASS;
  // A class without an InstanceName file gives S_OK with an empty list.
  if (const auto name = InstanceNameOf(*classFolder)) {
    WmiObject instance;
    instance.Declare(kInstanceNameProperty, CIM_STRING);
    instance.Put(kInstanceNameProperty, *name, CIM_STRING);
    instances->push_back(std::move(instance));
  }
  return S_OK;
}

HRESULT WmiServices::GetObject(const std::string& className,
                               std::shared_ptr<WmiClass>* wmiClass) const {
  const auto classFolder = ClassFolder(_folder, className);
  if (!classFolder) return WBEM_E_INVALID_CLASS;
  *wmiClass = std::make_shared<WmiClass>(*classFolder);
  return S_OK;
}

HRESULT WmiServices::ExecMethod(const std::string& objectPath, const std::string& method,
                                const WmiObject& inParameters, WmiObject* outParameters) const {
  const auto path = ParseObjectPath(objectPath);
  if (!path) return WBEM_E_INVALID_OBJECT_PATH;
  const auto classFolder = ClassFolder(_folder, path->className);
  if (!classFolder) return WBEM_E_INVALID_CLASS;
  const auto instanceName = InstanceNameOf(*classFolder);
  if (!instanceName || !EqualsIgnoringCase(*instanceName, path->instanceName))
    return WBEM_E_NOT_FOUND;
  const auto signature = ReadSignature(*classFolder, method);
  if (!signature) return WBEM_E_INVALID_METHOD;
  std::int32_t input = 0;
  // The input must be declared, set and numeric.
  if (inParameters.Get(signature->input, &input) != S_OK) return WBEM_E_INVALID_PARAMETER;
  const std::string methodFolder = *classFolder + "/" + method;
  // The fail file is only looked at after the input check passes, so a missing input is reported
  // first.
  if (GetFileAttributes(methodFolder + "/fail")) return WBEM_E_FAILED;

  *outParameters = WmiObject();
  outParameters->Declare(signature->output, CIM_SINT32);
  const auto answer =
      ReadFile(methodFolder + "/" + std::to_string(static_cast<std::uint32_t>(input)));
  if (answer) {
    // An unreadable or unparsable answer still gives S_OK, with the output declared but unset.
    if (const auto status = StatusFromText(Trim(*answer)))
      outParameters->Put(signature->output, std::to_string(*status), CIM_SINT32);
  }
  return S_OK;
}

}  // namespace corvane::platform
