// Writing files: one file created or replaced from its first byte, and a tree of files built
// below one folder without ever following a symbolic link inside it, so nothing the tree writer
// creates can land outside that folder, whatever the folder already holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace corvane::platform {

// A file open for writing from its start. Closed by Close() or, without a report, the
// destructor. Movable, not copyable.
class WritableFile {
 public:
  WritableFile() = default;
  WritableFile(WritableFile&& other) noexcept;
  WritableFile& operator=(WritableFile&& other) noexcept;
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  bool IsOpen() const { return _fd >= 0; }
  // Writes all `size` bytes. 0 or the Win32 error.
  DWORD Write(const void* data, std::size_t size);
  // Closes the file; 0 or the Win32 error (a late write failure shows here).
  DWORD Close();

 private:
  friend DWORD CreateFileAlways(const std::string&, unsigned, WritableFile*);
  friend class TreeWriter;
  explicit WritableFile(int fd) : _fd(fd) {}

  int _fd = -1;
};

// Creates `path`, or empties the file already there; a symbolic link at `path` is not followed
// (ERROR_CANT_ACCESS_FILE). The folder must exist (ERROR_PATH_NOT_FOUND otherwise). `mode` is a
// new file's permission. 0 or the Win32 error.
DWORD CreateFileAlways(const std::string& path, unsigned mode, WritableFile* file);

// Builds files, folders and links below one base folder. Paths given to it are relative to the
// base, '/'-separated, with no empty, "." or ".." part (the caller checks names from outside).
// A link met on the way is never followed: the call fails instead. Missing folders on the way
// are created. Not thread-safe; one writer per thread.
class TreeWriter {
 public:
  TreeWriter() = default;
  TreeWriter(const TreeWriter&) = delete;
  TreeWriter& operator=(const TreeWriter&) = delete;
  ~TreeWriter();

  // Opens the existing folder `base`. 0 or the Win32 error (ERROR_DIRECTORY for a file).
  DWORD Open(const std::string& base);
  // Creates the folder with its missing parents; an existing folder is fine.
  DWORD CreateFolder(std::string_view relative);
  // Creates a new file in place of whatever file or link is there. `mode` is its permission.
  DWORD CreateFile(std::string_view relative, unsigned mode, WritableFile* file);
  // Creates a symbolic link holding `target`, in place of whatever file or link is there.
  DWORD CreateSymbolicLink(std::string_view relative, const std::string& target);

 private:
  // The descriptor of folder `relative` (the base for an empty path), created when missing.
  // The writer keeps it open for the next call in the same folder.
  DWORD OpenFolder(std::string_view relative, int* fd);
  void ForgetCachedFolder();

  int _baseFd = -1;
  std::string _cachedPath;
  int _cachedFd = -1;
};

}  // namespace corvane::platform
