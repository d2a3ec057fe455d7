#include "services/block_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/host_name.h"
#include "services/io_status.h"
#include "services/posix_io.h"

namespace services {
namespace {

bool IsOpen(const BlockFile& f) {
  if (f.open) return true;
  Fail(NotOpen);
  return false;
}

}  // namespace

void AssignBlock(BlockFile& f, const PathStr& name) {
  f = BlockFile{};
  f.bound = true;
  AssignUpToNul(f.name, name.ch, name.len);
}

void ResetBlock(BlockFile& f, int32_t recordSize, Access access) {
  if (f.open) CloseBlock(f);
  if (!f.bound) {
    Fail(NeverBound);
    return;
  }
  char host[HostNameSize];
  MapHostName(f.name.ch, f.name.len, host);
  struct stat st;
  int fd = OpenHost(host, access == Access::ReadOnly ? O_RDONLY : O_RDWR, 0, st);
  if (fd < 0) {
    FailWithErrno(-fd);
    return;
  }
  f.fd = fd;
  f.recordSize = recordSize;
  f.open = true;
}

int32_t FileSize(BlockFile& f) {
  if (!IsOpen(f)) return 0;
  struct stat st;
  if (fstat(f.fd, &st) != 0) {
    FailWithErrno(errno);
    return 0;
  }
  off_t records = st.st_size / f.recordSize;
  return records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records);
}

void Seek(BlockFile& f, int32_t record) {
  if (!IsOpen(f)) return;
  if (lseek(f.fd, static_cast<off_t>(record) * f.recordSize, SEEK_SET) < 0) FailWithErrno(errno);
}

void BlockRead(BlockFile& f, void* buf, int32_t count) {
  if (!IsOpen(f) || count <= 0) return;
  size_t wanted = static_cast<size_t>(count) * static_cast<size_t>(f.recordSize);
  size_t got = 0;
  int err = ReadAll(f.fd, buf, wanted, got);
  if (err != 0) {
    FailWithErrno(err);
  } else if (got < wanted) {
    Fail(ShortRead);
  }
}

void BlockWrite(BlockFile& f, const void* buf, int32_t count) {
  if (!IsOpen(f) || count <= 0) return;
  size_t given = static_cast<size_t>(count) * static_cast<size_t>(f.recordSize);
  size_t stored = 0;
  int err = WriteAll(f.fd, buf, given, stored);
  if (err != 0) FailWithErrno(err);
}

void CloseBlock(BlockFile& f) {
  if (!IsOpen(f)) return;
  int err = CloseHost(f.fd);
  f.open = false;
  if (err != 0) FailWithErrno(err);
}

}  // namespace services
