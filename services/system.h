// The file-system calls of both programs, through one table: the system's own calls by default,
// and in the tests a table that makes the N-th call fail (testsupport/fault_system.h), so that a
// counted-fault sweep reaches every one of them. pelkar's host (host_posix.cpp), the staging, the
// publisher and pelkar-export make every call that names or touches a file or folder here, and
// this file's source is the only one that calls the system for them. Each entry behaves as the
// POSIX call of its name: -1 (or a null result) with errno set on a failure. No heap, no
// exceptions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace services {

// The calls, in the table's order, each once: X(member, Kind, "name", its type, what it is
// given first: Fd a descriptor, At a folder and a path, FromTo two of those, Path a path).
// renameat is renameat2 (flags 0: a plain renameat); getdents is getdents64; fcntl takes an
// int argument (F_DUPFD_CLOEXEC, F_GETFD); chmod is for a folder reached only by an O_PATH
// descriptor, which takes no fchmod (through its /proc path).
#define PELKAR_SYSTEM_CALLS(X)                                                                 \
  X(openat, Openat, "openat", int(int, const char*, int, mode_t), At)                          \
  X(close, Close, "close", int(int), Fd)                                                       \
  X(read, Read, "read", ssize_t(int, void*, size_t), Fd)                                       \
  X(pread, Pread, "pread", ssize_t(int, void*, size_t, off_t), Fd)                             \
  X(write, Write, "write", ssize_t(int, const void*, size_t), Fd)                              \
  X(lseek, Lseek, "lseek", off_t(int, off_t, int), Fd)                                         \
  X(fstat, Fstat, "fstat", int(int, struct stat*), Fd)                                         \
  X(fstatat, Fstatat, "fstatat", int(int, const char*, struct stat*, int), At)                 \
  X(faccessat, Faccessat, "faccessat", int(int, const char*, int, int), At)                    \
  X(fcntl, Fcntl, "fcntl", int(int, int, int), Fd)                                             \
  X(mkdirat, Mkdirat, "mkdirat", int(int, const char*, mode_t), At)                            \
  X(unlinkat, Unlinkat, "unlinkat", int(int, const char*, int), At)                            \
  X(linkat, Linkat, "linkat", int(int, const char*, int, const char*, int), FromTo)            \
  X(renameat, Renameat, "renameat", int(int, const char*, int, const char*, unsigned), FromTo) \
  X(fsync, Fsync, "fsync", int(int), Fd)                                                       \
  X(syncFileRange, SyncFileRange, "sync_file_range", int(int, off_t, off_t, unsigned), Fd)     \
  X(fchmod, Fchmod, "fchmod", int(int, mode_t), Fd)                                            \
  X(chmod, Chmod, "chmod", int(const char*, mode_t), Path)                                     \
  X(fchown, Fchown, "fchown", int(int, uid_t, gid_t), Fd)                                      \
  X(flock, Flock, "flock", int(int, int), Fd)                                                  \
  X(getdents, Getdents, "getdents", ssize_t(int, void*, size_t), Fd)                           \
  X(readlinkat, Readlinkat, "readlinkat", ssize_t(int, const char*, char*, size_t), At)

/// An entry of the table: a pointer to a call of that type.
template <class Type>
using SystemEntry = Type*;

struct System {
#define PELKAR_SYSTEM_ENTRY(member, Kind, name, Type, Shape) SystemEntry<Type> member;
  PELKAR_SYSTEM_CALLS(PELKAR_SYSTEM_ENTRY)
#undef PELKAR_SYSTEM_ENTRY
};

/// The kinds of calls, in the order of the table.
enum class SystemCall : uint8_t {
#define PELKAR_SYSTEM_KIND(member, Kind, name, Type, Shape) Kind,
  PELKAR_SYSTEM_CALLS(PELKAR_SYSTEM_KIND)
#undef PELKAR_SYSTEM_KIND
};

/// How many kinds there are.
inline constexpr int SystemCallKinds = 0
#define PELKAR_SYSTEM_ONE(member, Kind, name, Type, Shape) +1
    PELKAR_SYSTEM_CALLS(PELKAR_SYSTEM_ONE)
#undef PELKAR_SYSTEM_ONE
    ;

/// The kind's name ("openat", ...).
const char* SystemCallName(SystemCall kind);

/// The table in use: RealSystem() unless a test chose another.
extern const System* TheSystem;

/// The operating system's own calls.
const System& RealSystem();

/// openat with O_CLOEXEC and O_NOCTTY added, made again when a signal interrupts it (an open
/// may wait: a FIFO, a device, a network file system).
int OpenRetrying(int dir, const char* path, int flags, mode_t mode);
/// Writes all n bytes, again after an interruption (a pipe, a terminal or a socket may be
/// interrupted); 0 or the errno (ENOSPC when the system takes no byte). stored tells how many
/// were written. put is the call that writes (TheSystem's write when null; a socket's send, say).
int WriteAll(int fd, const void* data, size_t n, size_t& stored,
             ssize_t (*put)(int, const void*, size_t) = nullptr);
/// Reads until n bytes are in or the file ends, again after an interruption (a pipe, a terminal);
/// 0 or the errno. got tells how many were read.
int ReadAll(int fd, void* data, size_t n, size_t& got);

/// Room for "/proc/self/fd/N".
inline constexpr size_t DescriptorPathSize = 32;
/// "/proc/self/fd/N": the file or folder of descriptor fd itself, whatever its names.
void DescriptorPath(int fd, char (&path)[DescriptorPathSize]);

}  // namespace services
