#include "services/host_memory.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "services/io_status.h"
#include "services/temp_name.h"

namespace services {
namespace {

// The longest DOS name: a DOS path.
constexpr size_t DosNameMax = 79;
constexpr int HandleSlots = 8;
constexpr HostHandle ConsoleHandle = 1000;
constexpr uint64_t MemoryVolume = 1;

struct MemoryFile {
  bool present;         // in the table under name
  bool staged;          // created by stage and not yet put in place
  bool inBuffer;        // held in the staging buffer, else in the caller's bytes
  HostName name;
  const uint8_t* bytes;  // the caller's, read in place
  size_t size;
  uint64_t index;     // tells this file from every other one the table held since it was cleared
  int64_t modified;   // counts the writes
};

struct OpenHandle {
  bool open;
  int slot;
  uint64_t index;  // of the file it was opened on
  size_t position;
};

MemoryFile Files[MemoryFileSlots];
OpenHandle Handles[HandleSlots];
uint64_t FilesMade;
HostName StagedTarget;

char* Console;
size_t ConsoleCap;
size_t ConsoleSize;
uint8_t* Staging;
size_t StagingCap;

std::jmp_buf ExitJump;
bool Running;
int ExitCode;

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool SameIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  return *a == *b;
}

// The slot of the present file named host, or -1.
int SlotOf(const char* host) {
  for (int k = 0; k < MemoryFileSlots; ++k)
    if (Files[k].present && std::strcmp(Files[k].name, host) == 0) return k;
  return -1;
}

int FreeSlot() {
  for (int k = 0; k < MemoryFileSlots; ++k)
    if (!Files[k].present) return k;
  return -1;
}

// A name in the table as it is, else the first one in byte order that is equal to it without
// regard to case: the folder scan of the POSIX host, over the table.
void MapName(const char* dos, int n, HostName& host) {
  SlashedName(dos, n, host);
  if (SlotOf(host) >= 0) return;
  const char* best = nullptr;
  for (const MemoryFile& f : Files)
    if (f.present && !f.staged && SameIgnoringCase(f.name, host) &&
        (best == nullptr || std::strcmp(f.name, best) < 0))
      best = f.name;
  if (best != nullptr) std::memcpy(host, best, std::strlen(best) + 1);
}

bool NamesFolder(const char* host) {
  size_t n = std::strlen(host);
  return n == 0 || host[n - 1] == '/' || std::strcmp(host, ".") == 0 ||
         (n >= 2 && std::strcmp(host + n - 2, "/.") == 0);
}

uint16_t OpenSlot(int slot, HostHandle& h) {
  for (int k = 0; k < HandleSlots; ++k) {
    if (Handles[k].open) continue;
    Handles[k] = OpenHandle{true, slot, Files[slot].index, 0};
    h = k + 1;
    return 0;
  }
  return TooManyOpenFiles;
}

// The open handle h, or nullptr; a handle of a file that has been dropped since reads nothing.
OpenHandle* HandleOf(HostHandle h) {
  if (h < 1 || h > HandleSlots) return nullptr;
  OpenHandle& handle = Handles[h - 1];
  if (!handle.open || Files[handle.slot].index != handle.index) return nullptr;
  return &handle;
}

const uint8_t* BytesOf(const MemoryFile& f) {
  return f.inBuffer ? Staging : f.bytes;
}

uint16_t Open(const char* host, Access, HostHandle& h) {
  int slot = SlotOf(host);
  if (slot < 0) return NamesFolder(host) ? AccessDenied : NoSuchFile;
  return OpenSlot(slot, h);
}

void DropStaged() {
  for (MemoryFile& f : Files)
    if (f.present && f.staged) f.present = false;
}

uint16_t Stage(const char* target, HostName& temp, HostHandle& h) {
  DropStaged();
  temp[0] = '\0';
  if (NamesFolder(target)) return AccessDenied;
  for (const MemoryFile& f : Files)
    if (f.present && f.inBuffer) return AccessDenied;  // the buffer holds an image put in place
  int slot = FreeSlot();
  if (slot < 0) return TooManyOpenFiles;
  const char* slash = std::strrchr(target, '/');
  const size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - target + 1);
  const size_t length = std::strlen(target);
  std::memcpy(temp, target, folderLength);
  if (!FreshTempName(target + folderLength, length - folderLength, 0, FilesMade,
                     temp + folderLength, sizeof temp - folderLength))
    return NoSuchPath;
  MemoryFile& f = Files[slot];
  f = MemoryFile{};
  f.present = true;
  f.staged = true;
  f.inBuffer = true;
  std::memcpy(f.name, temp, sizeof temp);
  f.index = ++FilesMade;
  std::memcpy(StagedTarget, target, length + 1);
  uint16_t code = OpenSlot(slot, h);
  if (code != 0) f.present = false;
  return code;
}

