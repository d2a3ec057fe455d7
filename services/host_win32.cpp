// The host over Win32. Windows understands DOS names itself, so names reach the system as
// typed; bytes go to files and the console exactly as given, with no text translation.
#include <windows.h>

#include <cstring>

#include "services/host.h"
#include "services/io_status.h"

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

uint16_t Identify(HostHandle h, FileIdentity& id) {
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
  return 0;
}

uint16_t Open(const char* host, HostAccess access, HostHandle& h) {
  h = NoHandle;
  DWORD rights = access == HostAccess::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder is refused with ERROR_ACCESS_DENIED.
  HANDLE file =
      CreateFileA(host, rights, ShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastCode();
  h = AsHostHandle(file);
  return 0;
}

// A name character from [A-Za-z0-9] for each of the low bits of a mixed number.
void RandomSuffix(char* out, int count) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter;
  uint64_t x = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
               (++counter * 0x9E3779B97F4A7C15u);
  LARGE_INTEGER ticks;
  if (QueryPerformanceCounter(&ticks)) x ^= static_cast<uint64_t>(ticks.QuadPart) << 17;
  // splitmix64's finaliser spreads every input bit over the whole word.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  for (int k = 0; k < count; ++k) {
    out[k] = Alphabet[x % 62];
    x /= 62;
  }
}

uint16_t CreateBeside(const char* target, HostName& temp, HostHandle& h) {
  h = NoHandle;
  temp[0] = '\0';
  DWORD attributes = GetFileAttributesA(target);
  DWORD inherited = FILE_ATTRIBUTE_NORMAL;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // What opening target for writing would give: ERROR_ACCESS_DENIED.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0)
      return AccessDenied;
    DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    if (kept != 0) inherited = kept;
  }

  // The folder part runs up to the last separator; the base name follows it.
  size_t length = std::strlen(target);
  size_t base = length;
  while (base > 0 && target[base - 1] != '\\' && target[base - 1] != '/' && target[base - 1] != ':')
    --base;
  const size_t suffix = 6;
  if (length + 2 + suffix >= sizeof(HostName)) return NoSuchPath;
  std::memcpy(temp, target, base);
  temp[base] = '.';
  std::memcpy(temp + base + 1, target + base, length - base);
  temp[length + 1] = '.';
  temp[length + 2 + suffix] = '\0';

  for (int attempt = 0; attempt < 100; ++attempt) {
    RandomSuffix(temp + length + 2, static_cast<int>(suffix));
    HANDLE file = CreateFileA(temp, GENERIC_READ | GENERIC_WRITE, ShareAll, nullptr, CREATE_NEW,
                              inherited, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      h = AsHostHandle(file);
      return 0;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      temp[0] = '\0';
      return CodeOf(error);
    }
  }
  temp[0] = '\0';
  return AccessDenied;
}

uint16_t Read(HostHandle h, void* buf, size_t n, size_t& got) {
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

uint16_t Write(HostHandle h, const void* buf, size_t n, size_t& stored) {
  stored = 0;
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
  bytes = 0;
  LARGE_INTEGER length;
  if (!GetFileSizeEx(AsHandle(h), &length)) return LastCode();
  bytes = length.QuadPart;
  return 0;
}

uint16_t Seek(HostHandle h, int64_t byte) {
  LARGE_INTEGER to;
  to.QuadPart = byte;
  return SetFilePointerEx(AsHandle(h), to, nullptr, FILE_BEGIN) ? 0 : LastCode();
}

uint16_t Flush(HostHandle h) {
  return FlushFileBuffers(AsHandle(h)) ? 0 : LastCode();
}

uint16_t Close(HostHandle h) {
  return CloseHandle(AsHandle(h)) ? 0 : LastCode();
}

uint16_t IdentifyName(const char* host, FileIdentity& id) {
  id = FileIdentity{};
  // No access asked: only the attributes are read. Backup semantics let a folder open too,
  // and without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target.
  HANDLE file =
      CreateFileA(host, 0, ShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastCode();
  uint16_t code = Identify(AsHostHandle(file), id);
  CloseHandle(file);  // opened for no access: nothing can be lost
  return code;
}

uint16_t Replace(const char* from, const char* to) {
  // Write-through: the call returns only once the rename is on the disk.
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : LastCode();
}

uint16_t Remove(const char* host) {
  return DeleteFileA(host) ? 0 : LastCode();
}

HostHandle StandardHandleOf(StandardHandle which) {
  HANDLE h = GetStdHandle(which == StandardHandle::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
  return h == nullptr || h == INVALID_HANDLE_VALUE ? NoHandle : AsHostHandle(h);
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The raw command line after the program's own name, as DOS gave it: the name ends at the
// first blank or tab outside quotes; the blanks after it are skipped; the rest is kept as it
// stands, quotes included, and cut to 127 characters.
int CommandTail(int, char**, char* tail) {
  const char* line = GetCommandLineA();
  if (line == nullptr) line = "";
  bool quoted = false;
  for (; *line != '\0' && (quoted || !IsBlank(*line)); ++line)
    if (*line == '"') quoted = !quoted;
  while (IsBlank(*line)) ++line;
  int n = 0;
  while (n < 127 && line[n] != '\0') {
    tail[n] = line[n];
    ++n;
  }
  tail[n] = '\0';
  return n;
}

// The keyboard break. The system calls the handler on a thread of its own; it waits while
// breaks are held, so the main thread owns BreakLock for as long as it holds them.
SRWLOCK BreakLock = SRWLOCK_INIT;
bool BreaksHeld;  // touched by the main thread only
const volatile char* GuardedName;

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
  const volatile char* guarded = GuardedName;
  if (guarded != nullptr && guarded[0] != '\0') {
    char name[HostNameSize];
    int k = 0;
    for (; k < HostNameSize - 1 && guarded[k] != '\0'; ++k) name[k] = guarded[k];
    name[k] = '\0';
    DeleteFileA(name);  // shared for deletion: goes even while the image is still open
  }
  ExitProcess(255);
}

// A process started with Ctrl-C ignored (SetConsoleCtrlHandler(nullptr, TRUE), inherited
// from its parent) never has its handlers called for Ctrl-C, so that break stays ignored.
void ArmBreaks(const volatile char* guarded) {
  GuardedName = guarded;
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
  ExitProcess(static_cast<UINT>(code & 0xFF));
}

constexpr Host Win32Host = {
    MapName,     Open,      CreateBeside, Read,         Write,   Size,   Seek,
    Flush,       Close,     Identify,     IdentifyName, Replace, Remove, StandardHandleOf,
    CommandTail, ArmBreaks, HoldBreaks,   ExitRun,
};

}  // namespace

const Host* TheHost = &Win32Host;

const Host& RealHost() {
  return Win32Host;
}

}  // namespace services
