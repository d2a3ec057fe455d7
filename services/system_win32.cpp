/*
 * Carries file work to the Windows wide calls through a replaceable table, and turns paths and
 * errors into the forms the rest of the program uses. A UTF-8 path first becomes UTF-16, with an
 * empty result standing for a path that cannot be used; the opened handle then serves for reading,
 * writing, facts, renaming and deletion. Functions that return an int give 0 or an errno value
 * translated from the thread's last error, which must therefore be read before another system call
 * can change it. Path conversion calls the system directly, not through the table.
 */
#include "services/system_win32.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace services {
namespace {

// The system's own calls, one for each entry of the table and under its name.
namespace call {

HANDLE createFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                  DWORD disposition, DWORD flags, HANDLE model) {
  return ::CreateFileW(name, access, share, security, disposition, flags, model);
}

BOOL closeHandle(HANDLE h) {
  return ::CloseHandle(h);
}

BOOL readFile(HANDLE h, LPVOID buffer, DWORD n, LPDWORD got, LPOVERLAPPED overlapped) {
  return ::ReadFile(h, buffer, n, got, overlapped);
}

BOOL writeFile(HANDLE h, LPCVOID buffer, DWORD n, LPDWORD put, LPOVERLAPPED overlapped) {
  return ::WriteFile(h, buffer, n, put, overlapped);
}

BOOL flushFileBuffers(HANDLE h) {
  return ::FlushFileBuffers(h);
}

BOOL getFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  return ::GetFileInformationByHandle(h, info);
}

BOOL setFileInformationByHandle(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  return ::SetFileInformationByHandle(h, kind, info, size);
}

BOOL getFileAttributesEx(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  return ::GetFileAttributesExW(name, level, info);
}

HANDLE findFirstFileEx(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID data,
                       FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
  return ::FindFirstFileExW(pattern, level, data, search, filter, flags);
}

BOOL findNextFile(HANDLE h, LPWIN32_FIND_DATAW data) {
  return ::FindNextFileW(h, data);
}

BOOL findClose(HANDLE h) {
  return ::FindClose(h);
}

BOOL createDirectory(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
  return ::CreateDirectoryW(name, security);
}

BOOL removeDirectory(LPCWSTR name) {
  return ::RemoveDirectoryW(name);
}

BOOL createHardLink(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
  return ::CreateHardLinkW(name, existing, security);
}

BOOL moveFileEx(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return ::MoveFileExW(from, to, flags);
}

BOOL deleteFile(LPCWSTR name) {
  return ::DeleteFileW(name);
}

DWORD getFinalPathNameByHandle(HANDLE h, LPWSTR path, DWORD n, DWORD flags) {
  return ::GetFinalPathNameByHandleW(h, path, n, flags);
}

}  // namespace call

// Designated initialisers must follow the order of the members, which holds because both come from
// the same list.
constexpr Win32System Real = {
#define PELKAR_WIN32_REAL(member, Kind, name, Type) .member = call::member,
    PELKAR_WIN32_CALLS(PELKAR_WIN32_REAL)
#undef PELKAR_WIN32_REAL
};

constexpr const char* Names[] = {
#define PELKAR_WIN32_NAME(member, Kind, name, Type) name,
    PELKAR_WIN32_CALLS(PELKAR_WIN32_NAME)
#undef PELKAR_WIN32_NAME
};
// Win32CallName indexes Names by kind, so the two must have the same length.
static_assert(sizeof Names / sizeof Names[0] == Win32CallKinds);

// Every file is shared for deletion too: the program renames and removes files that other
// handles of its own hold.
constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The longest path that the plain calls take for a folder (MAX_PATH less room for a name of
// 8.3 characters): a longer one goes in the \\?\ form.
constexpr std::size_t PlainPathMax = MAX_PATH - 12;

// Seconds between 1601-01-01 (FILETIME's start) and 1970-01-01.
constexpr std::int64_t FileTimeEpoch = 11644473600;

// FILETIME counts steps of 100 nanoseconds, 10000000 to the second. 116444736000000000 ticks are
// 11644473600 seconds, which gives 0, the start of 1970; earlier times come out negative.
std::int64_t SecondsOf(const FILETIME& t) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return ticks / 10000000 - FileTimeEpoch;
}

