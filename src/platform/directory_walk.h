// Walking and emptying a tree of folders relative to open folder descriptors, so neither the
// depth of the tree nor the length of its paths limits what can be listed or removed, and no
// step follows a symbolic link: not below the top, and not the top itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace corvane::platform {

enum class TreeEntryKind {
  kFolder,  // a real folder (never a link to one)
  kLink,    // a symbolic link, whatever it points to
  kOther,   // a file, or anything else that is neither
};

// Called with the entry's whole path ("<top>/<name>/..."), which may be longer than PATH_MAX. A
// folder is reported before its contents.
using TreeVisitor = std::function<void(const std::string& path, TreeEntryKind kind)>;

// Visits every entry below `top`, depth first. Returns 0, or the Win32 error when `top` cannot be
// opened as a folder (a link at `top` gives ERROR_CANT_ACCESS_FILE and is not followed), or
// ERROR_CANT_ACCESS_FILE when a folder was moved away during the walk: the walk stops rather
// than go on somewhere else. A sub-folder that cannot be opened is skipped.
DWORD WalkTree(const std::string& top, const TreeVisitor& visit);

// Removes everything below `top`, which stays (emptied). Each entry is reported to `visit` (may
// be empty) before it goes; a link goes itself, never what it points to. Entries that cannot be
// removed stay and the rest goes on. Returns as WalkTree does.
DWORD EmptyTree(const std::string& top, const TreeVisitor& visit);

// The bytes free to an unprivileged writer on the file system holding `path` (an existing
// file or folder); nullopt when it cannot be told.
std::optional<std::uint64_t> FreeDiskSpace(const std::string& path);

// How long ago the file or folder at `path` (a link itself, not followed) was last written;
// nullopt when nothing is there.
std::optional<std::chrono::seconds> TimeSinceWritten(const std::string& path);

}  // namespace corvane::platform
