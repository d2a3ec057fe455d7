// The host over Win32. Windows understands DOS names itself, so names reach the system as
// typed: the program holds them as UTF-8 bytes, as on POSIX, and the system gets them through
// the wide calls; a name that is no valid UTF-8 is not found, and no name is ever mapped to a
// look-alike. Bytes go to files and pipes exactly as given, with no text translation; on a
// console they show as the characters they encode. The staged file is created exclusively
// under a hidden name, marked for deletion while it is written, and reached afterwards only
// through the handle that created it.
#include <windows.h>

#include <cstring>
#include <cwchar>

#include "services/host.h"
#include "services/io_status.h"
#include "services/temp_name.h"
#include "services/utf8.h"

namespace services {
namespace {

// Win32 errors onto the DOS codes that the POSIX host gives for the same cause.
//   2   not found            ERROR_FILE_NOT_FOUND
//   3   path not found       ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME, ERROR_BAD_PATHNAME,
//                            ERROR_FILENAME_EXCED_RANGE, ERROR_DIRECTORY, ERROR_INVALID_DRIVE
//   4   too many open files  ERROR_TOO_MANY_OPEN_FILES
//   5   access denied        ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION,
//                            ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS
//   101 disk full            ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
//   150 write-protected      ERROR_WRITE_PROTECT
//   152 drive not ready      ERROR_NOT_READY, ERROR_DEV_NOT_EXIST, ERROR_BAD_UNIT
//   162 everything else
uint16_t CodeOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return NoSuchFile;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
      return NoSuchPath;
    case ERROR_TOO_MANY_OPEN_FILES:
      return TooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return AccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ShortWrite;
    case ERROR_WRITE_PROTECT:
      return WriteProtected;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_UNIT:
      return DriveNotReady;
    default:
      return GeneralFailure;
  }
}

uint16_t LastCode() {
  return CodeOf(GetLastError());
}

HANDLE AsHandle(HostHandle h) {
  return reinterpret_cast<HANDLE>(h);
}

HostHandle AsHostHandle(HANDLE h) {
  return reinterpret_cast<HostHandle>(h);
}

// Every file is shared for deletion too, so that a keyboard break can remove the image that
// is still open and a rename can replace a file that another handle holds.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The most one ReadFile or WriteFile call is asked to move.
constexpr size_t ChunkMax = 1u << 30;
// The bytes decoded at a time for a console: a text file's buffer.
constexpr size_t ChunkOfConsole = 128;

// A host name in the system's UTF-16: a UTF-8 name has no more units than bytes.
using WideName = wchar_t[HostNameSize];

// The wide form of a UTF-8 host name; false when it is no valid UTF-8 (a lone surrogate's
// form included), which no file's name can be.
bool ToWide(const char* host, WideName& wide) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host, -1, wide, HostNameSize) > 0;
}

void MapName(const char* dos, int n, HostName& host) {
  int len = 0;
  while (len < n && len < 79 && dos[len] != '\0') ++len;
  if (len == 0) {
    std::strcpy(host, ".");
    return;
  }
  std::memcpy(host, dos, static_cast<size_t>(len));
  host[len] = '\0';
}

// ---- The staged file ------------------------------------------------------------------------
//
// The host keeps the handle that created the staged file; the services get duplicates of it,
// so that every reopening reaches the very file the run created (Windows refuses to open a file
// marked for deletion by its name). A break handler closes every handle of the file before it
// removes the name: the file is then gone when the handler ends the process, not when the
// system closes the process's handles afterwards. So that no handle is closed while the main
// thread uses it, the main thread holds FileLock while it works on a handle of the staged file,
// and the handler takes the lock for good.
//
// The file is created hidden and not content-indexed, and marked for deletion where the system
// allows, so that even a process that is killed leaves nothing: the system removes the file
// when its last handle closes. Just before the rename the mark is cleared and the file takes
// the attributes it is to have in place.

SRWLOCK FileLock = SRWLOCK_INIT;
constexpr int MaxStagedHandles = 8;

struct Staging {
  bool active;                       // staged, and neither put in place nor dropped
  HANDLE own;                        // the handle that created it
  HANDLE handles[MaxStagedHandles];  // the duplicates given to the services and not yet closed
  HostName name;                     // its hidden name, which stands for it
  HostName target;
  bool marked;      // marked for deletion when its last handle closes
  DWORD attributes;  // what it is to have in place: those of the file it replaces, or normal
  DWORD volume;  // what tells the file from whatever its name may denote later
  DWORD indexHigh;
  DWORD indexLow;
};

