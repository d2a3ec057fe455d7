// pelkar-export's file calls on Windows, through the Win32 table of the services
// (services/system_win32.h): every name in UTF-16, long ones in the \\?\ form, folders read
// with FindFirstFileExW. A file's device and inode are its volume's serial number and its
// index there; a reparse point (a symbolic link, a junction) is a link.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "export/common/files.h"
#include "export/common/paths.h"
#include "services/system_win32.h"

namespace pelkar::exporter {

namespace {

using services::TheWin32System;

// The order of the tests matters: a junction carries the directory attribute as well as the
// reparse one, so unfollowed it must be caught as a Link before the folder test. When followed,
// the first test is skipped and the other attributes decide.
FileKind KindOf(DWORD attributes, bool followed) {
  if (!followed && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return FileKind::Link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileKind::Folder;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return FileKind::Other;
  return FileKind::Regular;
}

// What a handle's file is; pipes and devices are no regular files and have no identity.
int FactsOfHandle(HANDLE h, bool followed, FileFacts& facts) {
  const DWORD type = GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    // The facts are reset whole, so size and modification time are 0 here, and ReadAnyFile must
    // not size its buffer by them.
    facts = FileFacts{};
    facts.kind = FileKind::Other;
    return 0;
  }
  services::Win32Facts win32;
  if (const int err = services::FactsOf(h, win32); err != 0) return err;
  facts = {KindOf(win32.attributes, followed), win32.device, win32.index, win32.size,
           win32.modified};
  return 0;
}

// Serves StatOf, LinkStatOf and FolderReader::Stat. The handle is opened for attributes only, so a
// file whose contents may not be read can still be described. When the open fails, facts is left
// as it was.
int Described(const std::string& path, FileFacts& facts, bool follow) {
  HANDLE h = services::OpenPath(path, FILE_READ_ATTRIBUTES, follow);
  if (h == INVALID_HANDLE_VALUE) return services::LastErrno();
  const int err = FactsOfHandle(h, follow, facts);
  TheWin32System->closeHandle(h);  // attributes only
  return err;
}

// A file opened for reading; INVALID_HANDLE_VALUE (the last error set) when it cannot be.
HANDLE OpenForReading(const std::string& path) {
  return services::OpenPath(path, GENERIC_READ);
}

}  // namespace

int StatOf(const std::string& path, FileFacts& facts) {
  return Described(path, facts, true);
}

int LinkStatOf(const std::string& path, FileFacts& facts) {
  return Described(path, facts, false);
}

Expected<std::vector<unsigned char>> ReadWholeFile(const std::string& path, std::size_t max,
                                                   std::int64_t* modified) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = services::LastErrno();
    return Failure{std::strerror(err), err};
  }
  FileFacts facts;
  int err = FactsOfHandle(h, true, facts);
  if (err == 0 && modified != nullptr) *modified = facts.modified;
  std::vector<unsigned char> bytes;
  if (err == 0 && facts.regular()) {
    const auto size = static_cast<std::size_t>(facts.size);
    // One byte more than the file is said to hold, or than max allows, is asked for. With max 10,
    // a file of 4 bytes gets a buffer of 5 and ends up at 4, while one of 50 gets 11 and fills it,
    // which shows the caller that it is too long.
    bytes.resize(size < max ? size + 1 : max + 1);
    std::size_t got = 0;
    err = services::ReadAllFrom(h, bytes.data(), bytes.size(), got);
    bytes.resize(got);
  }
  TheWin32System->closeHandle(h);  // only read
  // Reading is tried only once the facts say regular, so an error with any other kind came from
  // describing the handle and is given without the "cannot read" prefix.
  if (err != 0 && !facts.regular()) return Failure{std::strerror(err), err};
  if (err != 0) return Failure{std::string("cannot read: ") + std::strerror(err), err};
  if (facts.folder()) return Failure{"is a folder"};
  if (!facts.regular()) return Failure{"not a regular file"};
  return bytes;
}

std::optional<std::string> ReadStart(const std::string& path, std::size_t max, int& error) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) {
    error = services::LastErrno();
    return std::nullopt;
  }
  // The buffer takes max bytes whatever the file's size, so max is also the memory this call
  // costs.
  std::string bytes(max, '\0');
  std::size_t got = 0;
  error = services::ReadAllFrom(h, bytes.data(), max, got);
  TheWin32System->closeHandle(h);  // only read
  if (error != 0) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

