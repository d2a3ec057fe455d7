// The host on POSIX systems. DOS names are mapped onto the host's names here: the drive is
// dropped, backslashes become slashes, and a missing component is matched without regard to
// case. System errors become DOS codes through CodeOfErrno, the one table of this host. The
// staged file follows the policy of staged_file_posix.h.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/host.h"
#include "services/io_status.h"
#include "services/staged_file_posix.h"

namespace services {
namespace {

// errno values and the DOS codes they stand for; anything else is a general failure.
uint16_t CodeOfErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return NoSuchFile;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return NoSuchPath;
    case EMFILE:
    case ENFILE:
      return TooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EEXIST:
    case EBUSY:
      return AccessDenied;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return ShortWrite;  // the medium took fewer bytes than given
    case EROFS:
      return WriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return DriveNotReady;
    default:
      return GeneralFailure;
  }
}

int Fd(HostHandle h) {
  return static_cast<int>(h);
}

// fstat and stat, retried when a signal interrupts them.
int DescribeOpen(int fd, struct stat& st) {
  int r;
  do r = fstat(fd, &st);
  while (r != 0 && errno == EINTR);
  return r;
}

int DescribeName(const char* path, struct stat& st) {
  int r;
  do r = stat(path, &st);
  while (r != 0 && errno == EINTR);
  return r;
}

// ---- Names ----------------------------------------------------------------------------------

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

bool SameIgnoringCase(const char* a, const char* b, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (LowerAscii(a[k]) != LowerAscii(b[k])) return false;
  return true;
}

bool Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Looks in folder dir for an entry equal to name[0..n) without regard to ASCII case and copies
// the first such entry in byte order over name. False when there is none.
bool MatchEntry(const char* dir, char* name, size_t n) {
  int fd;
  do fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  alignas(8) char buf[4096];
  char best[256];
  bool found = false;
  for (;;) {
    ssize_t got = getdents64(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (std::strlen(entryName) != n || !SameIgnoringCase(entryName, name, n)) continue;
      if (!found || std::memcmp(entryName, best, n) < 0) std::memcpy(best, entryName, n);
      found = true;
    }
  }
  close(fd);  // a folder opened only for reading: nothing is lost if this fails
  if (found) std::memcpy(name, best, n);
  return found;
}

void MapName(const char* s, int n, HostName& host) {
  n = SlashedName(s, n, host);
  if (n == 0 || Exists(host)) return;

  // Walk the components; the first one that neither exists nor matches ends the walk.
  for (int start = 0; start < n;) {
    int end = start;
    while (end < n && host[end] != '/') ++end;
    size_t len = static_cast<size_t>(end - start);
    bool dotName = (len == 1 && host[start] == '.') ||
                   (len == 2 && host[start] == '.' && host[start + 1] == '.');
    if (len > 0 && !dotName) {
      char saved = host[end];
      host[end] = '\0';
      bool present = end < n && Exists(host);  // the whole name is already known missing
      host[end] = saved;
      if (!present) {
        HostName dir;
        if (start == 0) {
          std::strcpy(dir, ".");
        } else if (start == 1) {
          std::strcpy(dir, "/");
        } else {
          std::memcpy(dir, host, static_cast<size_t>(start - 1));
          dir[start - 1] = '\0';
        }
        if (!MatchEntry(dir, host + start, len)) return;
      }
    }
    start = end + 1;
  }
}

// The length of the folder part of path, its last slash included.
size_t FolderLength(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<size_t>(slash - path + 1);
}

// ---- Files ----------------------------------------------------------------------------------

// ---- The staged file ------------------------------------------------------------------------
//
// One file at a time is staged: created for a target by stage, reached afterwards only through
// the descriptor that created it (reopenings of its name are answered through that descriptor,
// whatever the name may denote by then), named and checked when it is put in place.

struct Staging {
  bool active;     // staged, and neither put in place nor dropped
  bool published;  // renamed over its target: its folder waits for the flush
  HostName name;   // the name that stands for it: its folder and its private folder's name
  HostName target;
  const char* base;  // the target's last component, inside target
  StagingFolder folder;
  StagedFile file;
};

Staging Staged;

void DropStaged() {
  UnguardStaged(Staged.file);
  CloseStaged(Staged.file);
  CloseStagingFolder(Staged.folder);
  Staged.active = false;
  Staged.published = false;
  Staged.name[0] = '\0';
}

