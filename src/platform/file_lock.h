// An exclusive lock held across processes (flock on a lock file) for the object's lifetime.
#pragma once

#include <string>

namespace corvane::platform {

class FileLock {
 public:
  // Creates the lock file when missing; a lock file that cannot be opened locks nothing.
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int _fd;
};

}  // namespace corvane::platform
