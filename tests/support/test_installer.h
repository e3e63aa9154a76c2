// A ServiceInstaller whose progress fields and failed download step a test may set and read
// directly. Header-only: a program that includes it links corvane_installer.
#pragma once

#include "installer/service_installer.h"

namespace corvane::test {

class TestInstaller : public ServiceInstaller {
 public:
  using ServiceInstaller::_errorStep;
  using ServiceInstaller::_progress;
  using ServiceInstaller::_progressStatus;
  using ServiceInstaller::ServiceInstaller;
};

}  // namespace corvane::test