// The full form of a path: its . and .. resolved and every / a \; empty where it cannot be
// made.
std::wstring FullPath(const std::wstring& wide) {
  std::vector<wchar_t> full(wide.size() + MAX_PATH);
  for (;;) {
    const DWORD got =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (got == 0) return {};
    // On success the count leaves out the ending NUL, so it is below the buffer's size; a buffer
    // too small gives the size needed, NUL included. Equal therefore still means too small.
    if (got < full.size()) return full.data();
    // The loop asks again instead of trusting one retry, since a relative path depends on the
    // current folder, which may change between the calls.
    full.resize(got + 1);
  }
}

// The full path behind the prefix that takes it as it is, however long.
std::wstring LongForm(const std::wstring& wide) {
  const std::wstring whole = FullPath(wide);
  if (whole.empty()) return {};
  if (whole.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + whole.substr(2);
  return L"\\\\?\\" + whole;
}

}  // namespace

const char* Win32CallName(Win32Call kind) {
  const auto k = static_cast<std::size_t>(kind);
  return k < static_cast<std::size_t>(Win32CallKinds) ? Names[k] : "?";
}

// The helpers below read this pointer at each call, so a change takes effect from their next call
// on.
const Win32System* TheWin32System = &Real;

const Win32System& RealWin32System() {
  return Real;
}

// Several Win32 errors share one errno value, so the way back is not unique; code that must tell
// them apart has to look at the DWORD first, as ReadAllFrom does.
int ErrnoOf(DWORD error) {
  switch (error) {
    case NO_ERROR:
      return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    // A file held open by someone who does not share it counts as access denied, like a lock on
    // the range.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return EOPNOTSUPP;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    // An error not listed is still reported as a failure, never as 0.
    default:
      return EIO;
  }
}

// Call this directly after the failing call, before cleanup such as closing a handle can replace
// the last error.
int LastErrno() {
  return ErrnoOf(GetLastError());
}

std::wstring WidePath(std::string_view path) {
  if (path.empty()) return {};
  // The first pass only counts the UTF-16 units and, through the flag, rejects bad UTF-8 with 0;
  // the second fills a string of just that size.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                    static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                      wide.data(), n);
  // The wide calls stop at the first NUL, so a name with one inside would reach a different file,
  // the one named by the part before it.
  if (wide.find(L'\0') != std::wstring::npos) return {};
  // With MAX_PATH at 260 the limit is 248 units: 247 go as they are, 248 take the long form. A
  // path already behind the prefix must not get it twice.
  if (wide.size() < PlainPathMax || wide.starts_with(L"\\\\?\\")) return wide;
  return LongForm(wide);
}

std::wstring FullWidePath(std::string_view path) {
  const std::wstring wide = WidePath(path);
  // Passes on both an empty failure and a path that already has the prefix; the rest is made full
  // even when short, so names can be joined to it past the plain limit.
  if (wide.empty() || wide.starts_with(L"\\\\?\\")) return wide;
  return LongForm(wide);
}

