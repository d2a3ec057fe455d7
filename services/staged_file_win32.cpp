#include "services/staged_file_win32.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "services/system_win32.h"
#include "services/temp_name.h"

namespace services {
namespace {

constexpr const char* DefaultPrefix = "pelkar";

// Creations tried before a free hidden name counts as not to be had.
constexpr int NameTries = 100;

const char* PrefixOf(const StagingFolder& f) {
  return f.prefix[0] != '\0' ? f.prefix : DefaultPrefix;
}

// ".PREFIX.PID.xxxxxx" (of this process, or of kept for a folder kept for the user) with a
// fresh suffix; false when it does not fit.
bool FreshName(const StagingFolder& f, char* out, size_t cap, bool kept = false) {
  const std::string stem = std::string(PrefixOf(f)) + "." +
                           (kept ? std::string("kept") : std::to_string(GetCurrentProcessId()));
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  return FreshTempName(stem.c_str(), stem.size(), GetCurrentProcessId(),
                       static_cast<uint64_t>(ticks.QuadPart), out, cap);
}

// The process of that number still runs (or cannot be told not to: another user's).
bool ProcessRuns(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return runs;
}

// The process number of a hidden name ".PREFIX.PID.xxxxxx" of prefix; 0 when it is none.
DWORD ProcessOfName(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size() + 2 || name[0] != '.' ||
      name.substr(1, prefix.size()) != prefix || name[prefix.size() + 1] != '.')
    return 0;
  std::string_view rest = name.substr(prefix.size() + 2);
  const size_t dot = rest.find('.');
  if (dot == 0 || dot == std::string_view::npos || rest.size() - dot - 1 != TempSuffixLength)
    return 0;
  uint64_t id = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9' || id > 0xffffffffu) return 0;
    id = id * 10 + static_cast<uint64_t>(c - '0');
  }
  for (char c : rest.substr(dot + 1))
    if (!IsSuffixLetter(c)) return 0;
  return static_cast<DWORD>(id);
}

// The entries of a folder (by its wide path), "." and ".." left out, each with its attributes.
struct Entry {
  std::wstring name;
  DWORD attributes;
};
std::vector<Entry> EntriesOf(const std::wstring& folder, const std::wstring& pattern, int& error) {
  std::vector<Entry> entries;
  WIN32_FIND_DATAW data;
  const std::wstring search = folder + L"\\" + pattern;
  HANDLE find = TheWin32System->findFirstFileEx(search.c_str(), FindExInfoBasic, &data,
                                                FindExSearchNameMatch, nullptr, 0);
  error = 0;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why != ERROR_FILE_NOT_FOUND && why != ERROR_NO_MORE_FILES) error = ErrnoOf(why);
    return entries;
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") entries.push_back({data.cFileName, data.dwFileAttributes});
  } while (TheWin32System->findNextFile(find, &data));
  if (GetLastError() != ERROR_NO_MORE_FILES) error = LastErrno();
  TheWin32System->findClose(find);
  return entries;
}

// The full paths of the staging folders open, by their handles' numbers: what the cleanup of a
// folder reads (the system's own name of a handle has a length limit of its own under Wine).
std::mutex OpenFoldersLock;
std::map<int, std::wstring>& OpenFolders() {
  static std::map<int, std::wstring> folders;
  return folders;
}

// The full path of an open staging folder, in the \\?\ form; empty when it is not open.
std::wstring FolderPathOf(int folder) {
  std::lock_guard<std::mutex> held(OpenFoldersLock);
  const auto found = OpenFolders().find(folder);
  return found == OpenFolders().end() ? std::wstring() : found->second;
}

