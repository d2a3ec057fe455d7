#include "services/io_status.h"

#include <cerrno>

namespace services {

uint16_t IoStatus;

uint16_t TakeIoStatus() {
  uint16_t code = IoStatus;
  IoStatus = 0;
  return code;
}

void Fail(uint16_t code) {
  IoStatus = code;
}

uint16_t CodeOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return NoSuchFile;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return NoSuchPath;
    case EMFILE:
    case ENFILE:
      return TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EEXIST:
    case EBUSY:
      return AccessDenied;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return ShortWrite;  // the medium took fewer bytes than given
    case EROFS:
      return WriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return DriveNotReady;
    default:
      return GeneralFailure;
  }
}

void FailWithErrno(int err) {
  Fail(CodeOfErrno(err));
}

}  // namespace services
