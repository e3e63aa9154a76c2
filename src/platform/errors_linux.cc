/*
 * Translates the errno of a failed POSIX call into the Win32 error the layers above report. Only
 * the values listed get a specific code; any other errno becomes ERROR_INVALID_FUNCTION.
 */
#include "platform/errors.h"

#include <cerrno>

namespace corvane::platform {

DWORD Win32ErrorFromErrno(int err, bool leafMissing) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      // ENOENT cannot tell a missing leaf from a missing parent, so the caller decides: true gives
      // ERROR_FILE_NOT_FOUND, false ERROR_PATH_NOT_FOUND.
      return leafMissing ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
      return ERROR_DIRECTORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EBUSY:
    // ETXTBSY (an executable in use) is reported like a file another process holds open.
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ELOOP:
      return ERROR_CANT_ACCESS_FILE;
    // Any errno not listed above falls here.
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace corvane::platform
