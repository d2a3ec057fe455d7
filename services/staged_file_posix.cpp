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

// A fresh hidden name for base in s.hidden; false when it would be longer than a name may be.
bool NewHiddenName(StagedFile& s, const char* base) {
  return FreshHiddenName(base, s.hidden, sizeof s.hidden);
}

// The base name that s.hidden stands for: ".BASE.xxxxxx" less its first dot and its suffix.
void BaseOfHidden(const StagedFile& s, char* base) {
  size_t n = std::strlen(s.hidden) - TempNameExtra;
  std::memcpy(base, s.hidden + 1, n);
  base[n] = '\0';
}

// "/proc/self/fd/N": the file itself, for linkat.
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

bool Denotes(const struct stat& st, const StagedFile& s) {
  return static_cast<uint64_t>(st.st_dev) == s.device &&
         static_cast<uint64_t>(st.st_ino) == s.inode;
}

std::atomic<StagedFile*> Guarded[16];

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
  if (!NewHiddenName(s, base)) return ENAMETOOLONG;
  s.fd = OpenRetrying(folder.path, ".", O_TMPFILE | O_RDWR, mode);
  if (s.fd < 0) {
    // A file system or a kernel without unnamed files: the named file, created exclusively.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int tries = 0; s.fd < 0 && tries < FreshNameTries; ++tries) {
      if (tries > 0) NewHiddenName(s, base);
      s.fd = OpenRetrying(folder.path, s.hidden, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (s.fd < 0 && errno != EEXIST) return errno;
    }
    if (s.fd < 0) return EEXIST;
    s.named = true;
  }
  struct stat st;
  if (fstat(s.fd, &st) != 0) {
    int err = errno;
    if (s.named) unlinkat(s.folder, s.hidden, 0);  // just made, still ours: nothing was written
    CloseStaged(s);
    s.named = false;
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
  char path[32];
  OwnDescriptorPath(s.fd, path);
  char base[StagedNameSize];
  BaseOfHidden(s, base);
  for (int tries = 0; tries < FreshNameTries; ++tries) {
    if (tries > 0) NewHiddenName(s, base);
    // Through /proc the file itself is linked; without /proc, the descriptor (which older
    // kernels allow only to a privileged process).
    int err = linkat(AT_FDCWD, path, s.folder, s.hidden, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    if (err != 0 && err != EEXIST) {
      int direct = linkat(s.fd, "", s.folder, s.hidden, AT_EMPTY_PATH) == 0 ? 0 : errno;
      if (direct == 0 || direct == EEXIST || err == ENOENT) err = direct;
    }
    if (err == 0) {
      s.named = true;
      return 0;
    }
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

int CheckStillOwn(const StagedFile& s) {
  struct stat st;
  if (fstatat(s.folder, s.hidden, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return Denotes(st, s) ? 0 : ESTALE;
}

// True when name in the file's folder denotes the file itself (no link followed).
bool NameDenotes(const StagedFile& s, const char* name) {
  struct stat st;
  return fstatat(s.folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && Denotes(st, s);
}

int RenameStaged(StagedFile& s, const char* target, bool replace) {
  // Another process may put a file under the hidden name at any time, even between a check and
  // the rename. So the rename is checked afterwards too, and undone where the name held by then
  // another file: target ends up denoting the staged file, or what it denoted before.
  for (int tries = 0; tries < 8; ++tries) {
    if (replace) {
      int err = renameat2(s.folder, s.hidden, s.folder, target, RENAME_EXCHANGE) == 0 ? 0 : errno;
      if (err == 0) {
        if (!NameDenotes(s, target)) {
          renameat2(s.folder, s.hidden, s.folder, target, RENAME_EXCHANGE);  // the old file back
          return ESTALE;
        }
        // The file that target denoted until now has the hidden name: replaced, it goes.
        s.named = false;
        unlinkat(s.folder, s.hidden, 0);
        return 0;
      }
      if (err == EINVAL || err == ENOSYS) {
        // No exchange on this file system: a plain rename, whose mistake is told, not undone.
        if (renameat(s.folder, s.hidden, s.folder, target) != 0) return errno;
        s.named = false;
        return NameDenotes(s, target) ? 0 : ESTALE;
      }
      if (err != ENOENT) return err;
    }
    // No target (or no replacing it): a rename that refuses to replace anything.
    int err = renameat2(s.folder, s.hidden, s.folder, target, RENAME_NOREPLACE) == 0 ? 0 : errno;
    bool linked = false;
    if (err == EINVAL || err == ENOSYS) {
      // No such rename on this file system: a hard link fails where the name exists.
      err = linkat(s.folder, s.hidden, s.folder, target, 0) == 0 ? 0 : errno;
      linked = err == 0;
    }
    if (err == EEXIST && replace) continue;  // a target came meanwhile: replace it
    if (err != 0) return err;
    if (!NameDenotes(s, target)) {
      // Another file had taken the hidden name: it goes back where it came from.
      if (linked || renameat2(s.folder, target, s.folder, s.hidden, RENAME_NOREPLACE) != 0)
        unlinkat(s.folder, target, 0);
      return ESTALE;
    }
    if (linked) unlinkat(s.folder, s.hidden, 0);
    s.named = false;
    return 0;
  }
  return EBUSY;  // the target kept coming and going
}

int RemoveStaged(StagedFile& s) {
  if (!s.named) return 0;
  int err = 0;
  struct stat st;
  if (fstatat(s.folder, s.hidden, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  } else if (Denotes(st, s) && unlinkat(s.folder, s.hidden, 0) != 0) {
    err = errno;
  }
  if (err == 0 || err == ENOENT) s.named = false;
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
