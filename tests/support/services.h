// Services in the test root's service manager, and their clean-up.
#pragma once

#include <string>

#include "platform/service_manager.h"

namespace corvane::test {

// Registers a service (demand start unless given); fails the test when that is refused.
void CreateTestService(const std::string& name, const std::string& commandLine,
                       platform::DWORD startType = platform::SERVICE_DEMAND_START);

// Starts it through the service manager; returns the manager's code.
platform::DWORD StartTestService(const std::string& name);

// The service's current status (stopped when it cannot be queried).
platform::SERVICE_STATUS_PROCESS QueryTestService(const std::string& name);

// Reports a state for the service as if this process were the service.
void ReportTestServiceState(const std::string& name, platform::DWORD state,
                            platform::DWORD checkPoint = 0, platform::DWORD waitHint = 0);

// Ends every process a service of the test root runs. Call before the root is cleared.
void KillTestServices();

}  // namespace corvane::test