// Refuses replacing target the way writing it would be refused: a folder, a file the user may
// not write, a file on a read-only medium. A link counts for the file it names. replacesFile
// tells whether target names a plain file, whose permission bits the new one takes.
int CheckReplaceable(int folder, const char* base, bool& replacesFile, mode_t& mode) {
  replacesFile = false;
  struct stat old;
  if (fstatat(folder, base, &old, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(old.st_mode)) return EISDIR;
  if (fstatat(folder, base, &old, 0) != 0) return 0;  // a dangling link: nothing to keep
  if (S_ISDIR(old.st_mode)) return EISDIR;
  if (faccessat(folder, base, W_OK, AT_EACCESS) != 0) return errno;
  replacesFile = S_ISREG(old.st_mode);
  mode = old.st_mode & 07777;
  return 0;
}

uint16_t Stage(const char* target, HostName& temp, HostHandle& h) {
  DropStaged();  // a file an earlier run in this process left staged
  temp[0] = '\0';
  const size_t folderLength = FolderLength(target);
  const size_t length = std::strlen(target);
  if (folderLength == length) return AccessDenied;  // names a folder
  std::memcpy(Staged.target, target, length + 1);
  Staged.base = Staged.target + folderLength;
  HostName folder;
  if (folderLength == 0) {
    std::strcpy(folder, ".");
  } else {
    std::memcpy(folder, target, folderLength);
    folder[folderLength] = '\0';
  }
  int err = OpenStagingFolder(folder, Staged.folder);
  bool replacesFile = false;
  mode_t mode = 0;
  if (err == 0) err = CheckReplaceable(Staged.folder.path, Staged.base, replacesFile, mode);
  if (err == 0) err = StageFile(Staged.folder, Staged.base, 0666, Staged.file);
  if (err == 0 && folderLength + std::strlen(Staged.file.hidden) + 1 > sizeof temp)
    err = ENAMETOOLONG;
  if (err == 0 && replacesFile && fchmod(Staged.file.fd, mode) != 0) err = errno;
  int fd = -1;
  if (err == 0 && (fd = fcntl(Staged.file.fd, F_DUPFD_CLOEXEC, 0)) < 0) err = errno;
  if (err != 0) {
    RemoveStaged(Staged.file);
    DropStaged();
    return CodeOfErrno(err);
  }
  GuardStaged(Staged.file);
  std::memcpy(temp, target, folderLength);
  std::strcpy(temp + folderLength, Staged.file.hidden);
  std::memcpy(Staged.name, temp, sizeof temp);
  Staged.active = true;
  h = fd;
  return 0;
}

bool IsStagedName(const char* host) {
  return Staged.active && !Staged.published && std::strcmp(host, Staged.name) == 0;
}

// A new handle of the staged file at its first byte. It shares its position with the other
// handles of the file; the services hold one at a time.
uint16_t ReopenStaged(HostHandle& h) {
  int fd = fcntl(Staged.file.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return CodeOfErrno(errno);
  if (lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    close(fd);  // nothing was read or written through it
    return CodeOfErrno(err);
  }
  h = fd;
  return 0;
}

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

uint16_t Open(const char* host, Access access, HostHandle& h) {
  if (IsStagedName(host)) return ReopenStaged(h);
  int fd = OpenRetrying(host, access == Access::ReadOnly ? O_RDONLY : O_RDWR, 0);
  if (fd < 0) return CodeOfErrno(errno);
  struct stat st;
  int err = DescribeOpen(fd, st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    close(fd);  // nothing was read or written through it
    return CodeOfErrno(err);
  }
  h = fd;
  return 0;
}

uint16_t Read(HostHandle h, void* buf, size_t n, size_t& got) {
  ssize_t r;
  do r = read(Fd(h), buf, n);
  while (r < 0 && errno == EINTR);
  got = r < 0 ? 0 : static_cast<size_t>(r);
  return r < 0 ? CodeOfErrno(errno) : 0;
}

uint16_t Write(HostHandle h, const void* buf, size_t n, size_t& stored) {
  stored = 0;
  while (stored < n) {
    ssize_t w = write(Fd(h), static_cast<const char*>(buf) + stored, n - stored);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return CodeOfErrno(errno);
    if (w == 0) return ShortWrite;
    stored += static_cast<size_t>(w);
  }
  return 0;
}

uint16_t Size(HostHandle h, int64_t& bytes) {
  struct stat st;
  if (DescribeOpen(Fd(h), st) != 0) return CodeOfErrno(errno);
  bytes = st.st_size;
  return 0;
}

uint16_t Seek(HostHandle h, int64_t byte) {
  return lseek(Fd(h), static_cast<off_t>(byte), SEEK_SET) < 0 ? CodeOfErrno(errno) : 0;
}

uint16_t Flush(HostHandle h) {
  int r;
  do r = fsync(Fd(h));
  while (r != 0 && errno == EINTR);
  return r != 0 ? CodeOfErrno(errno) : 0;
}

uint16_t Close(HostHandle h) {
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried; the
  // failure still counts, as written data may not have reached the file.
  return close(Fd(h)) == 0 ? 0 : CodeOfErrno(errno);
}

void IdentityOf(const struct stat& st, FileIdentity& id) {
  id.volume = static_cast<uint64_t>(st.st_dev);
  id.index = static_cast<uint64_t>(st.st_ino);
  id.size = st.st_size;
  id.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.regular = S_ISREG(st.st_mode);
  id.device = S_ISCHR(st.st_mode);
  id.changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

uint16_t Identify(HostHandle h, FileIdentity& id) {
  struct stat st;
  if (DescribeOpen(Fd(h), st) != 0) return CodeOfErrno(errno);
  IdentityOf(st, id);
  return 0;
}

uint16_t IdentifyName(const char* host, FileIdentity& id) {
  struct stat st;
  if (DescribeName(host, st) != 0) return CodeOfErrno(errno);
  IdentityOf(st, id);
  return 0;
}

uint16_t Replace(const char* from, const char* to) {
  if (!IsStagedName(from) || std::strcmp(to, Staged.target) != 0) return NoSuchFile;
  // The folder is opened for its flush first, so that a failure there comes before the rename.
  int err = OpenFolderForFlush(Staged.folder);
  if (err == 0) err = NameStagedFile(Staged.file);
  if (err == 0) err = CloseStaged(Staged.file);
  if (err == 0) err = CheckStillOwn(Staged.file);
  if (err == 0) err = RenameStaged(Staged.file, Staged.base, true);
  if (err == ESTALE) return AccessDenied;  // another file took the staged file's name
  if (err != 0) return CodeOfErrno(err);
  UnguardStaged(Staged.file);
  Staged.published = true;
  return 0;
}

uint16_t FlushFolderOf(const char* to) {
  if (!Staged.published || std::strcmp(to, Staged.target) != 0) return 0;
  int err = FlushFolder(Staged.folder);
  DropStaged();
  return CodeOfErrno(err);
}

uint16_t Remove(const char* host) {
  if (IsStagedName(host)) {
    int err = RemoveStaged(Staged.file);
    DropStaged();
    return CodeOfErrno(err);
  }
  return unlink(host) != 0 ? CodeOfErrno(errno) : 0;
}

// ---- The run --------------------------------------------------------------------------------

HostHandle StandardHandleOf(StandardHandle which) {
  int fd = which == StandardHandle::Input ? STDIN_FILENO : STDOUT_FILENO;
  return fcntl(fd, F_GETFD) < 0 ? NoHandle : fd;  // closed: the services must not write to it
}

void OnBreak(int signal) {
  int saved = errno;
  RemoveGuardedStaged();
  if (signal == SIGINT) _exit(255);
  // The other signals end the process as they would have, so that its caller sees how it ended.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  errno = saved;
  _exit(128 + signal);
}

void ArmBreaks() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);  // a file-size limit is then a failing write
  for (int signal : TerminationSignals) {
    // A signal that the caller chose to ignore (a background job, nohup) stays ignored.
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnBreak;
    sigemptyset(&action.sa_mask);
    for (int other : TerminationSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
  HoldTerminationSignals(false);
}

void HoldBreaks(bool hold) {
  HoldTerminationSignals(hold);
}

void Exit(int code) {
  _exit(code & 0xFF);
}

constexpr Host PosixHost = {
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
    .flushFolder = FlushFolderOf,
    .remove = Remove,
    .standardHandle = StandardHandleOf,
    .commandTail = JoinArguments,
    .armBreaks = ArmBreaks,
    .holdBreaks = HoldBreaks,
    .exit = Exit,
};

}  // namespace

const Host* TheHost = &PosixHost;

const Host& RealHost() {
  return PosixHost;
}

}  // namespace services
