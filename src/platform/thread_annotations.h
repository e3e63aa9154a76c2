// Lock annotations that clang's -Wthread-safety checks (tests/check_thread_safety runs it over
// the files that use them): which lock guards a value, which functions need a lock held. Other
// compilers see nothing. Use them where the locking is not obvious from the code around it, for
// instance state guarded by a lock its callers take.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) CORVANE_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) CORVANE_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) CORVANE_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace corvane::platform {

// A re-entrant lock the analysis knows; BasicLockable, so std::lock_guard works too (but only
// MutexLock tells the analysis that the lock is held).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { _mutex.lock(); }
  void unlock() RELEASE() { _mutex.unlock(); }

 private:
  std::recursive_mutex _mutex;
};

// Holds a RecursiveMutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
  ~MutexLock() RELEASE() { _mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  RecursiveMutex& _mutex;
};

}  // namespace corvane::platform
