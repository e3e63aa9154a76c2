#include "platform/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {
namespace {

DWORD LastError() { return Win32ErrorFromErrno(errno); }

// Splits "a/b/c" into "a/b" and "c" ("" and "c" for a top-level name).
void SplitLeaf(std::string_view relative, std::string_view* parent, std::string* leaf) {
  const auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    *parent = {};
    *leaf = std::string(relative);
  } else {
    *parent = relative.substr(0, slash);
    *leaf = std::string(relative.substr(slash + 1));
  }
}

// Opens (creating when missing) the folder `name` inside the folder `parent`, never through a
// link: a link there gives ELOOP, a file ENOTDIR.
int OpenChildFolder(int parent, const std::string& name) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name.c_str(), flags);
}

// Removes a file or link so that a new one can take its name; folders stay (EISDIR).
bool RemoveNonFolder(int parent, const std::string& name) {
  return ::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace

WritableFile::WritableFile(WritableFile&& other) noexcept : _fd(other._fd) { other._fd = -1; }

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = other._fd;
    other._fd = -1;
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (_fd >= 0) ::close(_fd);
}

DWORD WritableFile::Write(const void* data, std::size_t size) {
  if (_fd < 0) return ERROR_INVALID_HANDLE;
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(_fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    if (n == 0) return ERROR_DISK_FULL;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

DWORD WritableFile::Close() {
  if (_fd < 0) return ERROR_INVALID_HANDLE;
  const int fd = _fd;
  _fd = -1;
  // The descriptor is gone whatever close() reports, so EINTR is not retried.
  return ::close(fd) == 0 || errno == EINTR ? ERROR_SUCCESS : LastError();
}

DWORD CreateFileAlways(const std::string& path, unsigned mode, WritableFile* file) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return LastError();
  *file = WritableFile(fd);
  return ERROR_SUCCESS;
}

TreeWriter::~TreeWriter() {
  ForgetCachedFolder();
  if (_baseFd >= 0) ::close(_baseFd);
}

DWORD TreeWriter::Open(const std::string& base) {
  ForgetCachedFolder();
  if (_baseFd >= 0) ::close(_baseFd);
  _baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (_baseFd >= 0) return ERROR_SUCCESS;
  return errno == ENOTDIR ? ERROR_DIRECTORY : LastError();
}

void TreeWriter::ForgetCachedFolder() {
  if (_cachedFd >= 0) ::close(_cachedFd);
  _cachedFd = -1;
  _cachedPath.clear();
}

DWORD TreeWriter::OpenFolder(std::string_view relative, int* fd) {
  if (_baseFd < 0) return ERROR_INVALID_HANDLE;
  if (relative.empty()) {
    *fd = _baseFd;
    return ERROR_SUCCESS;
  }
  if (_cachedFd >= 0 && relative == _cachedPath) {
    *fd = _cachedFd;
    return ERROR_SUCCESS;
  }
  // Archives list the entries of one folder together, so most walks start from the cached
  // folder or from the base.
  int current = _baseFd;
  std::string_view rest = relative;
  if (_cachedFd >= 0 && relative.size() > _cachedPath.size() &&
      relative.substr(0, _cachedPath.size()) == _cachedPath &&
      relative[_cachedPath.size()] == '/') {
    current = ::dup(_cachedFd);
    if (current < 0) return LastError();
    rest = relative.substr(_cachedPath.size() + 1);
  }
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    const int next = OpenChildFolder(current, name);
    const DWORD error = next < 0 ? LastError() : ERROR_SUCCESS;
    if (current != _baseFd) ::close(current);
    if (next < 0) return error;
    current = next;
  }
  ForgetCachedFolder();
  _cachedFd = current;
  _cachedPath = std::string(relative);
  *fd = current;
  return ERROR_SUCCESS;
}

DWORD TreeWriter::CreateFolder(std::string_view relative) {
  int fd = -1;
  return OpenFolder(relative, &fd);
}

DWORD TreeWriter::CreateFile(std::string_view relative, unsigned mode, WritableFile* file) {
  std::string_view parent;
  std::string leaf;
  SplitLeaf(relative, &parent, &leaf);
  int folder = -1;
  if (const DWORD error = OpenFolder(parent, &folder); error != ERROR_SUCCESS) return error;
  // A fresh file each time: a replaced file keeps no old permission, and a running program at
  // that name keeps its own copy.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder, leaf.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    if (!RemoveNonFolder(folder, leaf)) return LastError();
    fd = ::openat(folder, leaf.c_str(), flags, mode);
  }
  if (fd < 0) return LastError();
  *file = WritableFile(fd);
  return ERROR_SUCCESS;
}

DWORD TreeWriter::CreateSymbolicLink(std::string_view relative, const std::string& target) {
  // A link would keep only the text before a NUL, not the target the caller judged.
  if (target.find('\0') != std::string::npos) return ERROR_INVALID_PARAMETER;
  std::string_view parent;
  std::string leaf;
  SplitLeaf(relative, &parent, &leaf);
  int folder = -1;
  if (const DWORD error = OpenFolder(parent, &folder); error != ERROR_SUCCESS) return error;
  if (::symlinkat(target.c_str(), folder, leaf.c_str()) == 0) return ERROR_SUCCESS;
  if (errno != EEXIST || !RemoveNonFolder(folder, leaf)) return LastError();
  return ::symlinkat(target.c_str(), folder, leaf.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

}  // namespace corvane::platform
