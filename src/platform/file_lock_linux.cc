/*
 * Opens or creates a lock file and blocks until it holds an exclusive flock on it. Closing the
 * descriptor in the destructor releases the lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

FileLock::FileLock(const std::string& path)
    : _fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
  if (_fd < 0) return;
  int result;
  // A signal that interrupts the wait restarts it, so the lock is not given up.
  do result = ::flock(_fd, LOCK_EX);
  while (result != 0 && errno == EINTR);
  _locked = result == 0;
}

FileLock::~FileLock() {
  if (_fd >= 0) ::close(_fd);  // closing releases the lock
}

}  // namespace corvane::platform
