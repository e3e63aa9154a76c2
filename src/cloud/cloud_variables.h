// The process-wide state of the cloud client: the settings in force and the answers of the last
// requests. One instance per process, shared by every ServiceInstaller and guarded by no lock of
// its own: only one installation in the process may use the cloud at a time. A caller reads an
// answer only after waiting for the task of the request that writes it.
#pragma once

#include <pplx/pplxtasks.h>  // the requests' tasks, which callers wait for before reading

#include <cstdint>
#include <string>

#include "cloud/cloud_settings.h"
#include "platform/errors.h"

namespace corvane {

// Endpoints and key of the requests; start at the production settings, ApplyTestMode may switch
// them to the test ones.
extern std::string g_ProfileServiceUrl;
extern std::string g_TokenServiceUrl;
extern std::string g_ApiKey;

// Answers. Requests that get no answer leave them as they were.
extern std::string g_Jwt;           // the limited-time token; the flow empties it before a request
extern std::string g_IsChina;       // ".cn" in China, else empty
extern std::int32_t g_NewestId;     // newest package id; the flow sets -1 before each lookup
extern std::string g_DownloadPath;  // package URL, with the regional domain applied
extern std::string g_Checksum;      // MD5 as the hexadecimal text received
extern std::string g_Version;

// Puts every variable at its initial value, taking the endpoints and key from `settings`, which
// stay in force for the country check and the vendor domain too. Meant for process start, before
// any request.
void InitializeCloud(const CloudSettings& settings);

// The same with the settings file's values; with no usable file the settings are empty, so every
// request fails, and the file's error is returned.
platform::DWORD InitializeCloud();

// Initialises from the settings file unless the process has initialised already. Every cloud
// operation calls it first, so a process that never initialises explicitly still gets its
// settings.
void EnsureCloudInitialized();

// The settings in force (initialising first when needed).
const CloudSettings& CurrentCloudSettings();

}  // namespace corvane
