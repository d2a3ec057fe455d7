// Thin wrappers over the POSIX file calls: EINTR retried, errno handed back at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace services {

/// Opens host path with flags (and mode when creating) and fills st; yields the descriptor or
/// -errno. A directory is refused with EISDIR, as DOS refuses to open one.
int OpenHost(const char* host, int flags, mode_t mode, struct stat& st);

/// One read of up to n bytes; yields the count, 0 at the end, or -errno.
ssize_t ReadOnce(int fd, void* buf, size_t n);

/// Reads until n bytes, the end of the file or an error; stores the count, yields 0 or errno.
int ReadAll(int fd, void* buf, size_t n, size_t& got);

/// Writes until all n bytes are stored or the system stops; stores the count, yields 0 or errno
/// (ENOSPC when the system stored nothing more without naming an error).
int WriteAll(int fd, const void* buf, size_t n, size_t& stored);

/// Closes fd; yields 0 or errno.
int CloseHost(int fd);

}  // namespace services