std::string Utf8Of(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    std::uint32_t c = static_cast<std::uint16_t>(text[k]);
    // Only a high surrogate followed by a low one makes a pair. Otherwise c keeps the lone unit,
    // which the three-byte branch below encodes: D800 becomes ED A0 80.
    if (c >= 0xd800 && c < 0xdc00 && k + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[k + 1]);
      if (low >= 0xdc00 && low < 0xe000) {
        // Each half gives ten bits above 0x10000: D83D DE00 is 0x10000 + 0xF400 + 0x200 = 0x1F600,
        // written below as F0 9F 98 80. The extra step of k keeps the low half from being encoded
        // again.
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        ++k;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // The first byte holds the top bits and each later byte six more: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

HANDLE OpenPath(std::string_view path, DWORD access, bool follow) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) {
    // No system call has failed here, so the error is set by hand for callers that ask LastErrno,
    // which makes it ENOENT.
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  // Backup semantics: a folder opens too.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // Without follow the handle is that of the link itself, so facts, renaming and deletion through
  // it concern the link and not its target.
  return TheWin32System->createFile(wide.c_str(), access, ShareAll, nullptr, OPEN_EXISTING, flags,
                                    nullptr);
}

int FactsOf(HANDLE h, Win32Facts& facts) {
  BY_HANDLE_FILE_INFORMATION info;
  // On a failure facts keeps what it held before.
  if (!TheWin32System->getFileInformationByHandle(h, &info)) return LastErrno();
  facts.attributes = info.dwFileAttributes;
  facts.device = info.dwVolumeSerialNumber;
  // The index comes in two 32-bit halves: high 1 and low 2 give 4294967298. Widening before the
  // shift keeps the high half. Index and device together identify a file; the index alone may
  // recur on another volume.
  facts.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts.modified = SecondsOf(info.ftLastWriteTime);
  return 0;
}

int WriteAllTo(HANDLE h, const void* data, std::size_t n) {
  std::size_t stored = 0;
  while (stored < n) {
    const std::size_t rest = n - stored;
    // One call takes a 32-bit count, so each round asks for at most 1 GiB. Without the limit a
    // rest of exactly 4 GiB would turn into 0 and look like a full disk.
    const DWORD asked = static_cast<DWORD>(rest < (1u << 30) ? rest : (1u << 30));
    DWORD put = 0;
    if (!TheWin32System->writeFile(h, static_cast<const char*>(data) + stored, asked, &put,
                                   nullptr))
      return LastErrno();
    if (put == 0) return ENOSPC;
    stored += put;
  }
  return 0;
}

int ReadAllFrom(HANDLE h, void* data, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    const std::size_t rest = n - got;
    const DWORD asked = static_cast<DWORD>(rest < (1u << 30) ? rest : (1u << 30));
    DWORD read = 0;
    if (!TheWin32System->readFile(h, static_cast<char*>(data) + got, asked, &read, nullptr)) {
      const DWORD error = GetLastError();
      // A pipe whose writer has closed reports an error where a file reports zero bytes. Both end
      // the loop with success, and got below n tells the caller that the data ran out.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;  // the end
      return ErrnoOf(error);
    }
    if (read == 0) break;
    got += read;
  }
  return 0;
}

int RenameByHandle(HANDLE h, std::string_view path, bool replace) {
  // A full path, never one that the system might take as relative to the file's own folder.
  std::wstring wide = WidePath(path);
  // A short path may still be relative after WidePath, so it is made full here without the prefix.
  // If that fails, the empty result is caught by the next check.
  if (!wide.empty() && !wide.starts_with(L"\\\\?\\")) wide = FullPath(wide);
  if (wide.empty()) return ENOENT;
  // The structure ends in the name, of its length.
  const std::size_t bytes = sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t);
  std::vector<unsigned char> storage(bytes, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = nullptr;
  // The length is in bytes and leaves out the NUL: 10 characters give 20.
  rename->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, wide.data(), wide.size() * sizeof(wchar_t));
  if (TheWin32System->setFileInformationByHandle(h, FileRenameInfo, rename,
                                                 static_cast<DWORD>(bytes)))
    return 0;
  return LastErrno();
}

// The mark goes on the file and not on its name, so it still meets the right file after a rename.
int MarkForDeletion(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  // A folder that still has entries refuses the mark, which comes back as ENOTEMPTY, and a
  // read-only file refuses it with EACCES.
  if (TheWin32System->setFileInformationByHandle(h, FileDispositionInfo, &disposition,
                                                 sizeof disposition))
    return 0;
  return LastErrno();
}

}  // namespace services