Staging Staged;

bool IsStagedHandle(HANDLE h) {
  if (!Staged.active) return false;
  for (HANDLE given : Staged.handles)
    if (given == h) return true;
  return false;
}

// Holds FileLock for the life of the object when h is a handle of the staged file.
class StagedUse {
 public:
  explicit StagedUse(HostHandle h) {
    AcquireSRWLockExclusive(&FileLock);
    if (IsStagedHandle(AsHandle(h))) return;
    ReleaseSRWLockExclusive(&FileLock);  // another file: a wait on it must not hold a break up
    held_ = false;
  }
  ~StagedUse() {
    if (held_) ReleaseSRWLockExclusive(&FileLock);
  }
  StagedUse(const StagedUse&) = delete;
  StagedUse& operator=(const StagedUse&) = delete;
  /// Whether the handle is one of the staged file's.
  bool staged() const { return held_; }

 private:
  bool held_ = true;
};

// A duplicate of the staged file's own handle, at the first byte, noted among the given ones.
uint16_t GiveStagedHandle(HostHandle& h) {
  int slot = 0;
  while (slot < MaxStagedHandles && Staged.handles[slot] != nullptr) ++slot;
  if (slot == MaxStagedHandles) return TooManyOpenFiles;
  HANDLE copy = nullptr;
  HANDLE self = GetCurrentProcess();
  if (!DuplicateHandle(self, Staged.own, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return LastCode();
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(copy, start, nullptr, FILE_BEGIN)) {
    uint16_t code = LastCode();
    CloseHandle(copy);  // nothing was read or written through it
    return code;
  }
  Staged.handles[slot] = copy;
  h = AsHostHandle(copy);
  return 0;
}

// True when the hidden name still denotes the staged file itself (a link is not followed).
bool NameIsStill(const char* name) {
  WideName wide;
  if (!ToWide(name, wide)) return false;
  HANDLE file = CreateFileW(wide, 0, ShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool same = GetFileInformationByHandle(file, &info) &&
              info.dwVolumeSerialNumber == Staged.volume &&
              info.nFileIndexHigh == Staged.indexHigh && info.nFileIndexLow == Staged.indexLow;
  CloseHandle(file);  // opened for no access: nothing can be lost
  return same;
}

// Closes the host's own handle of the staged file, and with every, those given to the services
// too (which they must then not use any more).
void CloseStagedHandles(bool every) {
  for (HANDLE& given : Staged.handles) {
    if (every && given != nullptr) CloseHandle(given);
    given = nullptr;
  }
  if (Staged.own != nullptr) CloseHandle(Staged.own);  // flushed before, where it matters
  Staged.own = nullptr;
}

// Sets or clears the staged file's mark for deletion through the host's own handle.
bool MarkStaged(bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  if (!SetFileInformationByHandle(Staged.own, FileDispositionInfo, &disposition,
                                  sizeof disposition))
    return false;
  Staged.marked = remove;
  return true;
}

// Gives the staged file the attributes it is to have in place and clears its mark, so that
// closing its handles keeps it; first the attributes, so that a failure leaves it marked.
uint16_t UnmarkStaged() {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = Staged.attributes;
  if (!SetFileInformationByHandle(Staged.own, FileBasicInfo, &basic, sizeof basic))
    return LastCode();
  if (Staged.marked && !MarkStaged(false)) return LastCode();
  return 0;
}

// Removes the hidden name if it still denotes the staged file, and forgets the file. A name
// whose file is still open goes when its last handle is closed; a file marked for deletion
// goes then too, wherever it has been moved to.
uint16_t DropStaged(bool everyHandle) {
  if (!Staged.active) return 0;
  CloseStagedHandles(everyHandle);
  uint16_t code = 0;
  WideName wide;
  if (NameIsStill(Staged.name) && ToWide(Staged.name, wide) && !DeleteFileW(wide))
    code = LastCode();
  Staged.active = false;
  return code;
}

bool IsStagedName(const char* host) {
  return Staged.active && std::strcmp(host, Staged.name) == 0;
}

uint16_t Identify(HostHandle h, FileIdentity& id) {
  StagedUse use(h);
  id = FileIdentity{};
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(AsHandle(h));
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastCode();
  if (type != FILE_TYPE_DISK) {
    // Pipes and devices have no volume and index: their identity stays 0 and they are never
    // regular files.
    id.device = type == FILE_TYPE_CHAR;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(AsHandle(h), &info)) return LastCode();
  id.volume = info.dwVolumeSerialNumber;
  id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  id.modified =
      static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                           info.ftLastWriteTime.dwLowDateTime);
  id.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  FILE_BASIC_INFO basic;
  if (GetFileInformationByHandleEx(AsHandle(h), FileBasicInfo, &basic, sizeof basic))
    id.changed = basic.ChangeTime.QuadPart;
  return 0;
}

uint16_t Open(const char* host, Access access, HostHandle& h) {
  h = NoHandle;
  if (IsStagedName(host)) {
    AcquireSRWLockExclusive(&FileLock);
    uint16_t code = GiveStagedHandle(h);
    ReleaseSRWLockExclusive(&FileLock);
    return code;
  }
  WideName wide;
  if (!ToWide(host, wide)) return NoSuchFile;
  DWORD rights = access == Access::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused with ERROR_ACCESS_DENIED.
  HANDLE file =
      CreateFileW(wide, rights, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastCode();
  h = AsHostHandle(file);
  return 0;
}

uint16_t Stage(const char* target, HostName& temp, HostHandle& h) {
  h = NoHandle;
  temp[0] = '\0';
  AcquireSRWLockExclusive(&FileLock);
  Staged.active = false;  // a file an earlier run in this process left staged is forgotten
  CloseStagedHandles(false);
  ReleaseSRWLockExclusive(&FileLock);
  WideName wide;
  if (!ToWide(target, wide)) return NoSuchFile;
  DWORD attributes = GetFileAttributesW(wide);
  DWORD inherited = FILE_ATTRIBUTE_NORMAL;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // What opening target for writing would give: ERROR_ACCESS_DENIED.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
      return AccessDenied;
    DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0) inherited = kept;
  }

  // The folder part runs up to the last separator; the base name follows it.
  size_t length = std::strlen(target);
  size_t base = length;
  while (base > 0 && target[base - 1] != '\\' && target[base - 1] != '/' && target[base - 1] != ':')
    --base;
  std::memcpy(temp, target, base);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    if (!FreshTempName(target + base, length - base, GetCurrentProcessId(),
                       static_cast<uint64_t>(ticks.QuadPart), temp + base, sizeof temp - base)) {
      temp[0] = '\0';
      return NoSuchPath;
    }
    if (!ToWide(temp, wide)) {
      temp[0] = '\0';
      return NoSuchFile;
    }
    // DELETE: the right to mark the file for deletion and to clear the mark.
    file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE | DELETE, ShareAll, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
    DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
    if (error != NO_ERROR && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      temp[0] = '\0';
      return CodeOf(error);
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    temp[0] = '\0';
    return AccessDenied;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    uint16_t code = LastCode();
    CloseHandle(file);
    DeleteFileW(wide);  // just made and still empty
    temp[0] = '\0';
    return code;
  }
  AcquireSRWLockExclusive(&FileLock);
  Staged = Staging{};
  Staged.own = file;
  Staged.attributes = inherited;
  Staged.volume = info.dwVolumeSerialNumber;
  Staged.indexHigh = info.nFileIndexHigh;
  Staged.indexLow = info.nFileIndexLow;
  std::memcpy(Staged.name, temp, sizeof temp);
  std::memcpy(Staged.target, target, length + 1);
  Staged.active = true;
  MarkStaged(true);  // where the system refuses, the break handler's removal is all there is
  uint16_t code = GiveStagedHandle(h);
  ReleaseSRWLockExclusive(&FileLock);
  if (code != 0) {
    AcquireSRWLockExclusive(&FileLock);
    DropStaged(false);
    ReleaseSRWLockExclusive(&FileLock);
    temp[0] = '\0';
  }
  return code;
}

