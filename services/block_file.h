// Block files: raw reads and writes in records of a fixed size, with no buffer of their own.
#pragma once

#include <cstdint>

#include "services/host.h"
#include "services/pstring.h"

namespace services {

/// A block-file variable; all zero is a closed variable bound to no name.
struct BlockFile {
  bool bound;
  bool open;
  bool opened;  // an opening has succeeded since it was bound
  PathStr name;
  HostHandle handle;
  int32_t recordSize;
  uint16_t failure;       // the first failure on this variable since it was bound, 0 for none
  FileIdentity identity;  // of the file as it was opened
};

/// Binds f to the first 79 characters of name (up to a NUL) and marks it closed.
void AssignBlock(BlockFile& f, const PathStr& name);

/// Opens the existing file at its first byte with the record size and access given; a name
/// staged by a rewrite opens its temporary file.
void ResetBlock(BlockFile& f, int32_t recordSize, Access access);

/// The length of the file in whole records; 0 and NotOpen when f is not open.
int32_t FileSize(BlockFile& f);

/// Sets the position to record number record.
void Seek(BlockFile& f, int32_t record);

/// Reads count records into the start of buf; ShortRead when fewer whole records came.
void BlockRead(BlockFile& f, void* buf, int32_t count);

/// Writes count records from buf; ShortWrite when fewer whole records were stored.
void BlockWrite(BlockFile& f, const void* buf, int32_t count);

/// The identity of the open file now, to tell whether it changed while it was read.
void IdentifyBlock(BlockFile& f, FileIdentity& now);

/// Closes f; it counts as closed afterwards in any case.
void CloseBlock(BlockFile& f);

}  // namespace services
