// Files and folders in the terms the installer uses. Paths are absolute with '/' separators.
// Symbolic links are never followed by the enumerating and deleting calls: a link is reported
// as a reparse point and removed itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace corvane::platform {

struct FileAttributes {
  bool directory = false;     // a folder, or a link to one
  bool reparsePoint = false;  // a symbolic link
};

// The path's own attributes (a final link is not followed); nullopt when nothing is there.
std::optional<FileAttributes> GetFileAttributes(const std::string& path);

// True when the path names a folder, following links.
bool PathIsDirectory(const std::string& path);

// True when anything exists at the path (a dangling link included).
bool PathFileExists(const std::string& path);

// True when the path is a folder with no entries.
bool PathIsDirectoryEmpty(const std::string& path);

// Each returns 0 or the Win32 error. CreateDirectory creates one level (ERROR_ALREADY_EXISTS
// when anything is there, ERROR_PATH_NOT_FOUND when the parent is missing). RemoveDirectory
// removes an empty folder, or a link to a folder as the link alone. DeleteFile removes a file or
// a link, never a folder.
DWORD CreateDirectory(const std::string& path);
DWORD RemoveDirectory(const std::string& path);
DWORD DeleteFile(const std::string& path);
// Creates the folder and every missing parent (the platform's own folders; no roll-back).
DWORD CreateFolders(const std::string& path);
DWORD MoveFileReplace(const std::string& from, const std::string& to);

struct DirectoryEntry {
  std::string name;
  FileAttributes attributes;
};

// The folder's entries, "." and ".." excluded, in the order the file system returns them.
// Returns 0 or the Win32 error (ERROR_PATH_NOT_FOUND / ERROR_DIRECTORY when not a folder).
DWORD ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries);

// The text before the last '/', or the whole path when it has none.
std::string ParentPath(const std::string& path);

// Writes `contents` to `path` through a temporary file in the same folder and a rename, so a
// reader sees the old file or the new one, never a part. `mode` is the new file's permission.
// Temporary files of earlier writes to `path` that a crash left behind (older than a minute,
// so never one a writer still uses) are removed first.
DWORD WriteFileAtomically(const std::string& path, const std::string& contents, unsigned mode);

// Appends `data` with one write to the end of `path` (created with `mode` when missing), so that
// writers in several threads or processes never mix within one append. 0 or the Win32 error.
DWORD AppendToFile(const std::string& path, const std::string& data, unsigned mode);

// The platform's file reader. It reads regular files only, never through a link at `path` and
// never waiting on a FIFO or device, and no more than a bound: the files it reads are small
// records, and one that is not must not exhaust memory.
inline constexpr std::size_t kMaxReadFileSize = 1 << 20;

// Reads a whole file; nullopt when it cannot be opened, is a link, not a regular file, or holds
// more than `maxBytes`.
std::optional<std::string> ReadFile(const std::string& path,
                                    std::size_t maxBytes = kMaxReadFileSize);

// The first `maxBytes` bytes of a regular file (all of a shorter one); nullopt as for ReadFile.
std::optional<std::string> ReadFileStart(const std::string& path, std::size_t maxBytes);

// Reads a whole file that holds secrets: a regular file (a link is not followed) owned by the
// calling user and closed to everybody else. One that others may read or write, that someone
// else owns, or that is not a regular file gives ERROR_ACCESS_DENIED; one over `maxBytes` gives
// ERROR_FILE_TOO_LARGE. 0 or the Win32 error.
DWORD ReadPrivateFile(const std::string& path, std::string* contents,
                      std::size_t maxBytes = kMaxReadFileSize);

}  // namespace corvane::platform