uint16_t Read(HostHandle h, void* buf, size_t n, size_t& got) {
  StagedUse use(h);
  got = 0;
  if (n == 0) return 0;
  DWORD asked = static_cast<DWORD>(n < ChunkMax ? n : ChunkMax);
  DWORD done = 0;
  if (!ReadFile(AsHandle(h), buf, asked, &done, nullptr)) {
    DWORD error = GetLastError();
    // The writer of a pipe has gone: that is the end of the input.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
    return CodeOf(error);
  }
  got = done;
  return 0;
}

// ---- The console ------------------------------------------------------------------------------
//
// A console window shows UTF-16 characters: the bytes written to it are decoded as UTF-8, a
// character cut by the end of one write completed by the next, and invalid bytes shown as
// U+FFFD. Files and pipes get the bytes themselves.

Utf8Carry ConsoleCarry;
HANDLE CarriedConsole;  // the console whose write left ConsoleCarry's bytes

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

uint16_t WriteUnits(HANDLE console, const char16_t* units, size_t n) {
  wchar_t wide[2 * ChunkOfConsole];
  size_t done = 0;
  while (done < n) {
    size_t part = n - done < sizeof wide / sizeof wide[0] ? n - done : sizeof wide / sizeof wide[0];
    for (size_t k = 0; k < part; ++k) wide[k] = static_cast<wchar_t>(units[done + k]);
    DWORD written = 0;
    if (!WriteConsoleW(console, wide, static_cast<DWORD>(part), &written, nullptr))
      return LastCode();
    if (written == 0) return ShortWrite;
    done += written;
  }
  return 0;
}

