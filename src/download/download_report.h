// DownloadReport: what a download tells its caller while it runs. The caller (the installer)
// implements it and decides what each report means for its own state; Download only reports.
// Every call comes from the thread that runs Download.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/logger.h"

namespace corvane {

class DownloadReport : public platform::Logger {
 public:
  // The named step failed; Download returns `result` for it.
  virtual void StepFailed(const std::string& step, platform::HRESULT result) = 0;
  // The share of the package received so far, 0 to 100.
  virtual void TransferProgressed(std::int64_t percent) = 0;
  // The package arrived whole with the announced digest; unpacking, if any, comes next.
  virtual void PackageVerified() = 0;
  // The archive was unpacked into `folder`.
  virtual void PackageUnpacked(const std::string& folder) = 0;
};

}  // namespace corvane
