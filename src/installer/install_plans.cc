// The installation plan of each companion service: which packages, where they go in the working
// folder, which installer runs, and the progress states in between.
#include "cloud/cloud_variables.h"
#include "installer/service_installer.h"
#include "platform/registry.h"
#include "platform/utf16_length.h"
#include "session/user_session_process.h"
#include "wmi/acpi_wmi.h"

namespace corvane {
namespace {

using namespace platform;

constexpr const char* kMainCategory = "13";
constexpr const char* kConfigCategory = "27";
constexpr const char* kIcmConfigCategory = "16";
constexpr DWORD kEditionDeviceId = 0x00130021;
constexpr std::uint32_t kNoDeviceStatus = 0xFFFFFFFE;
constexpr const char* kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";
// The board name is read into a buffer of 128 characters (UTF-16 units).
constexpr size_t kModelNameLimit = 128;

std::string PrepareFolder() { return g_DownloadRoot + "/" + "Prepare"; }

// A fixed target below "Prepare".
std::function<std::optional<std::string>()> Fixed(const char* target) {
  return [target] { return std::optional<std::string>(target); };
}

// The target of a configuration package, named after the board and the version just looked up.
// Both come from outside, so the name must stay one file name in the package's data folder.
std::function<std::optional<std::string>()> ConfigTarget(const char* prefix,
                                                         const std::string& model) {
  return [prefix, model]() -> std::optional<std::string> {
    const std::string name = prefix + model + "_" + g_Version + ".zip";
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
      return std::nullopt;
    return "/CVN/CorvaneService/Service/Data/" + name;
  };
}

std::string Quoted(const std::string& path) { return fmt::sprintf("\"%s\"", path); }

}  // namespace

HRESULT ServiceInstaller::RunCvnPlan() { return IsCVNLite() ? RunCvnLitePlan() : RunCvnFullPlan(); }

HRESULT ServiceInstaller::RunCvnLitePlan() {
  const HRESULT fetched = FetchPackage("CorvaneServiceLite", kMainCategory, Fixed("/CVN"), true);
  if (fetched != S_OK) return fetched == S_FALSE ? E_FAIL : fetched;
  SetProgress(Installing);
  RunInstallerAndCleanUp(
      fmt::sprintf("msiexec /i \"%s\" /quiet",
                   PrepareFolder() + "/CVN" + "/CorvaneServiceLite/Corvane.LiteService.msi"));
  return S_OK;
}

HRESULT ServiceInstaller::RunCvnFullPlan() {
  const HRESULT fetched = FetchPackage("CorvaneService", kMainCategory, Fixed("/CVN"), true);
  if (fetched != S_OK) return fetched == S_FALSE ? E_FAIL : fetched;
  SetProgress(ConfigDownloading);
  const std::string model = GetModelName();
  for (const auto& [modelName, category, prefix] :
       {std::tuple{model + "_CVConfig", kConfigCategory, "CVConfig_"},
        std::tuple{model, kIcmConfigCategory, "ICMConfig_"}}) {
    const HRESULT config = FetchPackage(modelName, category, ConfigTarget(prefix, model), false);
    if (FAILED(config)) return config;  // S_FALSE: this configuration package is skipped
  }
  SetProgress(Installing);
  RunInstallerAndCleanUp(Quoted(PrepareFolder() + "/CVN" + "/CorvaneService/silentinstall.bat"));
  return S_OK;
}

HRESULT ServiceInstaller::RunZlsPlan() {
  const HRESULT fetched = FetchPackage("ZephraLiveService", kMainCategory, Fixed("/ZLS"), true);
  if (fetched != S_OK) return fetched == S_FALSE ? E_FAIL : fetched;
  SetProgress(Installing);
  RunInstallerAndCleanUp(
      Quoted(PrepareFolder() + "/ZLS" + "/ZephraLiveServicePackage/ZephraLiveServiceSetup.exe"));
  return S_OK;
}

void ServiceInstaller::RunInstallerAndCleanUp(const std::string& commandLine) {
  const DWORD exitCode = CreateProcessAndWait(commandLine);
  WriteLog("CreateProcessAndWait exitcode: %d", static_cast<std::int32_t>(exitCode));
  SetProgress(DeleteFiles);
  DeleteRecursively(PrepareFolder());
}

bool ServiceInstaller::IsCVNLite() {
  bool lite = true;
  {
    platform::MutexLock lock(g_WmiLock);
    WriteLog("IsCVNLite");
    if (WMI_Open()) {
      std::int32_t status = 0;
      if (WMI_DSTS(kEditionDeviceId, &status)) {
        const auto value = static_cast<std::uint32_t>(status);
        const std::uint32_t low = value & 0xFFFF;
        if (value != kNoDeviceStatus && low >= 1 && low <= 6) lite = false;
      }
      WMI_Close();
    }
  }
  WriteLog("IsCVNLite result: %d", lite ? 1 : 0);
  return lite;
}

std::string ServiceInstaller::GetModelName() {
  WriteLog("GetModelName");
  std::unique_ptr<RegistryKey> key;
  if (RegistryKey::Open(kBiosKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return {};
  std::string model;
  if (key->GetString("BaseBoardProduct", &model) != ERROR_SUCCESS ||
      platform::Utf16Length(model) > kModelNameLimit)
    model.clear();  // an unreadable value leaves the model empty
  WriteLog("GetModelName ModeName: %s", model);
  return model;
}

}  // namespace corvane
