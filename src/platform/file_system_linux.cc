/*
 * Implements the file and folder calls on POSIX, turning each failed call's errno into a Win32
 * error through Win32ErrorFromErrno. Attribute queries use lstat, so links are reported rather
 * than followed, and the removal calls unlink a link itself. WriteFileAtomically writes a randomly
 * named sibling, syncs it and renames it over the target, after first removing siblings that match
 * the temporary naming pattern and are at least a minute old. The three readers share one routine:
 * it opens without following a final link or blocking, checks that the file is regular (and, for
 * private files, its owner and mode), then reads up to a bound.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string_view>

#include "platform/unique_fd.h"

namespace corvane::platform {
namespace {

// A missing path gives ERROR_FILE_NOT_FOUND when `leafMissing` is true, and ERROR_PATH_NOT_FOUND
// otherwise.
DWORD LastError(bool leafMissing = false) { return Win32ErrorFromErrno(errno, leafMissing); }

bool ParentExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing parent.
  return ::stat(ParentPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryDigits = 16;
// A temporary file this old belongs to no write in progress: a crash left it.
constexpr auto kAbandonedAge = std::chrono::minutes(1);

std::string TemporarySibling(const std::string& path) {
  // Each thread has its own generator, seeded once, so concurrent writers need no lock to draw
  // names.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  // The name is the path plus ".tmp-" and exactly 16 lowercase hex digits, e.g.
  // "a.cfg.tmp-0123456789abcdef"; IsTemporaryOf matches this shape.
  std::snprintf(suffix, sizeof suffix, "%s%016llx", kTemporaryMark.data(),
                static_cast<unsigned long long>(random()));
  return path + suffix;
}

bool IsTemporaryOf(const std::string& name, const std::string& fileName) {
  // For "a.cfg", only a name of 5 + 5 + 16 = 26 characters can qualify, so names of other files in
  // the folder are rejected cheaply.
  if (name.size() != fileName.size() + kTemporaryMark.size() + kTemporaryDigits) return false;
  if (!name.starts_with(fileName) ||
      name.compare(fileName.size(), kTemporaryMark.size(), kTemporaryMark) != 0)
    return false;
  return std::all_of(name.end() - kTemporaryDigits, name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files that interrupted writes of `path` left in its folder.
void RemoveAbandonedTemporaries(const std::string& path) {
  const std::string folder = ParentPath(path);
  // A path with no '/' has itself as its parent, so there is no folder to sweep.
  if (folder.size() >= path.size()) return;
  const std::string fileName = path.substr(folder.size() + 1);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryOf(entry->d_name, fileName)) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link with a temporary-like name be judged as a link and skipped,
    // so its target is never deleted.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // A file stamped in the future gives a negative age and is kept.
    if (now - modified >= kAbandonedAge) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::optional<FileAttributes> GetFileAttributes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  FileAttributes attributes;
  if (S_ISLNK(st.st_mode)) {
    attributes.reparsePoint = true;
    struct stat target {};
    // A link's directory flag follows the target; a dangling link is neither a folder nor missing.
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
  // Whether the parent folder exists decides whether the missing path is reported as a missing
  // file or a missing path.
  if (!attributes) return LastError(ParentExists(path));
  if (attributes->reparsePoint) {
    // A link to a file is refused like a file, so RemoveDirectory never deletes a plain file's
    // link.
    if (!attributes->directory) return ERROR_DIRECTORY;
    return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
  }
  if (!attributes->directory) return ERROR_DIRECTORY;
  return ::rmdir(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

DWORD DeleteFile(const std::string& path) {
  const auto attributes = GetFileAttributes(path);
  if (!attributes) return LastError(ParentExists(path));
  // A real folder is refused, but a link to a folder is removed as a link, leaving its target
  // alone.
  if (attributes->directory && !attributes->reparsePoint) return ERROR_ACCESS_DENIED;
  return ::unlink(path.c_str()) == 0 ? ERROR_SUCCESS : LastError();
}

DWORD CreateFolders(const std::string& path) {
  std::string partial;
  std::istringstream parts(path);
  for (std::string part; std::getline(parts, part, '/');) {
    // Empty parts are skipped, so "/a//b/" builds "/a" and then "/a/b"; the result always starts
    // with '/'.
    if (part.empty()) continue;
    partial += "/" + part;
    if (PathIsDirectory(partial)) continue;
    const DWORD error = CreateDirectory(partial);
    // ERROR_ALREADY_EXISTS is accepted, so a folder another process creates between the check and
    // mkdir does not fail the call.
    if (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS) return error;
  }
  return ERROR_SUCCESS;
}

DWORD MoveFileReplace(const std::string& from, const std::string& to) {
  // rename replaces an existing target in one step, within one file system.
  return ::rename(from.c_str(), to.c_str()) == 0 ? ERROR_SUCCESS : LastError(ParentExists(from));
}

DWORD ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  DIR* dir = ::opendir(path.c_str());
  // opendir on a file reports ENOTDIR; it is given as ERROR_DIRECTORY, as the header promises.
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
  // "/a" gives "" (the root's text), and "a" gives "a" itself.
  return slash == std::string::npos ? path : path.substr(0, slash);
}

DWORD WriteFileAtomically(const std::string& path, const std::string& contents, unsigned mode) {
  // Removing old temporaries first keeps crashes from piling up siblings; a temporary under a
  // minute old may belong to a live writer and stays.
  RemoveAbandonedTemporaries(path);
  const std::string temporary = TemporarySibling(path);
  // O_EXCL fails rather than opening anything already at the random name, including a link planted
  // there.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return LastError();
  size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write would loop forever, so it is treated as a failure and the partial
    // temporary is removed.
    if (n <= 0) {
      const DWORD error = LastError();
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<size_t>(n);
  }
  // fsync before rename, so after a crash the new name never points at a file whose data is
  // missing.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const DWORD error = LastError();
    ::unlink(temporary.c_str());
    return error;
  }
  // Until this rename succeeds, readers still see the old file; on failure the temporary is
  // removed and the old file stays.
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
  // A single write with O_APPEND keeps this data in one piece at the end of the file.
  do n = ::write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  const DWORD error =
      n < 0 ? LastError() : (static_cast<size_t>(n) < data.size() ? ERROR_DISK_FULL : 0);
  ::close(fd);
  return error;
}

namespace {

enum class Ownership { kAnyone, kPrivate };

// Opens `path` for reading without following a final link and without blocking on a FIFO or a
// device, then reads at most `maxBytes` (+1 to tell a longer file, unless `truncate`).
DWORD ReadRegularFile(const std::string& path, std::size_t maxBytes, bool truncate,
                      Ownership ownership, std::string* contents) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // With O_NOFOLLOW, a final link gives ELOOP, which is reported as ERROR_ACCESS_DENIED rather
  // than as a missing file.
  if (!fd.valid()) return errno == ELOOP ? ERROR_ACCESS_DENIED : LastError(ParentExists(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LastError();
  // fstat on the open descriptor checks the very file that will be read, not whatever the name
  // points to later.
  if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
  // Mode 0600 owned by the effective user passes; 0640 fails because 0640 & 077 is 040.
  if (ownership == Ownership::kPrivate && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0))
    return ERROR_ACCESS_DENIED;
  // Reading one extra byte tells an over-long file: with maxBytes 10, up to 11 bytes are read, and
  // 11 > 10 gives ERROR_FILE_TOO_LARGE.
  const std::size_t limit = truncate ? maxBytes : maxBytes + 1;
  std::string bytes;
  char buffer[4096];
  while (bytes.size() < limit) {
    // Each read asks for no more than what is left under the limit, so the string never grows past
    // it.
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LastError();
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  // When truncating, the limit equals maxBytes, so this check never fires and the first maxBytes
  // bytes are returned.
  if (bytes.size() > maxBytes) return ERROR_FILE_TOO_LARGE;
  *contents = std::move(bytes);
  return ERROR_SUCCESS;
}

}  // namespace

std::optional<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  std::string contents;
  if (ReadRegularFile(path, maxBytes, false, Ownership::kAnyone, &contents) != ERROR_SUCCESS)
    return std::nullopt;
  return contents;
}

std::optional<std::string> ReadFileStart(const std::string& path, std::size_t maxBytes) {
  std::string contents;
  if (ReadRegularFile(path, maxBytes, true, Ownership::kAnyone, &contents) != ERROR_SUCCESS)
    return std::nullopt;
  return contents;
}

DWORD ReadPrivateFile(const std::string& path, std::string* contents, std::size_t maxBytes) {
  return ReadRegularFile(path, maxBytes, false, Ownership::kPrivate, contents);
}

}  // namespace corvane::platform