uint16_t Read(HostHandle h, void* buf, size_t n, size_t& got) {
  got = 0;
  if (h == ConsoleHandle) return 0;
  OpenHandle* handle = HandleOf(h);
  if (handle == nullptr) return GeneralFailure;
  const MemoryFile& f = Files[handle->slot];
  if (handle->position < f.size) {
    got = f.size - handle->position < n ? f.size - handle->position : n;
    std::memcpy(buf, BytesOf(f) + handle->position, got);
    handle->position += got;
  }
  return 0;
}

// Puts bytes at position into to[0..cap), which holds size bytes; a gap is filled with zeros.
uint16_t Store(uint8_t* to, size_t cap, size_t& size, size_t& position, const void* buf, size_t n,
               size_t& stored) {
  if (position > size) {
    size_t end = position < cap ? position : cap;
    std::memset(to + size, 0, end - size);
    size = end;
  }
  size_t room = position < cap ? cap - position : 0;
  stored = n < room ? n : room;
  if (stored > 0) std::memcpy(to + position, buf, stored);
  position += stored;
  if (position > size) size = position;
  return stored < n ? ShortWrite : 0;  // the medium is full
}

uint16_t Write(HostHandle h, const void* buf, size_t n, size_t& stored) {
  stored = 0;
  if (h == ConsoleHandle) {
    size_t at = ConsoleSize;
    return Store(reinterpret_cast<uint8_t*>(Console), ConsoleCap, ConsoleSize, at, buf, n, stored);
  }
  OpenHandle* handle = HandleOf(h);
  if (handle == nullptr) return GeneralFailure;
  MemoryFile& f = Files[handle->slot];
  if (!f.inBuffer) return AccessDenied;  // the caller's bytes are only read
  ++f.modified;
  return Store(Staging, StagingCap, f.size, handle->position, buf, n, stored);
}

uint16_t Size(HostHandle h, int64_t& bytes) {
  bytes = 0;
  if (h == ConsoleHandle) return 0;
  OpenHandle* handle = HandleOf(h);
  if (handle == nullptr) return GeneralFailure;
  bytes = static_cast<int64_t>(Files[handle->slot].size);
  return 0;
}

uint16_t Seek(HostHandle h, int64_t byte) {
  if (h == ConsoleHandle) return 0;
  OpenHandle* handle = HandleOf(h);
  if (handle == nullptr || byte < 0) return GeneralFailure;
  handle->position = static_cast<size_t>(byte);
  return 0;
}

uint16_t Flush(HostHandle h) {
  return h == ConsoleHandle || HandleOf(h) != nullptr ? 0 : GeneralFailure;
}

uint16_t Close(HostHandle h) {
  if (h == ConsoleHandle) return 0;
  if (h < 1 || h > HandleSlots || !Handles[h - 1].open) return GeneralFailure;
  Handles[h - 1].open = false;
  return 0;
}

void IdentityOf(const MemoryFile& f, FileIdentity& id) {
  id = FileIdentity{MemoryVolume, f.index, static_cast<int64_t>(f.size), f.modified, true, false,
                    f.modified};
}

uint16_t Identify(HostHandle h, FileIdentity& id) {
  if (h == ConsoleHandle) {
    id = FileIdentity{};  // a pipe: no disk file has index 0
    return 0;
  }
  OpenHandle* handle = HandleOf(h);
  if (handle == nullptr) return GeneralFailure;
  IdentityOf(Files[handle->slot], id);
  return 0;
}

uint16_t IdentifyName(const char* host, FileIdentity& id) {
  int slot = SlotOf(host);
  if (slot < 0) return NamesFolder(host) ? AccessDenied : NoSuchFile;
  IdentityOf(Files[slot], id);
  return 0;
}

