#include "download/download.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "download/background_digest.h"
#include "download/guid_text.h"
#include "download/http_get.h"
#include "download/md5_digest.h"
#include "download/unzip_package.h"
#include "platform/directory_tree.h"
#include "platform/directory_walk.h"
#include "platform/file_system.h"
#include "platform/file_writer.h"

namespace corvane {
namespace {

using platform::HRESULT_FROM_WIN32;

constexpr const char* kUserAgent = "LUP/1.0";
// A package whose digest does not match is fetched again, in a fresh transfer, up to this many
// transfers in all: a mismatch is most likely damage on the way, which a new transfer repairs.
constexpr int kChecksumAttempts = 3;
constexpr unsigned kPackageFileMode = 0644;
// An archive in "Uncompression" untouched for this long belongs to no live download (a transfer
// writes at least every few minutes or is ended by its receive limit; unpacking takes seconds):
// a run that was killed left it, and it goes.
constexpr std::chrono::minutes kLeftoverArchiveAge{15};

// The step a transport failure is reported under; nullptr where none is named.
const char* StepOf(HttpStage stage) {
  switch (stage) {
    case HttpStage::kOpen:
      return "Download WinHttpOpen";
    case HttpStage::kSetTimeouts:
      return "Download WinHttpSetTimeouts";
    case HttpStage::kConnect:
      return "Download WinHttpConnect";
    case HttpStage::kOpenRequest:
      return "Download WinHttpOpenRequest";
    case HttpStage::kSendRequest:
      return "Download WinHttpSendRequest";
    case HttpStage::kReceiveResponse:
      return "Download WinHttpReceiveResponse";
    case HttpStage::kReadData:
      return "Download WinHttpReadData";
    case HttpStage::kCrackUrl:  // a URL that cannot be taken apart names no step
    case HttpStage::kHandler:   // the receiver named its own
      return nullptr;
  }
  return nullptr;
}

HRESULT Failed(DownloadReport& report, const char* step, HRESULT result) {
  report.StepFailed(step, result);
  return result;
}

// One transfer of the package: it checks the response, then creates the file and the digest
// and feeds both from the same bytes, publishing the percentage as they arrive.
class PackageReceiver : public HttpResponseHandler {
 public:
  PackageReceiver(DownloadReport& report, const std::string& file, bool createFolder)
      : _report(report), _path(file), _createFolder(createFolder) {}

  HRESULT OnResponse(long status, std::optional<std::uint64_t> length) override {
    if (status != 200) {
      return Failed(_report, "Download CheckStatusCode",
                    static_cast<HRESULT>(static_cast<std::uint32_t>(kDownloadStatusBase) |
                                         static_cast<std::uint32_t>(status)));
    }
    if (!length) {
      return Failed(_report, "Download WinHttpQueryHeaders with CONTENT_LENGTH",
                    HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_HEADER_NOT_FOUND));
    }
    if (*length == 0) return Failed(_report, "Download CheckContentLength", kDownloadEmptyBody);
    _length = *length;
    const std::string folder = platform::ParentPath(_path);
    if (_createFolder) {
      const HRESULT created = platform::CreateDirectoryRecursively(folder);
      if (platform::FAILED(created)) {
        return Failed(_report, "Download CreateDirectoryRecursively1", created);
      }
    }
    if (const auto free = platform::FreeDiskSpace(folder); free && _length > *free) {
      return Failed(_report, "Download CheckContentLength",
                    HRESULT_FROM_WIN32(platform::ERROR_DISK_FULL));
    }
    if (const DWORD error = platform::CreateFileAlways(_path, kPackageFileMode, &_file)) {
      return Failed(_report, "Download CreateFileW", HRESULT_FROM_WIN32(error));
    }
    if (const HRESULT result = _digest.Acquire(); platform::FAILED(result)) {
      return Failed(_report, "Download CryptAcquireContextW", result);
    }
    if (const HRESULT result = _digest.Begin(); platform::FAILED(result)) {
      return Failed(_report, "Download CryptCreateHash", result);
    }
    try {
      _hashing.emplace(_digest);
    } catch (const std::exception&) {  // no memory or no thread for the helper
      return Failed(_report, "Download CryptCreateHash", platform::E_OUTOFMEMORY);
    }
    return platform::S_OK;
  }

  HRESULT OnBody(const std::uint8_t* data, std::size_t size) override {
    // Bytes beyond the announced length are not part of the package.
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(size, _length - _received));
    _received += wanted;
    _report.TransferProgressed(static_cast<std::int64_t>(static_cast<double>(_received) /
                                                         static_cast<double>(_length) * 100.0));
    if (const DWORD error = _file.Write(data, wanted)) {
      return Failed(_report, "Download WriteFile", HRESULT_FROM_WIN32(error));
    }
    if (const HRESULT result = _hashing->Add(data, wanted); platform::FAILED(result)) {
      return Failed(_report, "Download CryptHashData", result);
    }
    return wanted < size ? platform::S_FALSE : platform::S_OK;
  }

