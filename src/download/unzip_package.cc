#include "download/unzip_package.h"

#include <new>
#include <unordered_set>
#include <vector>

#include "download/entry_path.h"
#include "download/zip_archive.h"
#include "platform/directory_tree.h"
#include "platform/file_writer.h"

namespace corvane {
namespace {

using platform::HRESULT_FROM_WIN32;

// Link targets are paths; anything longer is not one.
constexpr std::size_t kMaxLinkTargetBytes = 4096;
constexpr unsigned kDefaultFileMode = 0644;
// Group and others never get write permission from an archive.
constexpr unsigned kAllowedFileModeBits = 0755;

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

// Checks every entry before anything is written. On a refusal `refused` names the entry.
HRESULT PlanExtraction(ZipArchive& archive, const std::vector<ZipEntry>& entries,
                       std::vector<PlannedEntry>* plan, const ZipEntry** refused) {
  std::unordered_set<std::string> links;
  for (const ZipEntry& entry : entries) {
    const auto path = ConfinedEntryPath(entry.name);
    const bool isFolder = entry.kind == ZipEntry::Kind::kFolder;
    if (!path || (path->empty() && !isFolder)) {
      *refused = &entry;
      return kDownloadNotAnArchive;
    }
    if (path->empty()) continue;  // the extraction folder itself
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
  const HRESULT read =
      archive.ReadEntry(planned.entry->index, [&file](const std::uint8_t* data, std::size_t size) {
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

  std::vector<PlannedEntry> plan;
  const ZipEntry* refused = nullptr;
  if (const HRESULT planned = PlanExtraction(archive, entries, &plan, &refused);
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
