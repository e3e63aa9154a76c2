#include "wmi/acpi_wmi.h"

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/wmi_device.h"

// The device is reached through the platform's WMI stand-in. COM has no counterpart here: the
// apartment and security set-up (CoInitializeEx, CoInitializeSecurity, the proxy blanket) and
// with them the "already initialised differently" and "too late" outcomes reduce to nothing, as
// does g_ComInitialized, whose only use was CoUninitialize. Their debugger lines remain.

namespace corvane {

platform::RecursiveMutex g_WmiLock;

namespace {

using platform::OutputDebugString;
using platform::WmiClass;
using platform::WmiObject;
using platform::WmiServices;

constexpr const char* kNamespace = "root\\WMI";
constexpr const char* kClassName = "VelmoraVLMWMI_WMNB";
// The ACPI instance name with each backslash doubled, as the object-path syntax wants it.
constexpr const char* kInstanceName = "ACPI\\\\PNP0C14\\\\VLM_0";
constexpr const char* kMethod = "DSTS";
constexpr const char* kDeviceIdProperty = "Device_ID";
constexpr const char* kStatusProperty = "device_status";

bool g_WmiReady GUARDED_BY(g_WmiLock) = false;
std::shared_ptr<WmiServices> g_WbemServices GUARDED_BY(g_WmiLock);
std::shared_ptr<WmiClass> g_WmiClass GUARDED_BY(g_WmiLock);
std::string g_WmiObjectPath GUARDED_BY(g_WmiLock);

// Enumerates the class and reads the first instance's "InstanceName"; false on any failure.
bool ReadFirstInstanceName(std::string* instanceName) REQUIRES(g_WmiLock) {
  if (!WMI_Connect()) return false;
  std::vector<WmiObject> instances;
  if (platform::FAILED(g_WbemServices->CreateInstanceEnum(kClassName, &instances))) return false;
  if (instances.empty()) return false;
  return !platform::FAILED(instances.front().Get("InstanceName", instanceName));
}

bool OpenDevice() REQUIRES(g_WmiLock) {
  std::string instanceName;
  // Whether the board has the device at all; it is there only on DT/AIO/MB products.
  if (!ReadFirstInstanceName(&instanceName)) return false;
  OutputDebugString("ACPIWMI - Has NEW WMI");

  if (!ReadFirstInstanceName(&instanceName)) return false;
  // The path names the instance the firmware always has, whatever the enumeration returned.
  g_WmiObjectPath = fmt::sprintf("%s.InstanceName=\"%s\"", kClassName, kInstanceName);
  OutputDebugString("ACPIWMI - NB InstanceName");
  OutputDebugString(g_WmiObjectPath);

  if (platform::FAILED(g_WbemServices->GetObject(kClassName, &g_WmiClass))) return false;
  OutputDebugString("ACPIWMI - Use NB WMI");
  g_WmiReady = true;
  return true;
}

}  // namespace

bool WMI_Connect() {
  return !platform::FAILED(WmiServices::ConnectServer(kNamespace, &g_WbemServices));
}

bool WMI_Open() {
  OutputDebugString("[VLMWMI] WMI_Open");
  OutputDebugString("[VLMWMI] CoInitialize OK");
  OutputDebugString("[VLMWMI] IsSupportNewWMI: checking for NEW WMI (DT/AIO/MB only)");
  if (OpenDevice()) return true;
  WMI_Close();
  return false;
}

bool WMI_DSTS(DWORD deviceId, std::int32_t* status) {
  OutputDebugString("[VLMWMI] WMI_DSTS");
  if (!g_WmiReady || !g_WbemServices) return false;

  // The stand-in's input signature is already a fresh instance to fill (no SpawnInstance step).
  WmiObject inParameters;
  if (platform::FAILED(g_WmiClass->GetMethod(kMethod, &inParameters))) {
    OutputDebugString("[VLMWMI] GetMethod Fail !!");
    return false;
  }
  OutputDebugString("[VLMWMI] get_device_status");
  const std::string deviceIdText = fmt::sprintf("%lu", static_cast<unsigned long>(deviceId));
  if (platform::FAILED(inParameters.Put(kDeviceIdProperty, deviceIdText, platform::CIM_UINT32))) {
    OutputDebugString("[VLMWMI] Set parameter Fail !!");
    return false;
  }

  WMI_Connect();
  WmiObject outParameters;
  if (!g_WbemServices || platform::FAILED(g_WbemServices->ExecMethod(
                             g_WmiObjectPath, kMethod, inParameters, &outParameters))) {
    OutputDebugString("[VLMWMI] ExecMethod Fail");
    return false;
  }
  OutputDebugString("[VLMWMI] ExecMethod Successful.");

  std::int32_t value = 0;
  if (status && outParameters.Get(kStatusProperty, &value) == platform::S_OK) *status = value;
  return true;
}

void WMI_Close() {
  OutputDebugString("[VLMWMI] WMI_Close");
  if (g_WmiReady) {
    OutputDebugString("[VLMWMI] - Uninitialize NEW WMI");
    g_WmiClass.reset();
  }
  g_WmiReady = false;
}

}  // namespace corvane