// Renames a private folder (its wide path) to a name kept for the user; its new name in out.
bool RenameKept(const StagingFolder& f, const std::wstring& from, char* out, size_t cap) {
  const size_t slash = from.rfind(L'\\');
  for (int tries = 0; tries < NameTries; ++tries) {
    if (!FreshName(f, out, cap, true)) return false;
    const std::wstring to = from.substr(0, slash + 1) + WidePath(out);
    if (TheWin32System->moveFileEx(from.c_str(), to.c_str(), 0)) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return false;
}

// True when the two wide paths (no link followed) denote one file.
bool SameFileAt(const std::wstring& one, const std::wstring& other) {
  Win32Facts a, b;
  const auto facts = [](const std::wstring& path, Win32Facts& f) {
    HANDLE h = TheWin32System->createFile(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool told = FactsOf(h, f) == 0;
    TheWin32System->closeHandle(h);  // attributes only
    return told;
  };
  return facts(one, a) && facts(other, b) && a.device == b.device && a.index == b.index;
}

// What a dead run left in its private folder: each old file back at its name where that is
// empty, removed where the name is another link of it; the folder goes when it is empty, and
// is kept for the user where an old file could not go back or another file has its name.
void ClearAbandonedFolder(const StagingFolder& f, const std::wstring& folder,
                          const std::wstring& own, TellKeptOld tell, void* context) {
  int error = 0;
  const std::wstring inside = folder + L"\\" + own;
  std::vector<std::pair<std::string, KeptOld>> told;
  for (const Entry& entry : EntriesOf(inside, L"*", error)) {
    const std::wstring old = inside + L"\\" + entry.name;
    const std::wstring target = folder + L"\\" + entry.name;
    WIN32_FILE_ATTRIBUTE_DATA there;
    if (TheWin32System->getFileAttributesEx(target.c_str(), GetFileExInfoStandard, &there)) {
      // The name holds the same file (the old one linked here): the link goes.
      if (SameFileAt(old, target) && TheWin32System->deleteFile(old.c_str())) continue;
    } else if (GetLastError() == ERROR_FILE_NOT_FOUND &&
               TheWin32System->moveFileEx(old.c_str(), target.c_str(), 0)) {
      told.emplace_back(Utf8Of(entry.name), KeptOld::PutBack);
      continue;
    }
    // Another file at its name, one that cannot be told, or a failure: it stays.
    told.emplace_back(Utf8Of(entry.name), KeptOld::LeftForUser);
  }
  const bool kept = std::any_of(told.begin(), told.end(), [](const auto& each) {
    return each.second == KeptOld::LeftForUser;
  });
  std::string name = Utf8Of(own);
  if (error != 0 || kept || !TheWin32System->removeDirectory(inside.c_str())) {
    char keptName[StagedNameSize];
    if (RenameKept(f, inside, keptName, sizeof keptName)) name = keptName;
  }
  if (tell != nullptr)
    for (const auto& [file, what] : told) tell(context, name.c_str(), file.c_str(), what);
}

}  // namespace

std::string PathIn(const StagingFolder& f, const char* name) {
  if (f.where.empty() || f.where == ".") return name;
  const char last = f.where.back();
  if (last == '/' || last == '\\' || (f.where.size() == 2 && last == ':')) return f.where + name;
  return f.where + "/" + name;
}

int OpenStagingFolder(const char* folder, StagingFolder& f, const char* prefix) {
  f = StagingFolder{};
  if (prefix != nullptr) {
    const size_t n = std::strlen(prefix);
    if (n + 1 > sizeof f.prefix) return ENAMETOOLONG;
    std::memcpy(f.prefix, prefix, n + 1);
  }
  f.where = folder != nullptr && folder[0] != '\0' ? folder : ".";
  HANDLE h = OpenPath(f.where, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  f.path = HandleNumber(h);
  Win32Facts facts;
  const int err = FactsOf(h, facts);
  if (err != 0) return err;
  if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ENOTDIR;
  std::lock_guard<std::mutex> held(OpenFoldersLock);
  OpenFolders()[f.path] = FullWidePath(f.where);
  return 0;
}

int OpenFolderForFlush(StagingFolder& f) {
  if (f.readable >= 0) return 0;
  // A folder's flush needs the right to write it; where the system refuses that, no flush.
  HANDLE h = OpenPath(f.where, GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = LastErrno();
    return err == EACCES ? 0 : err;
  }
  f.readable = HandleNumber(h);
  return 0;
}

int FlushFolder(const StagingFolder& f) {
  if (f.readable < 0) return 0;
  if (TheWin32System->flushFileBuffers(HandleOf(f.readable))) return 0;
  // A file system that flushes no folder (its journal has the renames) says so.
  const DWORD error = GetLastError();
  if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
      error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE ||
      error == ERROR_INVALID_PARAMETER)
    return 0;
  return ErrnoOf(error);
}

int MakePrivateFolder(StagingFolder& f) {
  if (f.own.made) return 0;
  for (int tries = 0; tries < NameTries; ++tries) {
    if (!FreshName(f, f.own.name, sizeof f.own.name)) return ENAMETOOLONG;
    const std::wstring wide = WidePath(PathIn(f, f.own.name));
    if (wide.empty()) return ENOENT;
    if (TheWin32System->createDirectory(wide.c_str(), nullptr)) {
      f.own.made = true;
      f.own.keeps = false;
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return ErrnoOf(error);
  }
  return EEXIST;
}

void KeepPrivateFolder(StagingFolder& f) {
  if (!f.own.made || f.own.keeps) return;
  char kept[StagedNameSize];
  if (RenameKept(f, FullWidePath(PathIn(f, f.own.name)), kept, sizeof kept))
    std::memcpy(f.own.name, kept, sizeof kept);
  f.own.keeps = true;  // where the rename failed, the folder stays under its own name
}

void DropPrivateFolder(StagingFolder& f) {
  if (!f.own.made) return;
  f.own.made = false;
  if (f.own.keeps) return;
  const std::wstring wide = WidePath(PathIn(f, f.own.name));
  if (!wide.empty()) TheWin32System->removeDirectory(wide.c_str());
}

int RemoveAbandonedPrivateFolders(int folderPath, const char* prefix, TellKeptOld tell,
                                  void* context) {
  if (prefix == nullptr || prefix[0] == '\0') return EINVAL;
  const std::wstring folder = FolderPathOf(folderPath);
  if (folder.empty()) return EBADF;
  const std::wstring pattern = L"." + WidePath(prefix) + L".*";
  int error = 0;
  for (const Entry& entry : EntriesOf(folder, pattern, error)) {
    const DWORD process = ProcessOfName(Utf8Of(entry.name), prefix);
    if (process == 0 || process == GetCurrentProcessId() || ProcessRuns(process)) continue;
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      StagingFolder named;
      std::strncpy(named.prefix, prefix, sizeof named.prefix - 1);
      ClearAbandonedFolder(named, folder, entry.name, tell, context);
      continue;
    }
    // A staged file that its process left before marking it (one that is marked goes by
    // itself, and cannot be removed by name meanwhile).
    TheWin32System->deleteFile((folder + L"\\" + entry.name).c_str());
  }
  return error == EACCES ? 0 : error;
}

void CloseStagingFolder(StagingFolder& f) {
  DropPrivateFolder(f);
  if (f.path >= 0) {
    std::lock_guard<std::mutex> held(OpenFoldersLock);
    OpenFolders().erase(f.path);
  }
  if (f.readable >= 0) TheWin32System->closeHandle(HandleOf(f.readable));
  if (f.path >= 0) TheWin32System->closeHandle(HandleOf(f.path));
  f.readable = -1;
  f.path = -1;
}

int StageFile(StagingFolder& folder, const char* base, StagedFile& s) {
  s = StagedFile{};
  const size_t n = std::strlen(base);
  if (n + 1 > sizeof s.base) return ENAMETOOLONG;
  std::memcpy(s.base, base, n + 1);
  s.folder = &folder;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int tries = 0; tries < NameTries && file == INVALID_HANDLE_VALUE; ++tries) {
    char hidden[StagedNameSize];
    if (!FreshName(folder, hidden, sizeof hidden)) return ENAMETOOLONG;
    const std::wstring wide = WidePath(PathIn(folder, hidden));
    if (wide.empty()) return ENOENT;
    // DELETE: the right to mark the file for deletion, to clear the mark, and to rename it.
    file = TheWin32System->createFile(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
    if (file != INVALID_HANDLE_VALUE) break;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return ErrnoOf(error);
  }
  if (file == INVALID_HANDLE_VALUE) return EEXIST;
  s.fd = HandleNumber(file);
  // Marked at once, so that the file goes with its last handle, however the process ends.
  int err = MarkForDeletion(file, true);
  s.marked = err == 0;
  Win32Facts facts;
  if (err == 0) err = FactsOf(file, facts);
  if (err != 0) {
    MarkForDeletion(file, true);
    CloseStaged(s);
    return err;
  }
  s.device = facts.device;
  s.inode = facts.index;
  return 0;
}

int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s, bool byCopy,
                uint64_t, uint64_t) {
  return AdoptStaged(folder, base, fd, s, byCopy);
}

