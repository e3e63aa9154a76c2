// The files behind the service manager (internal to the platform layer).
//
//   $CORVANE_ROOT/etc/corvane/services/<name>.conf   configuration, one "Key=Value" per line
//   $CORVANE_ROOT/run/corvane/services/<name>.state  run-time record of the service's process
//   $CORVANE_ROOT/run/corvane/services/.lock         held exclusively around every change
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// The longest name: its run-time record "<name>.state" must still fit a file name with the
// temporary suffix of an atomic write (".tmp-" and 16 hexadecimal digits) within NAME_MAX.
inline constexpr std::size_t kMaxNameLength = 255 - 6 - 21;

bool IsValidName(const std::string& name);
// The stored name matching `name` without regard to case; nullopt when there is none.
std::optional<std::string> FindService(const std::string& name);

// The configuration; nullopt with `error` ERROR_SERVICE_DOES_NOT_EXIST when there is none that
// can be read, ERROR_INVALID_DATA when it is damaged (a number that is none, a start type outside
// auto, demand and disabled). `deletePending` is told whenever the file could be read.
std::optional<ServiceConfig> ReadConfig(const std::string& name, bool* deletePending = nullptr,
                                        DWORD* error = nullptr);
DWORD WriteConfig(const std::string& name, const ServiceConfig& config, bool deletePending);
std::optional<RunRecord> ReadRunRecord(const std::string& name);
DWORD WriteRunRecord(const std::string& name, const RunRecord& record);
// Removes both records; 0 or the Win32 error of the first that could not be removed.
DWORD Remove(const std::string& name);

// The status the records describe now.
SERVICE_STATUS_PROCESS CurrentStatus(const std::string& name);

// An exclusive lock on the whole database, across processes. No change is made without it: when
// it cannot be taken (locked() false), the caller lacks the rights and reports
// ERROR_ACCESS_DENIED.
class Lock : public FileLock {
 public:
  Lock();
};

}  // namespace corvane::platform::service_database
