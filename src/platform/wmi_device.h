// WMI on Linux: a stand-in for firmware devices reached through WMI classes, described by files
// below $CORVANE_ROOT/etc/corvane/wmi. A namespace is a folder ("root\WMI" is root/WMI), a class
// a folder in it, holding:
//   InstanceName         the name of the class's one instance (absent: the class has no instance)
//   <Method>/signature   "<input> <output>": the method takes the uint32 property <input> and
//                        answers the sint32 property <output> (absent: no such method)
//   <Method>/fail        present: every call of the method fails
//   <Method>/<n>         the <output> answered for the input n, a decimal file name: a 32-bit
//                        number in decimal (may be negative) or 0x hex; absent or unreadable, the
//                        method runs and answers without <output>
// Every call reads the files afresh. Results are HRESULTs in WMI's own codes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors.h"

namespace corvane::platform {

// CIM types of properties.
inline constexpr DWORD CIM_SINT32 = 3;
inline constexpr DWORD CIM_STRING = 8;
inline constexpr DWORD CIM_UINT32 = 19;

// Typed properties: an instance, or the input or output parameters of a method.
class WmiObject {
 public:
  // Declares a property without a value.
  void Declare(const std::string& name, DWORD cimType);
  // Sets a declared property from text, converted to its type (a string value put into a
  // number property). WBEM_E_NOT_FOUND for an undeclared property, WBEM_E_TYPE_MISMATCH when
  // `cimType` is not the property's type or the text is no number of that type.
  HRESULT Put(const std::string& name, const std::string& text, DWORD cimType);
  // S_OK with the value; WBEM_E_NOT_FOUND when the property is missing or has no value,
  // WBEM_E_TYPE_MISMATCH when it is not of the asked kind (text, or a 32-bit number).
  HRESULT Get(const std::string& name, std::string* value) const;
  HRESULT Get(const std::string& name, std::int32_t* value) const;

 private:
  struct Property {
    DWORD cimType = CIM_STRING;
    std::variant<std::monostate, std::string, std::int64_t> value;
  };
  std::map<std::string, Property> _properties;
};

// A class definition of the stand-in.
class WmiClass {
 public:
  explicit WmiClass(std::string folder) : _folder(std::move(folder)) {}
  // The method's input parameters, declared and without values, ready to be filled.
  // WBEM_E_NOT_FOUND when the class has no such method.
  HRESULT GetMethod(const std::string& method, WmiObject* inParameters) const;

 private:
  std::string _folder;
};

// A connection to one namespace.
class WmiServices {
 public:
  // WBEM_E_INVALID_NAMESPACE when the namespace does not exist.
  static HRESULT ConnectServer(const std::string& wmiNamespace,
                               std::shared_ptr<WmiServices>* services);
  // The instances of a class (each with its "InstanceName"); WBEM_E_INVALID_CLASS when the class
  // does not exist.
  HRESULT CreateInstanceEnum(const std::string& className, std::vector<WmiObject>* instances) const;
  // WBEM_E_INVALID_CLASS when the class does not exist.
  HRESULT GetObject(const std::string& className, std::shared_ptr<WmiClass>* wmiClass) const;
  // Runs a method of the instance at `objectPath` ("Class.InstanceName=\"name\"", backslashes
  // and quotes in the name escaped with a backslash). WBEM_E_INVALID_OBJECT_PATH for a path of
  // another form, WBEM_E_NOT_FOUND when no such instance exists, WBEM_E_INVALID_METHOD without
  // the method, WBEM_E_INVALID_PARAMETER when the input has no value, WBEM_E_FAILED when the
  // method fails.
  HRESULT ExecMethod(const std::string& objectPath, const std::string& method,
                     const WmiObject& inParameters, WmiObject* outParameters) const;

 private:
  explicit WmiServices(std::string folder) : _folder(std::move(folder)) {}
  std::string _folder;
};

}  // namespace corvane::platform
