// The file-system calls of the staging, the publisher and pelkar-export, through one table:
// the system's own calls by default, and in the tests a table that makes the N-th call fail
// (testsupport/fault_system.h), so that a counted-fault sweep reaches every one of them. Each
// entry behaves as the POSIX call of its name: -1 (or a null result) with errno set on a
// failure. pelkar's own host keeps to the Host table (host.h); its staging goes through this
// one. No heap, no exceptions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace services {

struct System {
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t at);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  int (*faccessat)(int dir, const char* path, int mode, int flags);
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*linkat)(int fromDir, const char* from, int toDir, const char* to, int flags);
  /// renameat2; flags 0 is a plain renameat.
  int (*renameat)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  int (*fsync)(int fd);
  int (*syncFileRange)(int fd, off_t from, off_t n, unsigned flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*flock)(int fd, int operation);
  ssize_t (*getdents)(int fd, void* buf, size_t n);  // getdents64
  ssize_t (*readlinkat)(int dir, const char* path, char* buf, size_t n);
};

/// The table in use: RealSystem() unless a test chose another.
extern const System* TheSystem;

/// The operating system's own calls.
const System& RealSystem();

/// openat with O_CLOEXEC and O_NOCTTY added, made again when a signal interrupts it.
int OpenRetrying(int dir, const char* path, int flags, mode_t mode);
/// Writes all n bytes, again after an interruption; 0 or the errno (ENOSPC when the system takes
/// no byte). stored tells how many were written. put is the call that writes (TheSystem's write
/// when null; a socket's send, say).
int WriteAll(int fd, const void* data, size_t n, size_t& stored,
             ssize_t (*put)(int, const void*, size_t) = nullptr);
/// Reads until n bytes are in or the file ends, again after an interruption; 0 or the errno.
/// got tells how many were read.
int ReadAll(int fd, void* data, size_t n, size_t& got);

/// Room for "/proc/self/fd/N".
inline constexpr size_t DescriptorPathSize = 32;
/// "/proc/self/fd/N": the file or folder of descriptor fd itself, whatever its names.
void DescriptorPath(int fd, char (&path)[DescriptorPathSize]);

}  // namespace services
