// pelkar-export's file calls on Windows, through one table: the system's own wide calls by
// default, and in the tests a table that makes a call fail, as services/system.h is on POSIX.
// The staging, the publisher and pelkar-export's reading of files make every call that names
// or touches a file or folder here. Names are UTF-8 bytes, as the program holds them; WidePath
// gives the system their UTF-16 form, in the \\?\ form where a path is too long for the plain
// calls. A handle crosses the program as an int (64-bit Windows keeps a handle's value within
// 32 bits, and -1 is INVALID_HANDLE_VALUE either way). Failures are told as errno values, so
// that the reports say what the POSIX build says for the same cause.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace services {

// The calls, in the table's order, each once: X(member, Kind, "name", its type).
#define PELKAR_WIN32_CALLS(X)                                                                   \
  X(createFile, CreateFile, "CreateFileW",                                                      \
    HANDLE(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE))                 \
  X(closeHandle, CloseHandle, "CloseHandle", BOOL(HANDLE))                                      \
  X(readFile, ReadFile, "ReadFile", BOOL(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED))         \
  X(writeFile, WriteFile, "WriteFile", BOOL(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED))     \
  X(flushFileBuffers, FlushFileBuffers, "FlushFileBuffers", BOOL(HANDLE))                       \
  X(getFileInformationByHandle, GetFileInformationByHandle, "GetFileInformationByHandle",       \
    BOOL(HANDLE, LPBY_HANDLE_FILE_INFORMATION))                                                 \
  X(setFileInformationByHandle, SetFileInformationByHandle, "SetFileInformationByHandle",       \
    BOOL(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD))                                     \
  X(getFileAttributesEx, GetFileAttributesEx, "GetFileAttributesExW",                           \
    BOOL(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID))                                              \
  X(findFirstFileEx, FindFirstFileEx, "FindFirstFileExW",                                       \
    HANDLE(LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD))              \
  X(findNextFile, FindNextFile, "FindNextFileW", BOOL(HANDLE, LPWIN32_FIND_DATAW))              \
  X(findClose, FindClose, "FindClose", BOOL(HANDLE))                                            \
  X(createDirectory, CreateDirectory, "CreateDirectoryW", BOOL(LPCWSTR, LPSECURITY_ATTRIBUTES)) \
  X(removeDirectory, RemoveDirectory, "RemoveDirectoryW", BOOL(LPCWSTR))                        \
  X(createHardLink, CreateHardLink, "CreateHardLinkW",                                          \
    BOOL(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES))                                              \
  X(moveFileEx, MoveFileEx, "MoveFileExW", BOOL(LPCWSTR, LPCWSTR, DWORD))                       \
  X(deleteFile, DeleteFile, "DeleteFileW", BOOL(LPCWSTR))                                       \
  X(getFinalPathNameByHandle, GetFinalPathNameByHandle, "GetFinalPathNameByHandleW",            \
    DWORD(HANDLE, LPWSTR, DWORD, DWORD))

/// An entry of the table: a pointer to a call of that type.
template <class Type>
using Win32Entry = Type*;

/// The table: a pointer to each call.
struct Win32System {
#define PELKAR_WIN32_ENTRY(member, Kind, name, Type) Win32Entry<Type> member;
  PELKAR_WIN32_CALLS(PELKAR_WIN32_ENTRY)
#undef PELKAR_WIN32_ENTRY
};

/// The kinds of calls, in the order of the table.
enum class Win32Call : std::uint8_t {
#define PELKAR_WIN32_KIND(member, Kind, name, Type) Kind,
  PELKAR_WIN32_CALLS(PELKAR_WIN32_KIND)
#undef PELKAR_WIN32_KIND
};

/// How many kinds there are.
inline constexpr int Win32CallKinds = 0
#define PELKAR_WIN32_ONE(member, Kind, name, Type) +1
    PELKAR_WIN32_CALLS(PELKAR_WIN32_ONE)
#undef PELKAR_WIN32_ONE
    ;

/// The kind's name ("CreateFileW", ...).
const char* Win32CallName(Win32Call kind);

/// The table in use: RealWin32System() unless a test chose another.
extern const Win32System* TheWin32System;
/// The system's own calls.
const Win32System& RealWin32System();

/// The errno value that the POSIX build gives for the cause of a Win32 error.
int ErrnoOf(DWORD error);
/// ErrnoOf(GetLastError()).
int LastErrno();

/// A handle as the program carries it, and back.
inline int HandleNumber(HANDLE h) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
inline HANDLE HandleOf(int number) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(number));
}

/// The UTF-16 form of a UTF-8 path for the wide calls: as it is while it is short, else its
/// full form behind \\?\ (\\?\UNC\ for a share), which has no length limit; empty when the
/// bytes are no UTF-8 (no file can have such a name) or the path cannot be made full.
std::wstring WidePath(std::string_view path);
/// The same in the \\?\ form always, the path made full: a folder's, which names below it
/// join; empty where it cannot be made.
std::wstring FullWidePath(std::string_view path);
/// The UTF-8 bytes of a UTF-16 text; a lone surrogate becomes its three-byte form, which no
/// valid UTF-8 has.
std::string Utf8Of(std::wstring_view text);

/// Opens path (CreateFileW through the table) with the access and share modes given, for an
/// existing file (OPEN_EXISTING); folders open too, and links are followed unless follow is
/// false. INVALID_HANDLE_VALUE with the last error set on a failure (ERROR_INVALID_NAME where
/// the name is no UTF-8).
HANDLE OpenPath(std::string_view path, DWORD access, bool follow = true);

/// What a handle's file is.
struct Win32Facts {
  DWORD attributes = 0;
  std::uint64_t device = 0;  // the volume's serial number
  std::uint64_t index = 0;   // the file's index on it
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970 UTC
};
/// The facts of the file of handle h; 0 or the errno.
int FactsOf(HANDLE h, Win32Facts& facts);

/// Writes all n bytes (WriteFile through the table); 0 or the errno (ENOSPC where the system
/// takes nothing and names no error).
int WriteAllTo(HANDLE h, const void* data, std::size_t n);
/// Reads until n bytes are in or the file (or pipe) ends; 0 or the errno; got tells how many.
int ReadAllFrom(HANDLE h, void* data, std::size_t n, std::size_t& got);

/// Renames the file of handle h (opened with DELETE) to path, by the handle, replacing what is
/// there only when replace (FileRenameInfo); 0 or the errno (EEXIST where a name is there).
int RenameByHandle(HANDLE h, std::string_view path, bool replace);
/// Marks the file of handle h (opened with DELETE) for deletion when its last handle closes,
/// or clears the mark (FileDispositionInfo); 0 or the errno.
int MarkForDeletion(HANDLE h, bool remove);

}  // namespace services
