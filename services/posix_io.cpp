#include "services/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace services {

int OpenHost(const char* host, int flags, mode_t mode, struct stat& st) {
  int fd;
  do fd = open(host, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return -errno;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err == 0) return fd;
  CloseHost(fd);  // nothing was read or written through it
  return -err;
}

ssize_t ReadOnce(int fd, void* buf, size_t n) {
  ssize_t got;
  do got = read(fd, buf, n);
  while (got < 0 && errno == EINTR);
  return got < 0 ? -errno : got;
}

int ReadAll(int fd, void* buf, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ReadOnce(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0) return static_cast<int>(-r);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return 0;
}

int WriteAll(int fd, const void* buf, size_t n, size_t& stored) {
  stored = 0;
  while (stored < n) {
    ssize_t w = write(fd, static_cast<const char*>(buf) + stored, n - stored);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    stored += static_cast<size_t>(w);
  }
  return 0;
}

int CloseHost(int fd) {
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried; the
  // failure still counts, as written data may not have reached the file.
  return close(fd) == 0 ? 0 : errno;
}

}  // namespace services