  // After the transfer: the digest of the whole body, with the file complete and closed.
  HRESULT Finish(Md5Value* digest) {
    if (_received < _length) {
      return Failed(_report, "Download WinHttpReadData",
                    HRESULT_FROM_WIN32(platform::ERROR_WINHTTP_CONNECTION_ERROR));
    }
    if (const HRESULT result = _hashing->Flush(); platform::FAILED(result)) {
      return Failed(_report, "Download CryptHashData", result);
    }
    if (const HRESULT result = _digest.Finish(digest); platform::FAILED(result)) {
      return Failed(_report, "Download CryptGetHashParam", result);
    }
    if (const DWORD error = _file.Close()) {
      return Failed(_report, "Download WriteFile", HRESULT_FROM_WIN32(error));
    }
    return platform::S_OK;
  }

 private:
  DownloadReport& _report;
  const std::string _path;
  const bool _createFolder;
  std::uint64_t _length = 0;
  std::uint64_t _received = 0;
  platform::WritableFile _file;
  Md5Digest _digest;
  // Hashes on a helper thread while this one receives and writes; goes before the digest.
  std::optional<BackgroundDigest> _hashing;
};

// One transfer into `file`, ending with the digest comparison.
HRESULT TransferOnce(DownloadReport& report, const DownloadRequest& request,
                     const std::string& file) {
  PackageReceiver receiver(report, file, !request.unzip);
  HttpStage stage = HttpStage::kHandler;
  HttpTimeouts timeouts;
  timeouts.minimumBytesPerSecond = request.minimumBytesPerSecond;
  HRESULT result = HttpGet(request.url, kUserAgent, timeouts, receiver, &stage);
  if (platform::FAILED(result)) {
    if (const char* step = StepOf(stage)) report.StepFailed(step, result);
    return result;
  }
  Md5Value digest{};
  result = receiver.Finish(&digest);
  if (platform::FAILED(result)) return result;
  if (digest != request.checksum) {
    return Failed(report, "Download CompareChecksum", kDownloadChecksumMismatch);
  }
  return platform::S_OK;
}

HRESULT FetchVerified(DownloadReport& report, const DownloadRequest& request,
                      const std::string& file) {
  HRESULT result = platform::S_OK;
  for (int attempt = 0; attempt < kChecksumAttempts; ++attempt) {
    result = TransferOnce(report, request, file);
    if (result != kDownloadChecksumMismatch) break;
  }
  return result;
}

// True for the names Download gives archives: "{GUID}.zip".
bool IsArchiveName(const std::string& name) {
  return name.size() == 38 + 4 && name.front() == '{' && name.compare(37, 5, "}.zip") == 0;
}

void RemoveLeftoverArchives(const std::string& folder) {
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(folder, &entries) != platform::ERROR_SUCCESS) return;
  for (const auto& entry : entries) {
    if (entry.attributes.directory || !IsArchiveName(entry.name)) continue;
    const std::string path = folder + "/" + entry.name;
    const auto age = platform::TimeSinceWritten(path);
    if (age && *age > kLeftoverArchiveAge) platform::DeleteFile(path);
  }
}

}  // namespace

HRESULT Download(DownloadReport& report, const DownloadRequest& request) {
  report.WriteLog("Download");
  RemoveLeftoverArchives(request.rootFolder + "/Uncompression");
  std::string guid;
  if (!NewGuidText(&guid)) return platform::E_FAIL;
  const std::string downloadFile = request.unzip
                                       ? request.rootFolder + "/Uncompression/" + guid + ".zip"
                                       : request.rootFolder + "/Prepare" + request.target;
  report.WriteLog("Downloading %s to %s", request.url, downloadFile);

  // A stored package is written beside its place and moved there only once its digest matched,
  // so the installer never meets a partial or damaged package at that name.
  const std::string writtenFile =
      request.unzip ? downloadFile : downloadFile + "." + guid + ".part";
  HRESULT result = FetchVerified(report, request, writtenFile);
  if (platform::SUCCEEDED(result) && !request.unzip) {
    if (const DWORD error = platform::MoveFileReplace(writtenFile, downloadFile)) {
      result = Failed(report, "Download MoveFileExW", HRESULT_FROM_WIN32(error));
    }
  }
  if (platform::SUCCEEDED(result)) {
    report.PackageVerified();
    if (request.unzip) result = UnzipPackage(report, request, downloadFile);
  }
  if (platform::SUCCEEDED(result)) {
    if (request.unzip) {
      report.PackageUnpacked(request.rootFolder + "/Prepare" + request.target);
    } else {
      report.WriteLog("Downloaded file %s", downloadFile);
    }
  }
  // On every path: the archive, or what is left of a failed stored package, goes.
  if (platform::PathFileExists(writtenFile)) platform::DeleteFile(writtenFile);
  return result;
}

}  // namespace corvane