// Writes the bytes to a console as characters; all of them count as stored, a cut character
// too, which the next write completes.
uint16_t WriteToConsole(HANDLE console, const char* bytes, size_t n, size_t& stored) {
  if (CarriedConsole != console) ConsoleCarry = Utf8Carry{};
  CarriedConsole = console;
  char16_t units[Utf16Room(ChunkOfConsole)];
  while (stored < n) {
    size_t part = n - stored < ChunkOfConsole ? n - stored : ChunkOfConsole;
    size_t made = Utf8ToUtf16(ConsoleCarry, bytes + stored, part, units);
    uint16_t code = WriteUnits(console, units, made);
    if (code != 0) return code;
    stored += part;
  }
  return 0;
}

// A character the last write to a console left cut shows as U+FFFD before the process ends.
void EndConsole() {
  char16_t unit;
  if (CarriedConsole != nullptr && EndUtf8(ConsoleCarry, &unit) == 1)
    WriteUnits(CarriedConsole, &unit, 1);
}

uint16_t Write(HostHandle h, const void* buf, size_t n, size_t& stored) {
  StagedUse use(h);
  stored = 0;
  if (!use.staged() && IsConsole(AsHandle(h)))
    return WriteToConsole(AsHandle(h), static_cast<const char*>(buf), n, stored);
  while (stored < n) {
    size_t rest = n - stored;
    DWORD asked = static_cast<DWORD>(rest < ChunkMax ? rest : ChunkMax);
    DWORD done = 0;
    if (!WriteFile(AsHandle(h), static_cast<const char*>(buf) + stored, asked, &done, nullptr))
      return LastCode();
    if (done == 0) return ShortWrite;  // the system took nothing more and named no error
    stored += done;
  }
  return 0;
}

uint16_t Size(HostHandle h, int64_t& bytes) {
  StagedUse use(h);
  bytes = 0;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(AsHandle(h), &length)) return LastCode();
  bytes = length.QuadPart;
  return 0;
}

uint16_t Seek(HostHandle h, int64_t byte) {
  StagedUse use(h);
  LARGE_INTEGER to;
  to.QuadPart = byte;
  return SetFilePointerEx(AsHandle(h), to, nullptr, FILE_BEGIN) ? 0 : LastCode();
}

uint16_t Flush(HostHandle h) {
  StagedUse use(h);
  return FlushFileBuffers(AsHandle(h)) ? 0 : LastCode();
}

uint16_t Close(HostHandle h) {
  StagedUse use(h);
  for (HANDLE& given : Staged.handles)
    if (given == AsHandle(h)) given = nullptr;
  return CloseHandle(AsHandle(h)) ? 0 : LastCode();
}

