// The board's ACPI WMI device: the status of numbered device functions, asked through the
// method "DSTS" of the class "VelmoraVLMWMI_WMNB" in "root\WMI". Each step writes debugger
// output lines; nothing is logged elsewhere.
//
// The state is process-wide: hold g_WmiLock from WMI_Open to WMI_Close, calling WMI_Open, then
// (when it returned true) WMI_DSTS, then WMI_Close, all on one thread. The service's start-up
// check and every installation's edition check take the same lock, so they never overlap.
#pragma once

#include <cstdint>

#include "platform/errors.h"
#include "platform/thread_annotations.h"

namespace corvane {

using platform::DWORD;

// Guards the device state of the whole process across one open-query-close sequence.
extern platform::RecursiveMutex g_WmiLock;

// True when the device is usable. A failed open has already closed again.
bool WMI_Open() REQUIRES(g_WmiLock);

// Runs "DSTS" for `deviceId`; true when the method ran. `status` (may be null) is written only
// then, and only when the answer carried a status.
bool WMI_DSTS(DWORD deviceId, std::int32_t* status) REQUIRES(g_WmiLock);

// Releases the class and leaves the closed state; the connection stays for the next open.
void WMI_Close() REQUIRES(g_WmiLock);

// (Re)connects to "root\WMI", replacing the previous connection; true when connected.
bool WMI_Connect() REQUIRES(g_WmiLock);

}  // namespace corvane
