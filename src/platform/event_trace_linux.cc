/*
 * Keeps a process-wide table of registered providers, each handle mapped to its GUID text, and
 * sends each written event as one syslog line. EventRegister checks the GUID shape and hands out
 * the next handle, EventWriteString looks the handle up and prefixes the line with the provider
 * id, and EventUnregister drops the entry. One mutex guards the table and the handle counter, and
 * it is released before the line is sent.
 */
#include "platform/event_trace.h"

#include <cctype>
#include <map>
#include <mutex>

#include "platform/syslog_line.h"

namespace corvane::platform {
namespace {

// The syslog priority is facility × 8 + severity: an error event gives 3 × 8 + 3 = 27.
constexpr int kFacilityDaemon = 3;

struct Providers {
  std::mutex lock;
  // Handles start at 1 and only ever increase, so 0 never names a provider and an unregistered
  // handle is never handed out again.
  REGHANDLE next = 1;
  std::map<REGHANDLE, std::string> ids;
};

Providers& TheProviders() {
  // A function-local static is built once, on first use, even when several threads call at the
  // same time.
  static Providers providers;
  return providers;
}

// "{8-4-4-4-12}" hexadecimal digits.
bool IsGuidText(const std::string& text) {
  // Each '_' stands for one hexadecimal digit; every other character must match exactly, so the
  // length is always 38.
  static constexpr std::string_view kShape = "{________-____-____-____-____________}";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char expected = kShape[i];
    if (expected == '_') {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    } else if (text[i] != expected) {
      return false;
    }
  }
  return true;
}

int Severity(std::uint8_t level) {
  switch (level) {
    // Level 0 is treated like critical and gets syslog severity 2; levels above 4 fall to 7
    // (debug).
    case 0:
    case TRACE_LEVEL_CRITICAL:
      return 2;
    case TRACE_LEVEL_ERROR:
      return 3;
    case TRACE_LEVEL_WARNING:
      return 4;
    case TRACE_LEVEL_INFORMATION:
      return 6;
    default:
      return 7;
  }
}

}  // namespace

DWORD EventRegister(const std::string& providerId, REGHANDLE* handle) {
  *handle = 0;
  if (!IsGuidText(providerId)) return ERROR_INVALID_PARAMETER;
  Providers& providers = TheProviders();
  std::lock_guard guard(providers.lock);
  *handle = providers.next++;
  providers.ids[*handle] = providerId;
  return ERROR_SUCCESS;
}

DWORD EventWriteString(REGHANDLE handle, std::uint8_t level, std::uint64_t /*keyword*/,
                       std::string_view text) {
  std::string line;
  {
    Providers& providers = TheProviders();
    std::lock_guard guard(providers.lock);
    const auto found = providers.ids.find(handle);
    if (found == providers.ids.end()) return ERROR_INVALID_HANDLE;
    // The id is copied under the lock, so the send below runs without the lock and a slow log
    // reader stalls no other caller.
    line = found->second;
  }
  line += ' ';
  line += text;
  SendSyslogLine(kFacilityDaemon * 8 + Severity(level), line);
  return ERROR_SUCCESS;
}

DWORD EventUnregister(REGHANDLE handle) {
  Providers& providers = TheProviders();
  std::lock_guard guard(providers.lock);
  // erase returns the number of entries removed, so a handle that was never registered, or was
  // already removed, gives ERROR_INVALID_HANDLE.
  return providers.ids.erase(handle) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace corvane::platform