RegularFile::RegularFile(const std::string& path) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) {
    error_ = services::LastErrno();
    return;
  }
  error_ = FactsOfHandle(h, true, facts_);
  if (error_ == 0 && !facts_.regular()) error_ = ENOENT;
  if (error_ == 0) {
    // From here the object owns the handle, and the destructor closes it. On the failing path fd_
    // stays -1 and the handle is closed below instead.
    fd_ = services::HandleNumber(h);
    return;
  }
  TheWin32System->closeHandle(h);  // only opened
}

RegularFile::~RegularFile() {
  if (fd_ != -1) TheWin32System->closeHandle(services::HandleOf(fd_));  // only read
}

bool RegularFile::ReadMore(std::string& bytes, std::size_t max) {
  // The file was never opened; error_ still holds the constructor's reason.
  if (fd_ == -1) return false;
  const std::size_t start = bytes.size();
  // The string grows by max, is read into in place, then is cut to what came: 10 bytes held, max
  // 100 and 30 left in the file give 110, then 40. At the end of the file nothing is added and the
  // result is still true, so a caller knows the end by the unchanged length.
  bytes.resize(start + max);
  std::size_t got = 0;
  error_ = services::ReadAllFrom(services::HandleOf(fd_), bytes.data() + start, max, got);
  bytes.resize(start + got);
  return error_ == 0;
}

