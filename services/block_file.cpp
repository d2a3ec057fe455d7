/*
 * Moves data between memory and files through the host table, counting in records, and reports
 * failures by status code instead of by return value. A variable is bound by AssignBlock and
 * opened by ResetBlock; the other calls need that open handle and otherwise record NotOpen without
 * reaching the host.
 */
#include "services/block_file.h"

#include "services/io_status.h"
#include "services/rewrite.h"

namespace services {
namespace {

// Records code both in IoStatus and, when it is the first, in f.
void FailOn(BlockFile& f, uint16_t code) {
  Fail(code);
  if (f.failure == 0) f.failure = code;
}

bool IsOpen(BlockFile& f) {
  if (f.open) return true;
  FailOn(f, NotOpen);
  return false;
}

}  // namespace

void AssignBlock(BlockFile& f, const PathStr& name) {
  // This also forgets the recorded failure. A handle still held is overwritten and not given back,
  // so f must be closed before it is bound anew.
  f = BlockFile{};
  f.bound = true;
  AssignUpToNul(f.name, name.ch, name.len);
}

void ResetBlock(BlockFile& f, int32_t recordSize, Access access) {
  if (f.open) CloseBlock(f);
  if (!f.bound) {
    FailOn(f, NeverBound);
    return;
  }
  HostName host;
  HostNameFor(f.name, host);
  HostHandle h = NoHandle;
  uint16_t code = TheHost->open(host, access, h);
  FileIdentity id{};
  if (code == 0) {
    code = TheHost->identify(h, id);
    if (code != 0) TheHost->close(h);  // nothing was read or written through it
  }
  if (code != 0) {
    FailOn(f, code);
    return;
  }
  // f is filled in only after both the opening and the identification succeeded; a failure in
  // either leaves it closed.
  f.handle = h;
  f.identity = id;
  f.recordSize = recordSize;
  f.open = true;
  f.opened = true;
}

int32_t FileSize(BlockFile& f) {
  if (!IsOpen(f)) return 0;
  int64_t bytes = 0;
  uint16_t code = TheHost->size(f.handle, bytes);
  if (code != 0) {
    FailOn(f, code);
    return 0;
  }
  // The division drops a partial last record: 2049 bytes in records of 2 give 1024. The record
  // size must not be 0.
  int64_t records = bytes / f.recordSize;
  return records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records);
}

void Seek(BlockFile& f, int32_t record) {
  if (!IsOpen(f)) return;
  // Widened before the multiplication, so that a position beyond 2 GB does not overflow 32 bits.
  uint16_t code = TheHost->seek(f.handle, static_cast<int64_t>(record) * f.recordSize);
  if (code != 0) FailOn(f, code);
}

void BlockRead(BlockFile& f, void* buf, int32_t count) {
  if (!IsOpen(f) || count <= 0) return;
  size_t wanted = static_cast<size_t>(count) * static_cast<size_t>(f.recordSize);
  size_t got = 0;
  // The host may deliver less than was asked for, so reading goes on until the request is filled
  // or a read yields 0 bytes, the end of the file. What came before a failure stays in buf.
  while (got < wanted) {
    size_t part = 0;
    uint16_t code = TheHost->read(f.handle, static_cast<char*>(buf) + got, wanted - got, part);
    if (code != 0) {
      FailOn(f, code);
      return;
    }
    if (part == 0) break;
    got += part;
  }
  if (got < wanted) FailOn(f, ShortRead);
}

void BlockWrite(BlockFile& f, const void* buf, int32_t count) {
  if (!IsOpen(f) || count <= 0) return;
  size_t given = static_cast<size_t>(count) * static_cast<size_t>(f.recordSize);
  size_t stored = 0;
  uint16_t code = TheHost->write(f.handle, buf, given, stored);
  if (code == 0 && stored < given) code = ShortWrite;  // whatever the host said, it took less
  if (code != 0) FailOn(f, code);
}

void IdentifyBlock(BlockFile& f, FileIdentity& now) {
  now = FileIdentity{};
  if (!IsOpen(f)) return;
  uint16_t code = TheHost->identify(f.handle, now);
  if (code != 0) FailOn(f, code);
}

void CloseBlock(BlockFile& f) {
  if (!IsOpen(f)) return;
  uint16_t code = TheHost->close(f.handle);
  // Cleared before the code is looked at, so a failed close is not tried again on the same handle.
  f.open = false;
  if (code != 0) FailOn(f, code);
}

}  // namespace services
