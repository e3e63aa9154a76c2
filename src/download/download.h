// Download: fetches one package over HTTP or HTTPS into the working folder, computing its MD5
// digest from the bytes as they are written, and keeps it only when the digest matches the one
// the cloud announced. An archive is unpacked into "Prepare" and then deleted; any other
// package is moved to its place below "Prepare" only once its digest matched.
//
// Runs on the installing thread under the installer's _installLock; takes _collectLock while it
// reports what it fetched. Failures are returned (the step is left in _errorStep), never thrown.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "installer/service_installer.h"

namespace corvane {

struct DownloadRequest {
  std::string rootFolder;  // the working folder, g_DownloadRoot
  std::string target;      // below rootFolder + "/Prepare": a folder to unpack into, or a file
  std::string url;
  bool unzip = false;
  std::array<std::uint8_t, 16> checksum{};  // the expected MD5 digest
};

// Result codes of the download itself (transport failures are HRESULTs of WinHTTP errors).
inline constexpr HRESULT kDownloadStatusBase = static_cast<HRESULT>(0xA0818000u);
inline constexpr HRESULT kDownloadNoMemory = static_cast<HRESULT>(0xA0810004u);
inline constexpr HRESULT kDownloadEmptyBody = static_cast<HRESULT>(0xA0810005u);
inline constexpr HRESULT kDownloadChecksumMismatch = static_cast<HRESULT>(0xA0810006u);
inline constexpr HRESULT kDownloadNotAnArchive = static_cast<HRESULT>(0xA0810007u);

// 0 on success, otherwise the failure's code with its step in installer._errorStep.
HRESULT Download(ServiceInstaller& installer, const DownloadRequest& request);

}  // namespace corvane
