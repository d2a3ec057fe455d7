#include "services/staged_file_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/temp_name.h"

namespace services {
namespace {

constexpr int FreshNameTries = 100;

int OpenRetrying(int dir, const char* path, int flags, mode_t mode) {
  int fd;
  do fd = openat(dir, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// "/proc/self/fd/N": the file or folder itself, whatever its names.
void OwnDescriptorPath(int fd, char* path) {
  char digits[12];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + fd % 10);
  while ((fd /= 10) > 0);
  std::strcpy(path, "/proc/self/fd/");
  size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  path[at] = '\0';
}

bool SameFile(const struct stat& st, uint64_t device, uint64_t inode) {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

// True when name in folder dir denotes the staged file itself (no link followed).
bool NameDenotes(const StagedFile& s, int dir, const char* name) {
  struct stat st;
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, s.device, s.inode);
}

// Makes the private folder under s.hidden (a fresh name where that is taken): made by this
// process, of its user, writable by nobody else, and held open. 0 or the errno.
int MakePrivateDir(StagedFile& s) {
  for (int tries = 0; tries < FreshNameTries; ++tries) {
    if (tries > 0 && !FreshHiddenName(s.base, s.hidden, sizeof s.hidden)) return ENAMETOOLONG;
    if (mkdirat(s.folder, s.hidden, 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Opened without following a link, and checked: another user may have put a folder of
    // their own under the name in the meantime.
    int dir = OpenRetrying(s.folder, s.hidden, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (dir < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;
      return errno;
    }
    struct stat st;
    if (fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0077) != 0) {
      close(dir);
      continue;
    }
    if ((st.st_mode & 0700) != 0700) {  // a umask that takes the owner's own rights
      char path[32];
      OwnDescriptorPath(dir, path);
      if (chmod(path, 0700) != 0) {
        int err = errno;
        close(dir);
        unlinkat(s.folder, s.hidden, AT_REMOVEDIR);
        return err;
      }
    }
    s.privateDir = dir;
    s.dirDevice = static_cast<uint64_t>(st.st_dev);
    s.dirInode = static_cast<uint64_t>(st.st_ino);
    return 0;
  }
  return EEXIST;
}

// Removes the private folder while its name denotes it, and lets it go. Safe in a handler.
void DropPrivateDir(StagedFile& s) {
  if (s.privateDir < 0) return;
  struct stat st;
  if (fstatat(s.folder, s.hidden, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(st, s.dirDevice, s.dirInode))
    unlinkat(s.folder, s.hidden, AT_REMOVEDIR);
  close(s.privateDir);
  s.privateDir = -1;
}

std::atomic<StagedFile*> Guarded[GuardedPlaces];

}  // namespace

bool FreshHiddenName(const char* base, char* out, size_t cap) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t moment =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return FreshTempName(base, std::strlen(base), static_cast<uint64_t>(getpid()), moment, out, cap);
}

int OpenStagingFolder(const char* folder, StagingFolder& f) {
  f = StagingFolder{};
  f.path = OpenRetrying(AT_FDCWD, folder, O_PATH | O_DIRECTORY, 0);
  return f.path < 0 ? errno : 0;
}

int OpenFolderForFlush(StagingFolder& f) {
  if (f.readable >= 0) return 0;
  f.readable = OpenRetrying(f.path, ".", O_RDONLY | O_DIRECTORY, 0);
  if (f.readable >= 0) return 0;
  return errno == EACCES || errno == EPERM ? 0 : errno;
}

int FlushFolder(const StagingFolder& f) {
  if (f.readable < 0) return 0;
  int r;
  do r = fsync(f.readable);
  while (r != 0 && errno == EINTR);
  return r != 0 && errno != EINVAL && errno != ENOTSUP ? errno : 0;  // EINVAL: no such flush
}

void CloseStagingFolder(StagingFolder& f) {
  if (f.readable >= 0) close(f.readable);
  if (f.path >= 0) close(f.path);
  f = StagingFolder{};
}

int StageFile(const StagingFolder& folder, const char* base, mode_t mode, StagedFile& s) {
  s = StagedFile{};
  s.folder = folder.path;
  const size_t n = std::strlen(base);
  if (n + 1 > sizeof s.base || !FreshHiddenName(base, s.hidden, sizeof s.hidden))
    return ENAMETOOLONG;
  std::memcpy(s.base, base, n + 1);
  s.fd = OpenRetrying(folder.path, ".", O_TMPFILE | O_RDWR, mode);
  if (s.fd < 0) {
    // A file system or a kernel without unnamed files: the file is made in its private folder.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    int err = MakePrivateDir(s);
    if (err != 0) return err;
    s.fd = OpenRetrying(s.privateDir, s.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (s.fd < 0) {
      err = errno;
      DropPrivateDir(s);
      return err;
    }
    s.named = true;
  }
  struct stat st;
  if (fstat(s.fd, &st) != 0) {
    int err = errno;
    if (s.named) unlinkat(s.privateDir, s.base, 0);  // just made: nothing was written to it
    s.named = false;
    DropPrivateDir(s);
    CloseStaged(s);
    return err;
  }
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int StartWriteBack(const StagedFile& s) {
  if (sync_file_range(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS || errno == ESPIPE || errno == EINTR ? 0 : errno;
}

int FlushStagedData(const StagedFile& s) {
  int r;
  do r = fsync(s.fd);
  while (r != 0 && errno == EINTR);
  return r != 0 ? errno : 0;
}

int NameStagedFile(StagedFile& s) {
  if (s.named) return 0;
  int err = s.privateDir < 0 ? MakePrivateDir(s) : 0;
  if (err != 0) return err;
  // Through /proc the file itself is linked; without /proc, the descriptor (which older
  // kernels allow only to a privileged process).
  char path[32];
  OwnDescriptorPath(s.fd, path);
  err = linkat(AT_FDCWD, path, s.privateDir, s.base, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  if (err != 0) {
    int direct = linkat(s.fd, "", s.privateDir, s.base, AT_EMPTY_PATH) == 0 ? 0 : errno;
    if (direct == 0 || err == ENOENT) err = direct;
  }
  if (err != 0) return err;
  s.named = true;
  return 0;
}

int CheckStillOwn(const StagedFile& s) {
  if (!s.named) return ENOENT;
  struct stat st;
  if (fstatat(s.privateDir, s.base, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return SameFile(st, s.device, s.inode) ? 0 : ESTALE;
}

int RenameStaged(StagedFile& s, const char* target, bool replace) {
  // The private folder holds no name but the file's, and no other user may change that: the
  // rename moves the very file this process made.
  if (!s.named) return ENOENT;
  int err = 0;
  if (replace) {
    err = renameat(s.privateDir, s.base, s.folder, target) == 0 ? 0 : errno;
  } else {
    err = renameat2(s.privateDir, s.base, s.folder, target, RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (err == EINVAL || err == ENOSYS) {
      // No such rename on this file system: a hard link fails where the name exists.
      err = linkat(s.privateDir, s.base, s.folder, target, 0) == 0 ? 0 : errno;
      if (err == 0) unlinkat(s.privateDir, s.base, 0);
    }
  }
  if (err != 0) return err;
  s.named = false;
  DropPrivateDir(s);
  return 0;
}

int RemoveStaged(StagedFile& s) {
  // A name in the private folder that is not the file's (only a process that may write any
  // folder can put one there) is left alone, and so is the folder that holds it.
  int err = 0;
  if (s.named && NameDenotes(s, s.privateDir, s.base) && unlinkat(s.privateDir, s.base, 0) != 0)
    err = errno;
  if (err == 0) {
    s.named = false;
    DropPrivateDir(s);
  }
  return err;
}

int CloseStaged(StagedFile& s) {
  if (s.fd < 0) return 0;
  int err = close(s.fd) == 0 ? 0 : errno;  // never retried: the descriptor is gone either way
  s.fd = -1;
  return err;
}

bool GuardStaged(StagedFile& s) {
  for (std::atomic<StagedFile*>& place : Guarded) {
    StagedFile* none = nullptr;
    if (place.compare_exchange_strong(none, &s)) return true;
  }
  return false;
}

void UnguardStaged(StagedFile& s) {
  for (std::atomic<StagedFile*>& place : Guarded) {
    StagedFile* guarded = &s;
    place.compare_exchange_strong(guarded, nullptr);
  }
}

void RemoveGuardedStaged() {
  int saved = errno;
  for (std::atomic<StagedFile*>& place : Guarded)
    if (StagedFile* s = place.load()) RemoveStaged(*s);
  errno = saved;
}

void HoldTerminationSignals(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : TerminationSignals) sigaddset(&set, signal);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace services
