// Download: fetches one package over HTTP or HTTPS into the working folder, computing its MD5
// digest from the bytes as they are written, and keeps it only when the digest matches the one
// the cloud announced. An archive is unpacked into "Prepare" and then deleted; any other
// package is moved to its place below "Prepare" only once its digest matched.
//
// Runs on the caller's thread and reports to it through DownloadReport: the failed step, the
// percentage, the verified package, the unpacked folder. Failures are returned, never thrown.
#pragma once

#include <cstdint>
#include <string>

#include "download/download_report.h"
#include "download/md5_digest.h"
#include "platform/errors.h"

namespace corvane {

using platform::DWORD;
using platform::HRESULT;

// 16 KiB/s: a 100 MiB package may take almost two hours, one that drips at a byte a second is
// ended within a minute or two of the time it could have taken.
inline constexpr std::uint64_t kDefaultMinimumBytesPerSecond = 16 * 1024;

struct DownloadRequest {
  std::string rootFolder;  // the working folder, g_DownloadRoot
  std::string target;      // below rootFolder + "/Prepare": a folder to unpack into, or a file
  std::string url;
  bool unzip = false;
  Md5Value checksum{};  // the expected MD5 digest
  // The slowest sound rate of a transfer: with its Content-Length it sets the transfer's overall
  // deadline (see HttpTimeouts). 0: no deadline beyond the receive limit.
  std::uint64_t minimumBytesPerSecond = kDefaultMinimumBytesPerSecond;
};

// Result codes of the download itself (transport failures are HRESULTs of WinHTTP errors).
inline constexpr HRESULT kDownloadStatusBase = static_cast<HRESULT>(0xA0818000u);
inline constexpr HRESULT kDownloadNoMemory = static_cast<HRESULT>(0xA0810004u);
inline constexpr HRESULT kDownloadEmptyBody = static_cast<HRESULT>(0xA0810005u);
inline constexpr HRESULT kDownloadChecksumMismatch = static_cast<HRESULT>(0xA0810006u);
inline constexpr HRESULT kDownloadNotAnArchive = static_cast<HRESULT>(0xA0810007u);

// 0 on success, otherwise the failure's code, reported with its step. A Content-Length larger
// than the space free where the package is written is refused before a byte is written
// (ERROR_DISK_FULL at "Download CheckContentLength"). Archives an interrupted earlier run left in
// "Uncompression" are removed first.
HRESULT Download(DownloadReport& report, const DownloadRequest& request);

}  // namespace corvane
