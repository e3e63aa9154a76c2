// Windows error codes and HRESULTs: the vocabulary every layer above reports in.
// Each code used anywhere in the system is defined here once.
#pragma once

#include <cstdint>

namespace corvane::platform {

using DWORD = std::uint32_t;
using HRESULT = std::int32_t;

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
// Win32ErrorFromErrno returns this for any errno it does not map.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
// Reported when the file itself is missing but its folder exists; ERROR_PATH_NOT_FOUND below is
// reported when a folder on the way is missing.
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
// ENOSPC maps to this code, and a short append is reported with it too; ERROR_HANDLE_DISK_FULL
// (39) is a different value.
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;  // service host: an executable path too long
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;
// ELOOP (too many links, or a link where none may be followed) maps to this code.
inline constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// Local RPC run time: RPC status codes and the security-descriptor errors it reports.
inline constexpr DWORD RPC_S_OK = 0;
inline constexpr DWORD RPC_X_SS_CONTEXT_MISMATCH = 6;  // same value as ERROR_INVALID_HANDLE
// The security-descriptor errors sit among the Win32 codes, in the 1300s; the RPC status codes
// follow in the 1700s.
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD RPC_S_INVALID_BINDING = 1702;
inline constexpr DWORD RPC_S_PROTSEQ_NOT_SUPPORTED = 1703;
inline constexpr DWORD RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
inline constexpr DWORD RPC_S_ALREADY_REGISTERED = 1711;
inline constexpr DWORD RPC_S_ALREADY_LISTENING = 1713;
inline constexpr DWORD RPC_S_NO_PROTSEQS_REGISTERED = 1714;
inline constexpr DWORD RPC_S_NOT_LISTENING = 1715;
inline constexpr DWORD RPC_S_UNKNOWN_IF = 1717;
inline constexpr DWORD RPC_S_NO_BINDINGS = 1718;
inline constexpr DWORD RPC_S_CANT_CREATE_ENDPOINT = 1720;
inline constexpr DWORD RPC_S_OUT_OF_RESOURCES = 1721;
// Like every positive code here, it turns into an HRESULT through HRESULT_FROM_WIN32: 1722 is
// 0x6BA, giving 0x800706BA.
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr DWORD RPC_S_SERVER_TOO_BUSY = 1723;
inline constexpr DWORD RPC_S_CALL_FAILED = 1726;
inline constexpr DWORD RPC_S_PROTOCOL_ERROR = 1728;
inline constexpr DWORD RPC_S_DUPLICATE_ENDPOINT = 1740;
inline constexpr DWORD RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
inline constexpr DWORD RPC_X_SS_IN_NULL_CONTEXT = 1775;
inline constexpr DWORD RPC_X_BAD_STUB_DATA = 1783;

// WinHTTP error codes (the download reports transport failures in these terms).
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

// HRESULTs.
inline constexpr HRESULT S_OK = 0;
// A success code that is not S_OK: SUCCEEDED is true for it, and callers that test for S_OK alone
// treat it differently.
inline constexpr HRESULT S_FALSE = 1;
// The unsigned literal is cast so the high bit becomes the sign; each of these HRESULTs is
// negative and FAILED holds for it.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// Equal to HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER): 87 is 0x57, giving 0x80070057.
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);

// HRESULTs of the management (device) interface.
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);
inline constexpr HRESULT WBEM_E_INVALID_OBJECT_PATH = static_cast<HRESULT>(0x8004103Au);

// HRESULT_FROM_WIN32: a positive error e becomes 0x80070000 | (e & 0xFFFF); 0 and values that
// are already negative as HRESULTs pass unchanged.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // The DWORD is reinterpreted as signed, so any value with the top bit set (an HRESULT passed in
  // as a DWORD) comes out negative.
  const auto asSigned = static_cast<HRESULT>(error);
  // Zero stays 0 (S_OK), and an already negative HRESULT keeps its value rather than being wrapped
  // a second time.
  if (asSigned <= 0) return asSigned;
  // Only the low 16 bits survive: ERROR_ACCESS_DENIED (5) gives 0x80070005, while a code above
  // 0xFFFF would lose its high bits.
  return static_cast<HRESULT>((error & 0x0000FFFFu) | 0x80070000u);
}

// Only the sign bit decides, so S_FALSE (1) is a success and every value at or above 0x80000000 is
// a failure.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }

// The Win32 error a failed POSIX call with this errno stands for (ENOENT on a missing parent is
// ERROR_PATH_NOT_FOUND; a caller that knows the leaf itself is missing passes `leafMissing`).
DWORD Win32ErrorFromErrno(int err, bool leafMissing = false);

}  // namespace corvane::platform
