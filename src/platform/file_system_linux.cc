#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace corvane::platform {
namespace {

DWORD LastError(bool leafMissing = false) { return Win32ErrorFromErrno(errno, leafMissing); }

bool ParentExists(const std::string& path) {
  struct stat st {};
  return ::stat(ParentPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TemporarySibling(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random()));
  return path + suffix;
}

}  // namespace

std::optional<FileAttributes> GetFileAttributes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileAttributes attributes;
  if (S_ISLNK(st.st_mode)) {
    attributes.reparsePoint = true;
    struct stat target {};
    attributes.directory = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  } else {
    attributes.directory = S_ISDIR(st.st_mode);
  }
  return attributes;
}

bool PathIsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathFileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool PathIsDirectoryEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

DWORD CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return ERROR_SUCCESS;
  return LastError();
}

DWORD RemoveDirectory(const std::string& path) {
  const auto attributes = GetFileAttributes(path);
  if (!attributes) return LastError(ParentExists(path));
  if (attributes->reparsePoint) {
    if (!attributes->directory) return ERROR_DIRECTORY;
    return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
  }
  if (!attributes->directory) return ERROR_DIRECTORY;
  return ::rmdir(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

DWORD DeleteFile(const std::string& path) {
  const auto attributes = GetFileAttributes(path);
  if (!attributes) return LastError(ParentExists(path));
  if (attributes->directory && !attributes->reparsePoint) return ERROR_ACCESS_DENIED;
  return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

DWORD CreateFolders(const std::string& path) {
  std::string partial;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    partial += "/" + part;
    if (PathIsDirectory(partial)) continue;
    const DWORD error = CreateDirectory(partial);
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) return error;
  }
  return ERROR_SUCCESS;
}

DWORD MoveFileReplace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? ERROR_SUCCESS : LastError(ParentExists(from));
}

DWORD ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return errno == ENOTDIR ? ERROR_DIRECTORY : LastError();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const auto attributes = GetFileAttributes(path + "/" + name);
    if (!attributes) continue;  // removed while we listed
    entries->push_back({name, *attributes});
  }
  ::closedir(dir);
  return ERROR_SUCCESS;
}

std::string ParentPath(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(0, slash);
}

DWORD WriteFileAtomically(const std::string& path, const std::string& contents, unsigned mode) {
  const std::string temporary = TemporarySibling(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return LastError();
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const DWORD error = LastError();
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const DWORD error = LastError();
    ::unlink(temporary.c_str());
    return error;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const DWORD error = LastError();
    ::unlink(temporary.c_str());
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD AppendToFile(const std::string& path, const std::string& data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return LastError();
  ssize_t n;
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  const DWORD error =
      n < 0 ? LastError() : (static_cast<size_t>(n) < data.size() ? ERROR_DISK_FULL : 0);
  ::close(fd);
  return error;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

DWORD ReadPrivateFile(const std::string& path, std::string* contents) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? ERROR_ACCESS_DENIED : LastError(ParentExists(path));
  struct stat st {};
  DWORD error = ::fstat(fd, &st) == 0 ? ERROR_SUCCESS : LastError();
  if (error == ERROR_SUCCESS &&
      (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    error = ERROR_ACCESS_DENIED;
  }
  std::string bytes;
  char buffer[4096];
  while (error == ERROR_SUCCESS) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = LastError();
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (error == ERROR_SUCCESS) *contents = std::move(bytes);
  return error;
}

}  // namespace corvane::platform