uint16_t IdentifyName(const char* host, FileIdentity& id) {
  id = FileIdentity{};
  WideName wide;
  if (!ToWide(host, wide)) return NoSuchFile;
  // No access asked: only the attributes are read. Backup semantics let a folder open too,
  // and without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target.
  HANDLE file =
      CreateFileW(wide, 0, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastCode();
  uint16_t code = Identify(AsHostHandle(file), id);
  CloseHandle(file);  // opened for no access: nothing can be lost
  return code;
}

uint16_t Replace(const char* from, const char* to) {
  if (!IsStagedName(from) || std::strcmp(to, Staged.target) != 0) return NoSuchFile;
  WideName from16, to16;
  if (!ToWide(Staged.name, from16) || !ToWide(Staged.target, to16)) return NoSuchFile;
  AcquireSRWLockExclusive(&FileLock);
  // Unmarked first: the name of a file marked for deletion cannot be opened to check it, and
  // a file still marked would go with its last handle, after the rename too.
  uint16_t code = UnmarkStaged();
  // The name must still denote the file this run made and wrote: another file that took it
  // is never put in the target's place, and the staged file goes as a marked one.
  if (code == 0 && !NameIsStill(Staged.name)) {
    code = AccessDenied;
    MarkStaged(true);
  }
  if (code == 0) {
    CloseStagedHandles(false);
    // Write-through: the call returns only once the rename is on the disk.
    if (!MoveFileExW(from16, to16, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      code = LastCode();
    else
      Staged.active = false;
  }
  ReleaseSRWLockExclusive(&FileLock);
  return code;
}

// The rename was written through to the disk already.
uint16_t FlushFolder(const char*) {
  return 0;
}

uint16_t Remove(const char* host) {
  if (IsStagedName(host)) {
    AcquireSRWLockExclusive(&FileLock);
    uint16_t code = DropStaged(false);
    ReleaseSRWLockExclusive(&FileLock);
    return code;
  }
  WideName wide;
  if (!ToWide(host, wide)) return NoSuchFile;
  return DeleteFileW(wide) ? 0 : LastCode();
}

HostHandle StandardHandleOf(StandardHandle which) {
  HANDLE h = GetStdHandle(which == StandardHandle::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  return h == nullptr || h == INVALID_HANDLE_VALUE ? NoHandle : AsHostHandle(h);
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// The raw command line after the program's own name, as DOS gave it: the name ends at the
// first blank or tab outside quotes; the blanks after it are skipped; the rest is kept as it
// stands, quotes included, in UTF-8, and cut to 127 bytes.
int CommandTail(int, char**, char* tail) {
  const wchar_t* line = GetCommandLineW();
  if (line == nullptr) line = L"";
  bool quoted = false;
  for (; *line != L'\0' && (quoted || !IsBlank(*line)); ++line)
    if (*line == L'"') quoted = !quoted;
  while (IsBlank(*line)) ++line;
  size_t rest = std::wcslen(line);
  int n = 0;
  while (n < 127 && rest > 0) {
    char16_t units[2] = {static_cast<char16_t>(line[0]),
                         static_cast<char16_t>(rest > 1 ? line[1] : 0)};
    char bytes[4];
    size_t used = 0;
    int made = Utf16CharToUtf8(units, rest > 1 ? 2 : 1, used, bytes);
    for (int k = 0; k < made && n < 127; ++k) tail[n++] = bytes[k];  // a cut character too
    line += used;
    rest -= used;
  }
  tail[n] = '\0';
  return n;
}

// The keyboard break. The system calls the handler on a thread of its own; it waits while
// breaks are held, so the main thread owns BreakLock for as long as it holds them.
SRWLOCK BreakLock = SRWLOCK_INIT;
bool BreaksHeld;  // touched by the main thread only

BOOL WINAPI OnControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  AcquireSRWLockExclusive(&BreakLock);  // never released: the process ends here
  AcquireSRWLockExclusive(&FileLock);   // the main thread touches the staged file no more
  DropStaged(true);  // every handle closed first: the file is gone before the process ends
  ExitProcess(255);
}

// A process started with Ctrl-C ignored (SetConsoleCtrlHandler(nullptr, TRUE), inherited
// from its parent) never has its handlers called for Ctrl-C, so that break stays ignored.
void ArmBreaks() {
  SetConsoleCtrlHandler(OnControlEvent, TRUE);
}

void HoldBreaks(bool hold) {
  if (hold == BreaksHeld) return;
  BreaksHeld = hold;
  if (hold)
    AcquireSRWLockExclusive(&BreakLock);
  else
    ReleaseSRWLockExclusive(&BreakLock);
}

[[noreturn]] void ExitRun(int code) {
  EndConsole();
  ExitProcess(static_cast<UINT>(code & 0xFF));
}

constexpr Host Win32Host = {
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
    .commandTail = CommandTail,
    .armBreaks = ArmBreaks,
    .holdBreaks = HoldBreaks,
    .exit = ExitRun,
};

}  // namespace

const Host* TheHost = &Win32Host;

const Host& RealHost() {
  return Win32Host;
}

}  // namespace services
