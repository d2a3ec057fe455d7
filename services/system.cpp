/*
 * Routes file-system calls through a table of function pointers and builds the small loops that
 * callers want on top of it. The table, its name list and its kinds expand from one macro list, so
 * a kind's number is also its index among the names. The helpers go through TheSystem at each
 * call, so swapping that pointer redirects them too. Opening, writing and reading share one rule:
 * an interrupted call is made again, and another failure goes straight to the caller.
 */
#include "services/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace services {
namespace {

// The system's own calls, one for each entry of the table and under its name.
namespace call {

int openat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}

int close(int fd) {
  return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t n) {
  return ::read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  return ::pread(fd, buf, n, at);
}

ssize_t write(int fd, const void* buf, size_t n) {
  return ::write(fd, buf, n);
}

off_t lseek(int fd, off_t at, int whence) {
  return ::lseek(fd, at, whence);
}

int fstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}

int fstatat(int dir, const char* path, struct stat* st, int flags) {
  return ::fstatat(dir, path, st, flags);
}

int faccessat(int dir, const char* path, int mode, int flags) {
  return ::faccessat(dir, path, mode, flags);
}

int fcntl(int fd, int command, int argument) {
  return ::fcntl(fd, command, argument);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  return ::mkdirat(dir, path, mode);
}

int unlinkat(int dir, const char* path, int flags) {
  return ::unlinkat(dir, path, flags);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  return ::linkat(fromDir, from, toDir, to, flags);
}

int renameat(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  // The plain call serves a rename without flags, so that it also works where renameat2 or its
  // flags are not supported.
  if (flags == 0) return ::renameat(fromDir, from, toDir, to);
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int fsync(int fd) {
  return ::fsync(fd);
}

int syncFileRange(int fd, off_t from, off_t n, unsigned flags) {
  return ::sync_file_range(fd, from, n, flags);
}

int fchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}

int chmod(const char* path, mode_t mode) {
  return ::chmod(path, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  return ::fchown(fd, uid, gid);
}

int flock(int fd, int operation) {
  return ::flock(fd, operation);
}

ssize_t getdents(int fd, void* buf, size_t n) {
  return ::getdents64(fd, buf, n);
}

ssize_t readlinkat(int dir, const char* path, char* buf, size_t n) {
  return ::readlinkat(dir, path, buf, n);
}

}  // namespace call

// Each member is paired with the function of the same name in call, so a list entry without its
// function does not compile.
constexpr System Real = {
#define PELKAR_SYSTEM_REAL(member, Kind, name, Type, Shape) .member = call::member,
    PELKAR_SYSTEM_CALLS(PELKAR_SYSTEM_REAL)
#undef PELKAR_SYSTEM_REAL
};

constexpr const char* Names[] = {
#define PELKAR_SYSTEM_NAME(member, Kind, name, Type, Shape) name,
    PELKAR_SYSTEM_CALLS(PELKAR_SYSTEM_NAME)
#undef PELKAR_SYSTEM_NAME
};
static_assert(sizeof Names / sizeof Names[0] == SystemCallKinds);

}  // namespace

const char* SystemCallName(SystemCall kind) {
  const auto k = static_cast<size_t>(kind);
  // A value outside the enum gives "?" instead of reading past Names.
  return k < static_cast<size_t>(SystemCallKinds) ? Names[k] : "?";
}

const System* TheSystem = &Real;

const System& RealSystem() {
  return Real;
}

int OpenRetrying(int dir, const char* path, int flags, mode_t mode) {
  int fd;
  // Only EINTR repeats the open; after another failure errno is still the system's when the caller
  // gets -1.
  do fd = TheSystem->openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int WriteAll(int fd, const void* data, size_t n, size_t& stored,
             ssize_t (*put)(int, const void*, size_t)) {
  stored = 0;
  while (stored < n) {
    const char* from = static_cast<const char*>(data) + stored;
    // A short write is no failure: if 4 of 10 bytes are taken, the next round offers the 6 that
    // start at data + 4.
    const ssize_t w =
        put != nullptr ? put(fd, from, n - stored) : TheSystem->write(fd, from, n - stored);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // Zero bytes taken would otherwise repeat this loop without end.
    if (w == 0) return ENOSPC;
    stored += static_cast<size_t>(w);
  }
  return 0;
}

int ReadAll(int fd, void* data, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    const ssize_t r = TheSystem->read(fd, static_cast<char*>(data) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    // The end of the file is a success, so callers compare got with n: 10 asked of a 7-byte file
    // returns 0 with got 7.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return 0;
}

void DescriptorPath(int fd, char (&path)[DescriptorPathSize]) {
  char digits[12];
  int n = 0;
  unsigned value = fd < 0 ? 0u : static_cast<unsigned>(fd);
  // Digits come out lowest first, 407 as 7, 0, 4, and are copied backwards below. Testing after
  // the step gives descriptor 0 its one digit.
  do digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) > 0);
  std::strcpy(path, "/proc/self/fd/");
  size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
}

}  // namespace services
