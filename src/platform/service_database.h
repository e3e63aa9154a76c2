// The files behind the service manager (internal to the platform layer).
//
//   $CORVANE_ROOT/etc/corvane/services/<name>.conf   configuration, one "Key=Value" per line
//   $CORVANE_ROOT/run/corvane/services/<name>.state  run-time record of the service's process
//   $CORVANE_ROOT/run/corvane/services/.lock         held exclusively around every change
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_lock.h"
#include "platform/service_manager.h"

namespace corvane::platform::service_database {

struct RunRecord {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  bool stopRequested = false;
  bool reported = false;  // the process reported its own state; the fields below hold it
  DWORD state = SERVICE_STOPPED;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
  DWORD controlsAccepted = 0;
  DWORD exitCode = 0;
};

std::string ConfigFolder();
std::string RunFolder();

// Creates both folders; the Win32 error when they cannot be made or written.
DWORD Prepare(bool forWriting);

bool IsValidName(const std::string& name);
// The stored name matching `name` without regard to case; nullopt when there is none.
std::optional<std::string> FindService(const std::string& name);

std::optional<ServiceConfig> ReadConfig(const std::string& name, bool* deletePending = nullptr);
DWORD WriteConfig(const std::string& name, const ServiceConfig& config, bool deletePending);
std::optional<RunRecord> ReadRunRecord(const std::string& name);
DWORD WriteRunRecord(const std::string& name, const RunRecord& record);
// Removes both records.
void Remove(const std::string& name);

// The status the records describe now.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name);

// An exclusive lock on the whole database, across processes.
class Lock : public FileLock {
 public:
  Lock();
};

}  // namespace corvane::platform::service_database
