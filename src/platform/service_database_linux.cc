/*
 * Keeps the service manager's database as plain files: a Key=Value configuration per service and a
 * run-time record of its process, each written whole through WriteFileAtomically. ReadConfig
 * rejects damaged numbers, while ReadRunRecord falls back to a default field by field.
 * CurrentStatus combines the run-time record with whether the recorded process still runs. Changes
 * are made under Lock, a file lock in the run folder.
 */
#include "platform/service_database.h"

#include <unistd.h>

#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/root.h"

namespace corvane::platform::service_database {
namespace {

using Fields = std::map<std::string, std::string>;

// Splits each line at its first '=', so values may contain '='. Lines without one are skipped,
// keys are not trimmed, and a repeated key keeps its last value.
Fields ParseFields(const std::string& text) {
  Fields fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string FormatFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text;
  for (const auto& [key, value] : fields) text += key + "=" + value + "\n";
  return text;
}

// A decimal number of 32 bits; nullopt for anything else ("-1", "0x10", "", "99999999999").
std::optional<DWORD> ParseNumber(const std::string& text) {
  // Capping input at ten digits keeps the 64-bit accumulation from overflowing; a ten-digit value
  // such as 4294967296 still fails the 32-bit check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<DWORD>(value);
}

// The field's number, `fallback` when it is absent; nullopt when it is there but no number.
std::optional<DWORD> StrictNumber(const Fields& fields, const std::string& key, DWORD fallback) {
  const auto it = fields.find(key);
  if (it == fields.end()) return fallback;
  return ParseNumber(it->second);
}

// Unlike StrictNumber, this falls back on a malformed value as well, so "State=abc" reads as the
// fallback.
DWORD Number(const Fields& fields, const std::string& key, DWORD fallback = 0) {
  return StrictNumber(fields, key, fallback).value_or(fallback);
}

std::string ConfigPath(const std::string& name) { return ConfigFolder() + "/" + name + ".conf"; }
std::string RunPath(const std::string& name) { return RunFolder() + "/" + name + ".state"; }

// Compares byte by byte through std::tolower, so only single-byte letters match across case.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string ConfigFolder() { return RootPath("/etc/corvane/services"); }
std::string RunFolder() { return RootPath("/run/corvane/services"); }

// Creates whichever folder is missing. With `forWriting` it also checks write access to each
// through access(), which tests the real uid.
DWORD Prepare(bool forWriting) {
  for (const auto& folder : {ConfigFolder(), RunFolder()}) {
    if (!PathIsDirectory(folder)) {
      const DWORD error = CreateFolders(folder);
      if (error != ERROR_SUCCESS) return error;
    }
    if (forWriting && ::access(folder.c_str(), W_OK) != 0) return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

bool IsValidName(const std::string& name) {
  // Rejecting separators, control characters, "." and ".." keeps the name a single file inside the
  // folders.
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20) return false;
  }
  return true;
}

// Tries the exact file first, then scans the configuration folder for a .conf file whose stem
// matches ignoring case, and returns that stored spelling. A file named just ".conf" is not a
// service, and a listing error reads as no service.
std::optional<std::string> FindService(const std::string& name) {
  if (!IsValidName(name)) return std::nullopt;
  if (PathFileExists(ConfigPath(name))) return name;
  std::vector<DirectoryEntry> entries;
  if (ListDirectory(ConfigFolder(), &entries) != ERROR_SUCCESS) return std::nullopt;
  for (const auto& entry : entries) {
    const std::string& file = entry.name;
    if (file.size() <= 5 || file.compare(file.size() - 5, 5, ".conf") != 0) continue;
    const std::string stored = file.substr(0, file.size() - 5);
    if (EqualsIgnoringCase(stored, name)) return stored;
  }
  return std::nullopt;
}

std::optional<ServiceConfig> ReadConfig(const std::string& name, bool* deletePending,
                                        DWORD* error) {
  DWORD ignored;
  if (error == nullptr) error = &ignored;
  *error = ERROR_SERVICE_DOES_NOT_EXIST;
  const auto text = ReadFile(ConfigPath(name));
  if (!text) return std::nullopt;
  const Fields fields = ParseFields(*text);
  // Set before validation, so a damaged configuration still reports its delete flag.
  if (deletePending) *deletePending = Number(fields, "DeletePending") != 0;
  ServiceConfig config;
  config.displayName = fields.count("DisplayName") ? fields.at("DisplayName") : name;
  config.binaryPathName = fields.count("BinaryPathName") ? fields.at("BinaryPathName") : "";
  const auto serviceType = StrictNumber(fields, "ServiceType", SERVICE_WIN32_OWN_PROCESS);
  const auto startType = StrictNumber(fields, "StartType", SERVICE_DEMAND_START);
  // The service type need only be a number; the start type must also lie between
  // SERVICE_AUTO_START and SERVICE_DISABLED.
  if (!serviceType || !startType || *startType < SERVICE_AUTO_START ||
      *startType > SERVICE_DISABLED) {
    *error = ERROR_INVALID_DATA;
    return std::nullopt;
  }
  config.serviceType = *serviceType;
  config.startType = *startType;
  *error = ERROR_SUCCESS;
  return config;
}

DWORD WriteConfig(const std::string& name, const ServiceConfig& config, bool deletePending) {
  // Writes the fields in a fixed key order that ParseFields reads back, with mode 0644.
  return WriteFileAtomically(ConfigPath(name),
                             FormatFields({{"DisplayName", config.displayName},
                                           {"BinaryPathName", config.binaryPathName},
                                           {"ServiceType", std::to_string(config.serviceType)},
                                           {"StartType", std::to_string(config.startType)},
                                           {"DeletePending", deletePending ? "1" : "0"}}),
                             0644);
}

std::optional<RunRecord> ReadRunRecord(const std::string& name) {
  const auto text = ReadFile(RunPath(name));
  if (!text) return std::nullopt;
  const Fields fields = ParseFields(*text);
  RunRecord record;
  // Pid is parsed as a 32-bit decimal and cast; an absent or bad value leaves 0.
  record.pid = static_cast<pid_t>(Number(fields, "Pid"));
  // std::stoull throws on text that is not a number or is out of range, and either case leaves the
  // start time at 0.
  try {
    record.startTime = fields.count("StartTime") ? std::stoull(fields.at("StartTime")) : 0;
  } catch (const std::exception&) {
    record.startTime = 0;
  }
  record.stopRequested = Number(fields, "StopRequested") != 0;
  record.reported = Number(fields, "Reported") != 0;
  record.state = Number(fields, "State", SERVICE_STOPPED);
  record.checkPoint = Number(fields, "CheckPoint");
  record.waitHint = Number(fields, "WaitHint");
  record.controlsAccepted = Number(fields, "ControlsAccepted");
  record.exitCode = Number(fields, "ExitCode");
  return record;
}

DWORD WriteRunRecord(const std::string& name, const RunRecord& record) {
  return WriteFileAtomically(
      RunPath(name),
      FormatFields({{"Pid", std::to_string(record.pid)},
                    {"StartTime", std::to_string(record.startTime)},
                    {"StopRequested", record.stopRequested ? "1" : "0"},
                    {"Reported", record.reported ? "1" : "0"},
                    {"State", std::to_string(record.state)},
                    {"CheckPoint", std::to_string(record.checkPoint)},
                    {"WaitHint", std::to_string(record.waitHint)},
                    {"ControlsAccepted", std::to_string(record.controlsAccepted)},
                    {"ExitCode", std::to_string(record.exitCode)}}),
      0644);
}

// A file already gone counts as removed, so a retry after a partial removal finishes.
DWORD Remove(const std::string& name) {
  // The configuration goes last: while it stays, the service is still there to retry on.
  for (const auto& path : {RunPath(name), ConfigPath(name)}) {
    const DWORD error = DeleteFile(path);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return error;
  }
  return ERROR_SUCCESS;
}

// Without a record, the default status is returned. If the recorded process is no longer running,
// the status carries the exit code the service reported with SERVICE_STOPPED. If it ended unasked
// without such a report, the code is ERROR_PROCESS_ABORTED, and after a requested stop it stays
// the default. A live process shows its reported fields, or running or stop-pending by the stop
// flag if it never reported.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name) {
  SERVICE_STATUS_PROCESS status;
  const auto record = ReadRunRecord(name);
  if (!record) return status;
  if (!IsProcessRunning(record->pid, record->startTime)) {
    // A process that ended without saying so ended abnormally, unless it was asked to stop.
    if (record->reported && record->state == SERVICE_STOPPED) {
      status.dwWin32ExitCode = record->exitCode;
    } else if (!record->stopRequested) {
      status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    }
    return status;
  }
  status.dwProcessId = static_cast<DWORD>(record->pid);
  if (record->reported) {
    status.dwCurrentState = record->state;
    status.dwCheckPoint = record->checkPoint;
    status.dwWaitHint = record->waitHint;
    status.dwControlsAccepted = record->controlsAccepted;
    status.dwWin32ExitCode = record->exitCode;
    // A process that reported SERVICE_STOPPED but still runs shows no process id.
    if (record->state == SERVICE_STOPPED) status.dwProcessId = 0;
  } else {
    status.dwCurrentState = record->stopRequested ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
    // Once a stop has been requested, stop is no longer offered as an accepted control.
    status.dwControlsAccepted = record->stopRequested ? 0 : SERVICE_ACCEPT_STOP;
  }
  return status;
}

// The lock file lives in the run folder, which Prepare creates.
Lock::Lock() : FileLock(RunFolder() + "/.lock") {}

}  // namespace corvane::platform::service_database
