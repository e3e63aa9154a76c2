#include "download/unzip_package.h"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <unordered_set>
#include <vector>

#include "download/entry_path.h"
#include "download/zip_archive.h"
#include "platform/directory_tree.h"
#include "platform/directory_walk.h"
#include "platform/file_writer.h"

namespace corvane {
namespace {

using platform::HRESULT_FROM_WIN32;

// Link targets are paths; anything longer is not one.
constexpr std::size_t kMaxLinkTargetBytes = 4096;
constexpr unsigned kDefaultFileMode = 0644;
// Group and others never get write permission from an archive.
constexpr unsigned kAllowedFileModeBits = 0755;
// Bounds far above any real package: what goes past them is refused before anything is written.
// The installer and its scripts handle unpacked files by whole paths, and the clean-up must be
// able to list every file, so no path may reach PATH_MAX.
constexpr std::size_t kMaxEntries = 65536;
constexpr std::size_t kMaxEntryDepth = 64;
constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;

HRESULT Failed(DownloadReport& report, const std::string& step, HRESULT result) {
  report.StepFailed(step, result);
  return result;
}

// The entry as it will be written: where, and for a link what it holds.
struct PlannedEntry {
  const ZipEntry* entry;
  std::string path;
  std::string linkTarget;
};

// The name of a refused entry as the step text shows it: control characters would break the
// line of whoever logs the step.
std::string Printable(const std::string& name) {
  std::string text = name;
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// True when a folder on the way to `path` is one of the archive's links: writing there would
// go through the link.
bool PassesThroughLink(const std::string& path, const std::unordered_set<std::string>& links) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (links.count(path.substr(0, slash)) != 0) return true;
  }
  return false;
}

std::size_t DepthOf(const std::string& path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

// What the archive as a whole must satisfy before any entry is looked at: a sane entry count;
// stored contents that fit in the file (entries sharing their compressed data, the way a small
// archive expands into many copies of one large entry, declare more than the file holds); and
// declared contents that fit in the free space at the destination.
HRESULT CheckArchiveBounds(const std::string& archivePath, const std::string& destination,
                           const std::vector<ZipEntry>& entries) {
  if (entries.size() > kMaxEntries) return kDownloadNotAnArchive;
  struct stat status {};
  if (::stat(archivePath.c_str(), &status) != 0) {
    return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
  }
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t stored = 0;
  std::uint64_t declared = 0;
  for (const ZipEntry& entry : entries) {
    if (entry.storedSize > fileSize || entry.size > UINT64_MAX - declared) {
      return kDownloadNotAnArchive;
    }
    stored += entry.storedSize;
    declared += entry.size;
    if (stored > fileSize) return kDownloadNotAnArchive;
  }
  const auto free = platform::FreeDiskSpace(destination);
  if (free && declared > *free) return HRESULT_FROM_WIN32(platform::ERROR_DISK_FULL);
  return platform::S_OK;
}

// Checks every entry before anything is written. On a refusal `refused` names the entry.
HRESULT PlanExtraction(ZipArchive& archive, const std::string& destination,
                       const std::vector<ZipEntry>& entries, std::vector<PlannedEntry>* plan,
                       const ZipEntry** refused) {
  std::unordered_set<std::string> links;
  for (const ZipEntry& entry : entries) {
    const auto path = ConfinedEntryPath(entry.name);
    const bool isFolder = entry.kind == ZipEntry::Kind::kFolder;
    if (!path || (path->empty() && !isFolder)) {
      *refused = &entry;
      return kDownloadNotAnArchive;
    }
    if (path->empty()) continue;  // the extraction folder itself
    if (DepthOf(*path) > kMaxEntryDepth || destination.size() + 1 + path->size() > kMaxPathBytes) {
      *refused = &entry;
      return HRESULT_FROM_WIN32(platform::ERROR_FILENAME_EXCED_RANGE);
    }
    // Written, it would leave an empty file where the installer script looks for its content.
    if (!entry.readable && entry.kind != ZipEntry::Kind::kFolder) {
      *refused = &entry;
      return HRESULT_FROM_WIN32(platform::ERROR_NOT_SUPPORTED);
    }
    PlannedEntry planned{&entry, *path, {}};
    if (entry.kind == ZipEntry::Kind::kSymbolicLink) {
      const HRESULT read =
          archive.ReadSmallEntry(entry.index, kMaxLinkTargetBytes, &planned.linkTarget);
      if (platform::FAILED(read)) return read;
      if (!LinkTargetStaysInside(*path, planned.linkTarget)) {
        *refused = &entry;
        return kDownloadNotAnArchive;
      }
      links.insert(*path);
    }
    plan->push_back(std::move(planned));
  }
  for (const PlannedEntry& planned : *plan) {
    if (PassesThroughLink(planned.path, links)) {
      *refused = planned.entry;
      return kDownloadNotAnArchive;
    }
  }
  return platform::S_OK;
}

HRESULT WriteFileEntry(ZipArchive& archive, platform::TreeWriter& tree,
                       const PlannedEntry& planned) {
  const unsigned mode =
      planned.entry->mode != 0 ? planned.entry->mode & kAllowedFileModeBits : kDefaultFileMode;
  platform::WritableFile file;
  if (const DWORD error = tree.CreateFile(planned.path, mode, &file)) {
    return HRESULT_FROM_WIN32(error);
  }
  // Never more than the entry declared, whatever its compressed data expands to.
  std::uint64_t left = planned.entry->size;
  const HRESULT read = archive.ReadEntry(
      planned.entry->index, [&file, &left](const std::uint8_t* data, std::size_t size) {
        if (size > left) return HRESULT_FROM_WIN32(platform::ERROR_INVALID_DATA);
        left -= size;
        return HRESULT_FROM_WIN32(file.Write(data, size));
      });
  if (platform::FAILED(read)) return read;
  return HRESULT_FROM_WIN32(file.Close());
}

HRESULT WriteEntry(ZipArchive& archive, platform::TreeWriter& tree, const PlannedEntry& planned) {
  switch (planned.entry->kind) {
    case ZipEntry::Kind::kFolder:
      return HRESULT_FROM_WIN32(tree.CreateFolder(planned.path));
    case ZipEntry::Kind::kSymbolicLink:
      return HRESULT_FROM_WIN32(tree.CreateSymbolicLink(planned.path, planned.linkTarget));
    case ZipEntry::Kind::kFile:
      return WriteFileEntry(archive, tree, planned);
  }
  return platform::E_UNEXPECTED;
}

HRESULT Unzip(DownloadReport& report, const DownloadRequest& request,
              const std::string& archivePath) {
  report.WriteLog("Downloaded zip file %s", archivePath);
  const std::string destination = request.rootFolder + "/" + "Prepare" + request.target;
  report.WriteLog("Unzipping file from %s to %s", archivePath, destination);

  if (const HRESULT created = platform::CreateDirectoryRecursively(destination);
      platform::FAILED(created)) {
    return Failed(report, "Download CreateDirectoryRecursively2", created);
  }
  ZipArchive archive;
  if (platform::FAILED(archive.Open(archivePath))) {
    return Failed(report, "Download CheckZippedFile with srcFile", kDownloadNotAnArchive);
  }
  platform::TreeWriter tree;
  if (tree.Open(destination) != platform::ERROR_SUCCESS) {
    return Failed(report, "Download CheckZippedFile with dstFile", kDownloadNotAnArchive);
  }
  std::vector<ZipEntry> entries;
  if (const HRESULT listed = archive.ListEntries(&entries); platform::FAILED(listed)) {
    return Failed(report, "Download pZippedFile->Items", listed);
  }
  if (entries.empty()) {
    report.WriteLog("Upzipped file from %s to %s", archivePath, destination);
    return platform::S_OK;
  }

  if (const HRESULT bounded = CheckArchiveBounds(archivePath, destination, entries);
      platform::FAILED(bounded)) {
    return Failed(report, "Download pZippedFile->Items", bounded);
  }
  std::vector<PlannedEntry> plan;
  const ZipEntry* refused = nullptr;
  if (const HRESULT planned = PlanExtraction(archive, destination, entries, &plan, &refused);
      platform::FAILED(planned)) {
    if (refused != nullptr) {
      return Failed(report, "Download CheckZipEntry " + Printable(refused->name), planned);
    }
    return Failed(report, "Download pZippedFile->Items", planned);
  }
  for (const PlannedEntry& planned : plan) {
    if (const HRESULT written = WriteEntry(archive, tree, planned); platform::FAILED(written)) {
      return Failed(report, "Download pDestination->CopyHere", written);
    }
  }
  report.WriteLog("Upzipped file from %s to %s", archivePath, destination);
  return platform::S_OK;
}

}  // namespace

HRESULT UnzipPackage(DownloadReport& report, const DownloadRequest& request,
                     const std::string& archivePath) {
  try {
    return Unzip(report, request, archivePath);
  } catch (const std::bad_alloc&) {
    return Failed(report, "Download CheckMemory", kDownloadNoMemory);
  }
}

}  // namespace corvane
