#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace corvane::platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Name {
  std::string name;
  unsigned char type;  // d_type, DT_UNKNOWN when the file system does not tell
};

// One folder of the walk. Only the folder being read is held open: going back up reopens the
// parent through "..", checked against the identity recorded here, so a walk of any depth
// needs two descriptors.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<Name> names;
  std::size_t next = 0;
  std::size_t pathLength = 0;  // the length of this folder's path in the walk's path text
};

bool ReadLevel(int fd, Level* level) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  level->device = status.st_dev;
  level->inode = status.st_ino;
  // The listing reads through a descriptor of its own, so `fd` stays usable for *at() calls.
  const int listing = ::openat(fd, ".", kFolderFlags);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    level->names.push_back(Name{std::string(name), entry->d_type});
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  return complete;
}

TreeEntryKind KindOf(int folder, const Name& name) {
  unsigned char type = name.type;
  if (type == DT_UNKNOWN) {
    struct stat status {};
    if (::fstatat(folder, name.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return TreeEntryKind::kOther;
    }
    if (S_ISDIR(status.st_mode)) type = DT_DIR;
    if (S_ISLNK(status.st_mode)) type = DT_LNK;
  }
  if (type == DT_DIR) return TreeEntryKind::kFolder;
  if (type == DT_LNK) return TreeEntryKind::kLink;
  return TreeEntryKind::kOther;
}

DWORD Walk(const std::string& top, const TreeVisitor& visit, bool remove) {
  UniqueFd fd(::open(top.c_str(), kFolderFlags));
  if (!fd.valid()) return Win32ErrorFromErrno(errno == ENOTDIR ? EISDIR : errno);
  std::vector<Level> levels(1);
  if (!ReadLevel(fd.get(), &levels.back())) return Win32ErrorFromErrno(errno);
  std::string path = top;
  levels.back().pathLength = path.size();

  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      // Back to the parent, which must still be the folder the walk came down from.
      UniqueFd parent(::openat(fd.get(), "..", kFolderFlags));
      struct stat status {};
      if (!parent.valid() || ::fstat(parent.get(), &status) != 0 ||
          status.st_dev != levels.back().device || status.st_ino != levels.back().inode) {
        return ERROR_CANT_ACCESS_FILE;
      }
      fd = std::move(parent);
      path.resize(levels.back().pathLength);
      if (remove) {
        const Name& done = levels.back().names[levels.back().next - 1];
        ::unlinkat(fd.get(), done.name.c_str(), AT_REMOVEDIR);
      }
      continue;
    }

    const Name& name = level.names[level.next++];
    path.resize(level.pathLength);
    path += '/';
    path += name.name;
    const TreeEntryKind kind = KindOf(fd.get(), name);
    if (visit) visit(path, kind);
    if (kind != TreeEntryKind::kFolder) {
      if (remove) ::unlinkat(fd.get(), name.name.c_str(), 0);
      continue;
    }
    UniqueFd child(::openat(fd.get(), name.name.c_str(), kFolderFlags));
    if (!child.valid()) {
      // Replaced by a link or a file since it was listed: that goes as it is, never followed.
      if (remove && (errno == ELOOP || errno == ENOTDIR)) {
        ::unlinkat(fd.get(), name.name.c_str(), 0);
      }
      continue;
    }
    Level next;
    if (!ReadLevel(child.get(), &next)) continue;
    next.pathLength = path.size();
    levels.push_back(std::move(next));
    fd = std::move(child);
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD WalkTree(const std::string& top, const TreeVisitor& visit) { return Walk(top, visit, false); }

DWORD EmptyTree(const std::string& top, const TreeVisitor& visit) { return Walk(top, visit, true); }

std::optional<std::uint64_t> FreeDiskSpace(const std::string& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::optional<std::chrono::seconds> TimeSinceWritten(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  const auto written = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                          written);
}

}  // namespace corvane::platform