std::optional<std::string> ResolvedPath(const std::string& path) {
  HANDLE h = services::OpenPath(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<wchar_t> name(MAX_PATH);
  DWORD got = 0;
  for (;;) {
    got = TheWin32System->getFinalPathNameByHandle(h, name.data(), static_cast<DWORD>(name.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // On success the call returns the length without the closing null, so less than the buffer;
    // when the buffer is too small it returns the size needed, null included. A need of 300
    // against 260 grows the buffer to 301, and the next call returns 299.
    if (got == 0 || got < name.size()) break;
    name.resize(got + 1);
  }
  TheWin32System->closeHandle(h);  // attributes only
  // Where the system will not name the handle (Wine cannot past MAX_PATH), the full path of
  // what was opened: its . and .. resolved, its links (rare on Windows) not.
  std::wstring whole = got != 0 ? std::wstring(name.data(), got) : services::FullWidePath(path);
  if (whole.empty()) return std::nullopt;
  // "\\?\C:\x" is "C:\x", "\\?\UNC\server\share" is "\\server\share"; / between the folders.
  if (whole.starts_with(L"\\\\?\\UNC\\")) {
    // The UNC prefix is tested first because it also begins with the shorter one; cutting only 4
    // characters would leave "UNC\server\share".
    whole = L"\\\\" + whole.substr(8);
  } else if (whole.starts_with(L"\\\\?\\")) {
    whole = whole.substr(4);
  }
  std::string real = services::Utf8Of(whole);
  // Going byte by byte is sound in UTF-8, where no byte of a longer character equals a backslash.
  for (char& c : real)
    if (c == '\\') c = '/';
  return real;
}

FolderReader::FolderReader(const std::string& path) : path_(path) {
  std::wstring pattern = services::WidePath(path.empty() ? "." : path);
  if (pattern.empty()) {
    error_ = ENOENT;
    return;
  }
  pattern += L"\\*";
  buffer_.resize(sizeof(WIN32_FIND_DATAW));
  auto* data = reinterpret_cast<WIN32_FIND_DATAW*>(buffer_.data());
  HANDLE find =
      TheWin32System->findFirstFileEx(pattern.c_str(), FindExInfoBasic, data, FindExSearchNameMatch,
                                      nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    // An empty folder has no first entry; a file is no folder to read.
    if (why != ERROR_FILE_NOT_FOUND && why != ERROR_NO_MORE_FILES)
      error_ = why == ERROR_DIRECTORY ? ENOTDIR : services::ErrnoOf(why);
    // For an empty folder both handle_ and error_ keep their first values, so Next gives false
    // with error() 0, a plain end.
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(find);
  // Opening the search has already fetched an entry; without this mark Next would overwrite it and
  // lose it.
  pending_ = true;
}

FolderReader::~FolderReader() {
  // A search handle is released by FindClose, not by CloseHandle.
  if (handle_ != -1) TheWin32System->findClose(reinterpret_cast<HANDLE>(handle_));
}

bool FolderReader::Next(std::string& name, FileKind& kind) {
  // A failure is final: once error_ is set, the search is not taken up again.
  if (handle_ == -1 || error_ != 0) return false;
  auto* data = reinterpret_cast<WIN32_FIND_DATAW*>(buffer_.data());
  for (;;) {
    if (!pending_ && !TheWin32System->findNextFile(reinterpret_cast<HANDLE>(handle_), data)) {
      const DWORD why = GetLastError();
      if (why != ERROR_NO_MORE_FILES) error_ = services::ErrnoOf(why);
      return false;
    }
    pending_ = false;
    const std::wstring_view found = data->cFileName;
    if (found == L"." || found == L"..") continue;
    name = services::Utf8Of(found);
    // Not followed, so a junction or symbolic link to a folder is given as Link, not Folder.
    kind = KindOf(data->dwFileAttributes, false);
    return true;
  }
}

int FolderReader::Stat(const std::string& name, FileFacts& facts, bool follow) const {
  // For an empty path_, JoinPath gives the bare name, which matches the constructor's reading of
  // the current folder.
  return Described(JoinPath(path_, name), facts, follow);
}

int MakeFolder(const std::string& path) {
  const std::wstring wide = services::WidePath(path);
  if (wide.empty()) return ENOENT;
  return TheWin32System->createDirectory(wide.c_str(), nullptr) ? 0 : services::LastErrno();
}

int RemoveFolderIfEmpty(const std::string& path, const FileFacts& made) {
  FileFacts now;
  // Links are not followed, so a link put in the folder's place has an identity of its own and is
  // left alone.
  if (LinkStatOf(path, now) != 0 || !now.SameFile(made)) return 0;
  const std::wstring wide = services::WidePath(path);
  if (wide.empty()) return 0;
  // Emptiness is not tested beforehand: the system itself refuses to remove a folder that holds
  // something.
  return TheWin32System->removeDirectory(wide.c_str()) ? 0 : services::LastErrno();
}

int WriteToFile(int fd, const void* data, std::size_t size) {
  return services::WriteAllTo(services::HandleOf(fd), data, size);
}

void CloseFile(int fd) {
  if (fd != -1) TheWin32System->closeHandle(services::HandleOf(fd));
}

int ReadAnyFile(const std::string& path, std::size_t max, std::vector<unsigned char>& bytes,
                std::int64_t& modified) {
  HANDLE h = OpenForReading(path);
  if (h == INVALID_HANDLE_VALUE) return services::LastErrno();
  FileFacts facts;
  int err = FactsOfHandle(h, true, facts);
  if (err == 0 && facts.folder()) err = EISDIR;
  if (err == 0) {
    modified = facts.modified;
    const auto size = static_cast<std::size_t>(facts.size);
    // Unlike ReadWholeFile, this never asks for more than max: with max 100, a regular file of 40
    // bytes gets 41 and one of 100 gets 100. Other kinds tell no size and get the full 100.
    bytes.resize(facts.regular() ? (size < max ? size + 1 : max) : max);
    std::size_t got = 0;
    err = services::ReadAllFrom(h, bytes.data(), bytes.size(), got);
    bytes.resize(got);
    if (!facts.regular()) bytes.shrink_to_fit();
  }
  TheWin32System->closeHandle(h);  // only read
  return err;
}

int ReadAt(int fd, std::uint64_t offset, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  while (got < size) {
    const std::size_t rest = size - got;
    // A read's length is a 32-bit DWORD, so larger requests go in pieces of at most 1 GiB; 3 GiB
    // takes at least three turns.
    const DWORD asked = static_cast<DWORD>(rest < (1u << 30) ? rest : (1u << 30));
    OVERLAPPED at{};  // the offset of this read
    const std::uint64_t from = offset + got;
    at.Offset = static_cast<DWORD>(from);
    // The offset is given in two halves: 5 GiB is 1 here and 0x40000000 in Offset.
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    DWORD read = 0;
    if (!TheWin32System->readFile(services::HandleOf(fd), static_cast<char*>(data) + got, asked,
                                  &read, &at)) {
      const DWORD error = GetLastError();
      // With an explicit offset, a read starting at or past the end fails with this error instead
      // of giving 0 bytes. It counts as the end, and got keeps what earlier turns read.
      if (error == ERROR_HANDLE_EOF) break;
      return services::ErrnoOf(error);
    }
    // Without this, a read that succeeds with no bytes would repeat for ever.
    if (read == 0) break;
    got += read;
  }
  return 0;
}

std::string TargetPathOf(const services::StagedFile& staged) {
  return services::PathIn(*staged.folder, staged.base);
}

}  // namespace pelkar::exporter
