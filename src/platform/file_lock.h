// An exclusive lock held across processes (flock on a lock file) for the object's lifetime.
#pragma once

#include <string>

namespace corvane::platform {

class FileLock {
 public:
  // Creates the lock file when missing. A lock file that cannot be opened locks nothing, which
  // locked() tells: a caller that would change what the lock guards must then change nothing.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool locked() const { return _locked; }

 private:
  int _fd;
  bool _locked = false;
};

}  // namespace corvane::platform
