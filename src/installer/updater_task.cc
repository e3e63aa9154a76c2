// Triggers the maker's updater: runs its scheduled task with two of its settings raised for the
// moment of the run, and puts the settings back two seconds after the run was accepted.
#include <memory>

#include "installer/service_installer.h"
#include "platform/registry.h"
#include "platform/task_scheduler.h"

namespace corvane {
namespace {

using namespace platform;

constexpr const char* kUpdaterKey = "SOFTWARE\\Velmora\\UpdateDev";
constexpr const char* kJitterValue = "DisableUpdateAppsHourlyJitter";
constexpr const char* kPeriodValue = "LastCheckPeriodSec";
constexpr const char* kTaskFolder = "\\Velmora";
constexpr const char* kTaskName = "VelmoraUpdateTaskMachineUA";
constexpr DWORD kRestoreDelayMs = 2000;

// One updater setting: what it held before the run, and whether the run changed it.
struct UpdaterSetting {
  const char* name;
  DWORD wanted;
  bool (*acceptable)(DWORD current);  // a readable value that passes is left alone
  DWORD readResult = ERROR_SUCCESS;
  DWORD oldValue = 0;
  bool changed = false;
};

// Reads the setting; when it is unreadable or not acceptable, writes `wanted`.
void RaiseSetting(UpdaterSetting& setting) {
  setting.readResult = RegGetDword(kUpdaterKey, setting.name,
                                   RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, &setting.oldValue);
  if (setting.readResult == ERROR_SUCCESS && setting.acceptable(setting.oldValue)) return;
  std::unique_ptr<RegistryKey> key;
  if (RegistryKey::Create(kUpdaterKey, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return;
  setting.changed = key->SetDword(setting.name, setting.wanted) == ERROR_SUCCESS;
}

// A setting that could not be read is deleted again; one that could is written back.
void RestoreSettings(const UpdaterSetting& jitter, const UpdaterSetting& period) {
  std::unique_ptr<RegistryKey> key;
  if (RegistryKey::Open(kUpdaterKey, KEY_SET_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return;
  for (const UpdaterSetting* setting : {&jitter, &period}) {
    if (!setting->changed) continue;
    if (setting->readResult != ERROR_SUCCESS) {
      key->DeleteValue(setting->name);
    } else {
      key->SetDword(setting->name, setting->oldValue);
    }
  }
}

}  // namespace

void ServiceInstaller::RunOmahaUpdateTask() {
  WriteLog("RunOmahaUpdateTask Begin");
  // The scheduler is reached directly; there is no component run time to set up or release.
  const char* failedStep = nullptr;
  HRESULT hr = S_OK;

  std::unique_ptr<TaskFolder> folder;
  std::unique_ptr<RegisteredTask> task;
  if (FAILED(hr = TaskFolder::GetFolder(kTaskFolder, &folder))) {
    failedStep = "Failed to get Velmora Folder";
  } else if (FAILED(hr = folder->GetTask(kTaskName, &task))) {
    failedStep = "Failed to get task";
  } else {
    UpdaterSetting jitter{kJitterValue, 1, [](DWORD v) { return v != 0; }};
    UpdaterSetting period{kPeriodValue, 60, [](DWORD v) { return v == 60; }};
    RaiseSetting(jitter);
    RaiseSetting(period);
    if (FAILED(hr = task->Run())) {
      failedStep = "Failed to run task";
    } else if (jitter.changed || period.changed) {
      _clock.Sleep(kRestoreDelayMs);
      RestoreSettings(jitter, period);
    }
  }

  if (failedStep) WriteLog("RunOmahaUpdateTask Error: %s: %X", failedStep, static_cast<DWORD>(hr));
  WriteLog("RunOmahaUpdateTask End");
}

}  // namespace corvane
