// The host on POSIX systems. DOS names are mapped onto the host's names here: the drive is
// dropped, backslashes become slashes, and a missing component is matched without regard to
// case. System errors become DOS codes through CodeOfErrno, the one table of this host. The
// staged file is published by the one publisher of both programs (publish.h), as a batch of one.
// Every call on a file or folder goes through the system table (system.h), below this host's.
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
#include "services/publish.h"
#include "services/signals.h"
#include "services/staged_file_posix.h"
#include "services/system.h"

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

// fstat and stat (which a signal does not interrupt: they never wait for a device).
int DescribeOpen(int fd, struct stat& st) {
  return TheSystem->fstat(fd, &st);
}

int DescribeName(const char* path, struct stat& st) {
  return TheSystem->fstatat(AT_FDCWD, path, &st, 0);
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
  return TheSystem->fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Looks in folder dir for an entry equal to name[0..n) without regard to ASCII case: the entry
// that is name as written, else the first such entry in byte order, copied over name. False
// when there is none. The folder is read to its end even once the entry as written is seen, so
// that a scan makes the same calls whatever it finds.
bool MatchEntry(const char* dir, char* name, size_t n) {
  const int fd = OpenRetrying(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  alignas(8) char buf[4096];
  char best[256];
  bool found = false;
  bool asWritten = false;
  for (;;) {
    ssize_t got = TheSystem->getdents(fd, buf, sizeof buf);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      const char* entryName = entry->d_name;
      if (std::strlen(entryName) != n || !SameIgnoringCase(entryName, name, n)) continue;
      if (std::memcmp(entryName, name, n) == 0) asWritten = true;
      if (!found || std::memcmp(entryName, best, n) < 0) std::memcpy(best, entryName, n);
      found = true;
    }
  }
  TheSystem->close(fd);  // a folder opened only for reading: nothing is lost if this fails
  if (found && !asWritten) std::memcpy(name, best, n);
  return found;
}

void MapName(const char* s, int n, HostName& host) {
  n = SlashedName(s, n, host);
  if (n == 0 || Exists(host)) return;

  // Walk the components: one that exists as written is taken as written, any other is matched
  // in its folder; the first one that neither exists nor matches ends the walk. The last one
  // needs no call of its own: with the folders as written the whole name is known missing, and
  // after a folder was matched the scan finds the component as written if it is there.
  for (int start = 0; start < n;) {
    int end = start;
    while (end < n && host[end] != '/') ++end;
    size_t len = static_cast<size_t>(end - start);
    bool dotName = (len == 1 && host[start] == '.') ||
                   (len == 2 && host[start] == '.' && host[start + 1] == '.');
    if (len > 0 && !dotName) {
      char saved = host[end];
      host[end] = '\0';
      bool present = end < n && Exists(host);  // the last one: by the scan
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
// whatever the name may denote by then), and published as a batch of one (publish.h).

struct Staging {
  bool active;     // staged, and neither put in place nor dropped
  bool published;  // renamed over its target: its folder waits for the flush
  HostName name;   // the name that stands for it: its folder and its private folder's name
  HostName target;
  const char* base;  // the target's last component, inside target
  StagingFolder folder;
  Output output;
  Output* outputs[1];
  PublishGroup group;
};

Staging Staged;

void DropStaged() {
  Unguard(&Staged.output.file);
  CloseStaged(Staged.output.file);
  CloseStagingFolder(Staged.folder);
  Staged.active = false;
  Staged.published = false;
  Staged.name[0] = '\0';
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
  if (err == 0) err = StageOutput(Staged.folder, Staged.base, true, Staged.output);
  if (err == 0 && folderLength + std::strlen(Staged.folder.own.name) + 1 > sizeof temp)
    err = ENAMETOOLONG;
  int fd = -1;
  if (err == 0 && (fd = TheSystem->fcntl(Staged.output.file.fd, F_DUPFD_CLOEXEC, 0)) < 0)
    err = errno;
  if (err != 0) {
    DropOutput(Staged.output);
    DropStaged();
    return CodeOfErrno(err);
  }
  std::memcpy(temp, target, folderLength);
  std::strcpy(temp + folderLength, Staged.folder.own.name);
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
  int fd = TheSystem->fcntl(Staged.output.file.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return CodeOfErrno(errno);
  if (TheSystem->lseek(fd, 0, SEEK_SET) < 0) {
    int err = errno;
    TheSystem->close(fd);  // nothing was read or written through it
    return CodeOfErrno(err);
  }
  h = fd;
  return 0;
}

uint16_t Open(const char* host, Access access, HostHandle& h) {
  if (IsStagedName(host)) return ReopenStaged(h);
  int fd = OpenRetrying(AT_FDCWD, host, access == Access::ReadOnly ? O_RDONLY : O_RDWR, 0);
  if (fd < 0) return CodeOfErrno(errno);
  struct stat st;
  int err = DescribeOpen(fd, st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    TheSystem->close(fd);  // nothing was read or written through it
    return CodeOfErrno(err);
  }
  h = fd;
  return 0;
}

uint16_t Read(HostHandle h, void* buf, size_t n, size_t& got) {
  // Standard input may be a pipe or a terminal, whose reads a signal can interrupt.
  ssize_t r;
  do r = TheSystem->read(Fd(h), buf, n);
  while (r < 0 && errno == EINTR);
  got = r < 0 ? 0 : static_cast<size_t>(r);
  return r < 0 ? CodeOfErrno(errno) : 0;
}

uint16_t Write(HostHandle h, const void* buf, size_t n, size_t& stored) {
  return CodeOfErrno(WriteAll(Fd(h), buf, n, stored));  // ENOSPC when no byte is taken
}

uint16_t Size(HostHandle h, int64_t& bytes) {
  struct stat st;
  if (DescribeOpen(Fd(h), st) != 0) return CodeOfErrno(errno);
  bytes = st.st_size;
  return 0;
}

uint16_t Seek(HostHandle h, int64_t byte) {
  return TheSystem->lseek(Fd(h), static_cast<off_t>(byte), SEEK_SET) < 0 ? CodeOfErrno(errno) : 0;
}

uint16_t Flush(HostHandle h) {
  return TheSystem->fsync(Fd(h)) != 0 ? CodeOfErrno(errno) : 0;
}

uint16_t Close(HostHandle h) {
  // On Linux the descriptor is gone even when close reports EINTR, so it is never retried; the
  // failure still counts, as written data may not have reached the file.
  return TheSystem->close(Fd(h)) == 0 ? 0 : CodeOfErrno(errno);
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
  Staged.outputs[0] = &Staged.output;
  Staged.group = PublishGroup{};
  Staged.group.outputs = Staged.outputs;
  Staged.group.count = 1;
  PrepareBatch(&Staged.group, 1);
  PlaceBatch(&Staged.group, 1);
  const int err = Staged.group.error;
  if (err == ESTALE) return AccessDenied;  // another file took the staged file's name
  if (err != 0) return CodeOfErrno(err);
  Staged.published = true;
  return 0;
}

uint16_t FlushFolderOf(const char* to) {
  if (!Staged.published || std::strcmp(to, Staged.target) != 0) return 0;
  FlushBatch(&Staged.group, 1);
  const int err = Staged.group.error;
  DropStaged();
  return CodeOfErrno(err);
}

uint16_t Remove(const char* host) {
  if (IsStagedName(host)) {
    int err = RemoveStaged(Staged.output.file);
    DropPrivateFolder(Staged.folder);
    DropStaged();
    return CodeOfErrno(err);
  }
  return TheSystem->unlinkat(AT_FDCWD, host, 0) != 0 ? CodeOfErrno(errno) : 0;
}

// ---- The run --------------------------------------------------------------------------------

HostHandle StandardHandleOf(StandardHandle which) {
  int fd = which == StandardHandle::Input ? STDIN_FILENO : STDOUT_FILENO;
  // Closed: the services must not write to it.
  return TheSystem->fcntl(fd, F_GETFD, 0) < 0 ? NoHandle : fd;
}

void ArmBreaks() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);  // a file-size limit is then a failing write
  ArmTerminationSignals(255);            // a keyboard break ends the run with exit code 255
}

SignalHold BreakHold;

void HoldBreaks(bool hold) {
  if (hold)
    HoldTerminationSignals(BreakHold);
  else
    ReleaseTerminationSignals(BreakHold);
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