uint16_t Replace(const char* from, const char* to) {
  int slot = SlotOf(from);
  if (slot < 0 || !Files[slot].staged || std::strcmp(to, StagedTarget) != 0) return NoSuchFile;
  int old = SlotOf(to);
  if (old >= 0) Files[old].present = false;
  Files[slot].staged = false;
  std::memcpy(Files[slot].name, to, std::strlen(to) + 1);
  return 0;
}

uint16_t FlushFolder(const char*) {
  return 0;
}

uint16_t Remove(const char* host) {
  int slot = SlotOf(host);
  if (slot < 0) return NoSuchFile;
  Files[slot].present = false;
  return 0;
}

HostHandle StandardHandleOf(StandardHandle which) {
  return which == StandardHandle::Output ? ConsoleHandle : NoHandle;
}

void ArmBreaks() {}  // no file of the system to remove: a signal ends the process as it would

void HoldBreaks(bool) {}

void Exit(int code) {
  if (!Running) std::abort();  // no run to return to
  ExitCode = code & 0xFF;
  std::longjmp(ExitJump, 1);
}

constexpr Host MemoryTable = {
    .mapName = MapName,
    .open = Open,
    .stage = Stage,
    .read = Read,
    .write = Write,
    .size = Size,
    .seek = Seek,
    .flush = Flush,
    .close = Close,
    .identify = Identify,
    .identifyName = IdentifyName,
    .replace = Replace,
    .flushFolder = FlushFolder,
    .remove = Remove,
    .standardHandle = StandardHandleOf,
    .commandTail = JoinArguments,
    .armBreaks = ArmBreaks,
    .holdBreaks = HoldBreaks,
    .exit = Exit,
};

}  // namespace

void ClearMemoryHost(char* console, size_t consoleCap, uint8_t* staging, size_t stagingCap) {
  for (MemoryFile& f : Files) f = MemoryFile{};
  for (OpenHandle& h : Handles) h = OpenHandle{};
  FilesMade = 0;
  StagedTarget[0] = '\0';
  Console = console;
  ConsoleCap = consoleCap;
  ConsoleSize = 0;
  Staging = staging;
  StagingCap = stagingCap;
}

bool AddMemoryFile(const char* dos, size_t n, const uint8_t* bytes, size_t size) {
  if (n > DosNameMax) return true;
  int slot = FreeSlot();
  if (slot < 0) return false;
  MemoryFile& f = Files[slot];
  f = MemoryFile{};
  SlashedName(dos, static_cast<int>(n), f.name);
  f.present = true;
  f.bytes = bytes;
  f.size = size;
  f.index = ++FilesMade;
  return true;
}

bool FindMemoryFile(const char* host, const uint8_t*& bytes, size_t& size) {
  int slot = SlotOf(host);
  if (slot < 0 || Files[slot].staged) return false;
  bytes = BytesOf(Files[slot]);
  size = Files[slot].size;
  return true;
}

bool PlacedMemoryFile(const char*& name, const uint8_t*& bytes, size_t& size) {
  for (const MemoryFile& f : Files) {
    if (!f.present || f.staged || !f.inBuffer) continue;
    name = f.name;
    bytes = Staging;
    size = f.size;
    return true;
  }
  return false;
}

const char* MemoryFileName(int k) {
  int seen = 0;
  for (const MemoryFile& f : Files)
    if (f.present && seen++ == k) return f.name;
  return nullptr;
}

size_t MemoryConsoleSize() {
  return ConsoleSize;
}

int RunOnMemoryHost(void (*program)(int, char**), int argc, char** argv) {
  // Only program-wide variables change between the setjmp and the jump back: no local is
  // clobbered.
  static const Host* previous;
  previous = TheHost;
  TheHost = &MemoryTable;
  ExitCode = -1;
  if (setjmp(ExitJump) == 0) {
    Running = true;
    program(argc, argv);
  }
  Running = false;
  TheHost = previous;
  // What the end of a process does: its handles closed, a file left staged dropped.
  for (OpenHandle& h : Handles) h.open = false;
  DropStaged();
  return ExitCode;
}

const Host& MemoryHost() {
  return MemoryTable;
}

}  // namespace services