int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s, bool) {
  s = StagedFile{};
  s.fd = fd;
  s.folder = &folder;
  s.marked = true;  // as its worker staged it
  const size_t n = std::strlen(base);
  if (n + 1 > sizeof s.base) return ENAMETOOLONG;
  std::memcpy(s.base, base, n + 1);
  Win32Facts facts;
  if (const int err = FactsOf(HandleOf(fd), facts); err != 0) return err;
  s.device = facts.device;
  s.inode = facts.index;
  return 0;
}

int StartWriteBack(const StagedFile&) {
  return 0;
}

int FlushStagedData(const StagedFile& s) {
  return TheWin32System->flushFileBuffers(HandleOf(s.fd)) ? 0 : LastErrno();
}

int RemoveStaged(StagedFile& s) {
  if (s.fd < 0 || s.marked) return 0;
  const int err = MarkForDeletion(HandleOf(s.fd), true);
  s.marked = err == 0;
  return err;
}

void LeftPrivateFolder(StagedFile&) {}

int CloseStaged(StagedFile& s) {
  if (s.fd < 0) return 0;
  const bool closed = TheWin32System->closeHandle(HandleOf(s.fd));
  s.fd = -1;
  return closed ? 0 : LastErrno();
}

bool PathDenotes(const std::string& path, uint64_t device, uint64_t inode) {
  HANDLE h = OpenPath(path, 0, false);
  if (h == INVALID_HANDLE_VALUE) return false;
  Win32Facts facts;
  const bool same = FactsOf(h, facts) == 0 && facts.device == device && facts.index == inode;
  TheWin32System->closeHandle(h);  // opened for no access
  return same;
}

bool KeptOldPath(const char* privateFolder, const char* name, char* out, size_t cap) {
  const int n = std::snprintf(out, cap, "%s/%s", privateFolder, name);
  if (n >= 0 && static_cast<size_t>(n) < cap) return true;
  if (cap > 0) out[0] = '\0';
  return false;
}

}  // namespace services
