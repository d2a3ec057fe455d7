#include "services/staged_file_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/signals.h"
#include "services/system.h"
#include "services/temp_name.h"

namespace services {
namespace {

constexpr int FreshNameTries = 100;

bool SameFile(const struct stat& st, uint64_t device, uint64_t inode) {
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

void UndoStaged(void* thing) {
  RemoveStaged(*static_cast<StagedFile*>(thing));
}

void UndoPrivateFolder(void* thing) {
  DropPrivateFolder(*static_cast<StagingFolder*>(thing));
}

// Guards the file's name in the private folder; false when the table is full.
bool GuardName(StagedFile& s) {
  if (!s.guarded) s.guarded = Guard(UndoStaged, &s);
  return s.guarded;
}

void UnguardName(StagedFile& s) {
  if (s.guarded) Unguard(&s);
  s.guarded = false;
}

// A lock that the file system cannot give: nobody else can take it either, so no later run
// takes the folder for one left behind.
bool NoLocksHere(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL || err == ENOSYS;
}

int Described(int fd, struct stat& st) {
  return TheSystem->fstat(fd, &st) != 0 ? errno : 0;
}

// 0 while name in dir denotes the file of that device and inode; ESTALE when it is gone or
// denotes another; else the errno of the look.
int StillNamed(int dir, const char* name, uint64_t device, uint64_t inode) {
  struct stat st;
  if (TheSystem->fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ESTALE : errno;
  return SameFile(st, device, inode) ? 0 : ESTALE;
}

// Calls visit(name) for each name in the folder read through fd but "." and "..", while it
// returns true; 0, or the errno of a read that failed.
template <class Visit>
int EachName(int fd, Visit visit) {
  alignas(struct dirent64) char buffer[4096];
  for (;;) {
    const ssize_t got = TheSystem->getdents(fd, buffer, sizeof buffer);
    if (got < 0) return errno;
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!visit(name)) return 0;
    }
  }
}

// ".PREFIX.xxxxxx" of prefix[0..n), with a suffix such as FreshSuffix writes.
bool PrivateFolderName(const char* name, const char* prefix, size_t n) {
  if (name[0] != '.' || std::strncmp(name + 1, prefix, n) != 0 || name[n + 1] != '.') return false;
  const char* suffix = name + n + 2;
  for (int k = 0; k < TempSuffixLength; ++k)
    if (!IsSuffixLetter(suffix[k])) return false;
  return suffix[TempSuffixLength] == '\0';
}

// A folder as MakePrivateFolder leaves it: this user's, mode 0700. A folder that keeps an old
// file for the user has 0500 (DropPrivateFolder).
bool PrivateFolderMode(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// A private folder's folder of kept old files: this user's, shut to others.
bool KeptOldFolderMode(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool FileOrLink(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISLNK(st.st_mode);
}

// True when the folder read through fd holds what a run leaves there: files and links, and at
// most its folder of kept old files (keptOld). A folder of another name (or a device, a FIFO)
// in it is not a run's.
bool HoldsWhatARunLeaves(int fd, bool& keptOld) {
  keptOld = false;
  bool only = true;
  const int err = EachName(fd, [&](const char* name) {
    struct stat st;
    only = TheSystem->fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (only && std::strcmp(name, KeptOldFolder) == 0 && KeptOldFolderMode(st)) {
      keptOld = true;
      return true;
    }
    only = only && FileOrLink(st);
    return only;
  });
  return err == 0 && only;
}

// Removes the files and links in the folder of fd (unlinkat without AT_REMOVEDIR), but its
// folder of kept old files. It is read anew from its start through a descriptor of its own.
int RemoveEntries(int fd) {
  const int again = OpenRetrying(fd, ".", O_RDONLY | O_DIRECTORY, 0);
  if (again < 0) return errno;
  int failed = 0;
  const int err = EachName(again, [&](const char* name) {
    if (std::strcmp(name, KeptOldFolder) == 0) return true;
    if (TheSystem->unlinkat(fd, name, 0) != 0 && errno != ENOENT) failed = errno;
    return failed == 0;
  });
  TheSystem->close(again);
  return err != 0 ? err : failed;
}

// The old files that a dead run kept in the folder of kept old files of its private folder own
// (named privateName in dir), each under its output's name: one goes back where that name is
// empty; one that is another link of the file at its name goes; any other is left for the user
// and never removed (leftForUser). tell hears of each put back or left. The kept folder goes
// once empty. 0, or the errno of a call that failed: what is left then waits for a later run.
int SettleKeptOld(int dir, int own, const char* privateName, TellKeptOld tell, void* context,
                  bool& leftForUser) {
  // Looked over whole before anything is done: a folder that holds anything but files and
  // links is not what a run keeps, and is left as it is.
  const int look = OpenRetrying(own, KeptOldFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (look < 0) return errno;
  struct stat folder;
  int failed = Described(look, folder);
  if (failed == 0 && !KeptOldFolderMode(folder)) failed = ENOTDIR;
  int err = failed != 0 ? 0 : EachName(look, [&](const char* name) {
    struct stat kept;
    if (TheSystem->fstatat(look, name, &kept, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = errno;
    } else if (!FileOrLink(kept)) {
      failed = EINVAL;
    }
    return failed == 0;
  });
  TheSystem->close(look);
  if (err != 0 || failed != 0) return err != 0 ? err : failed;
  const int old = OpenRetrying(own, KeptOldFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (old < 0) return errno;
  bool noLinks = false;
  err = EachName(old, [&](const char* name) {
    struct stat kept;
    struct stat there;
    if (TheSystem->fstatat(old, name, &kept, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = errno;
      return false;
    }
    const uint64_t device = static_cast<uint64_t>(kept.st_dev);
    const uint64_t inode = static_cast<uint64_t>(kept.st_ino);
    KeptOld what = KeptOld::LeftForUser;
    if (TheSystem->fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (SameFile(there, device, inode)) {
        failed = RemoveName(old, name, 0, device, inode);
        return failed == 0;
      }
    } else if (errno != ENOENT) {
      failed = errno;  // what has the name cannot be told: a later run looks again
      return false;
    } else if (RenameWhereFree(old, name, dir, name, device, inode, noLinks) == 0) {
      what = KeptOld::PutBack;
    }
    if (what == KeptOld::LeftForUser) leftForUser = true;
    if (tell != nullptr) tell(context, privateName, name, what);
    return true;
  });
  if (err == 0 && failed == 0 && !leftForUser &&
      TheSystem->unlinkat(own, KeptOldFolder, AT_REMOVEDIR) != 0)
    failed = errno;
  TheSystem->close(old);
  return err != 0 ? err : failed;
}

// Removes the private folder name in dir, with what it holds, when a dead run left it: its lock
// is free, and the name denotes it under that lock (a live run locks its folder before it
// stages anything there). The old files it kept are settled first (SettleKeptOld); where one is
// left for the user, the folder stays, mode 0500. Anything else is left as it is.
void RemoveIfAbandoned(int dir, const char* name, TellKeptOld tell, void* context) {
  struct stat st;
  if (TheSystem->fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !PrivateFolderMode(st))
    return;
  const uint64_t device = static_cast<uint64_t>(st.st_dev);
  const uint64_t inode = static_cast<uint64_t>(st.st_ino);
  const int own = OpenRetrying(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (own < 0) return;
  struct stat opened;
  bool keptOld = false;
  bool leftForUser = false;
  if (Described(own, opened) == 0 && SameFile(opened, device, inode) && PrivateFolderMode(opened) &&
      TheSystem->flock(own, LOCK_EX | LOCK_NB) == 0 && NameDenotes(dir, name, device, inode) &&
      HoldsWhatARunLeaves(own, keptOld) &&
      (!keptOld || SettleKeptOld(dir, own, name, tell, context, leftForUser) == 0) &&
      RemoveEntries(own) == 0) {
    if (leftForUser) {
      TheSystem->fchmod(own, 0500);  // marked; the kept files are safe in their folder either way
    } else {
      RemoveName(dir, name, AT_REMOVEDIR, device, inode);
    }
  }
  TheSystem->close(own);  // the lock with it
}

// Changes the mode of a private folder: by its descriptor where that is open for reading, else
// by its path in /proc, as an O_PATH descriptor takes no fchmod.
int ChangeMode(int fd, bool readable, mode_t mode) {
  if (readable) return TheSystem->fchmod(fd, mode) == 0 ? 0 : errno;
  char path[DescriptorPathSize];
  DescriptorPath(fd, path);
  return TheSystem->chmod(path, mode) == 0 ? 0 : errno;
}

// Marks a private folder that keeps an old file for the user (mode 0500), so that no later
// run's cleanup takes it. Where the mark fails, the file is still in the folder of kept old
// files, which a cleanup never empties but to put a file back.
void MarkKept(const PrivateFolder& own) {
  ChangeMode(own.fd, own.locked, 0500);
}

// Copies the bytes, the mode and the owner of the unnamed file into a file created by name,
// exclusively, in the private folder, flushed; it stands for the staged file from then on.
int CopyIntoPrivateFolder(StagedFile& s) {
  StagingFolder& f = *s.folder;
  struct stat st;
  int err = Described(s.fd, st);
  if (err != 0) return err;
  const int named = OpenRetrying(f.own.fd, s.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (named < 0) return errno;
  StagedFile copy;
  copy.fd = named;
  copy.folder = s.folder;
  copy.named = true;
  std::memcpy(copy.base, s.base, sizeof copy.base);
  struct stat made;
  err = Described(named, made);
  if (err == 0) {
    copy.device = static_cast<uint64_t>(made.st_dev);
    copy.inode = static_cast<uint64_t>(made.st_ino);
  }
  char buffer[65536];
  for (off_t at = 0; err == 0 && at < st.st_size;) {
    const ssize_t got = TheSystem->pread(s.fd, buffer, sizeof buffer, at);
    if (got <= 0) {
      err = got < 0 ? errno : EIO;  // the file was never this short
      break;
    }
    size_t stored = 0;
    err = WriteAll(named, buffer, static_cast<size_t>(got), stored);
    at += got;
  }
  // The owner first: a change of owner drops the set-user and set-group bits.
  if (err == 0 && (made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      TheSystem->fchown(named, st.st_uid, st.st_gid) != 0)
    st.st_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (err == 0 && TheSystem->fchmod(named, st.st_mode & 07777) != 0) err = errno;
  if (err == 0) err = FlushStagedData(copy);
  if (err != 0) {
    // Made just now, exclusively, in the private folder: its name goes with it.
    TheSystem->unlinkat(f.own.fd, copy.base, 0);
    CloseStaged(copy);
    return err;
  }
  CloseStaged(s);
  s.fd = copy.fd;
  s.device = copy.device;
  s.inode = copy.inode;
  s.named = true;
  if (!GuardName(s)) {
    RemoveStaged(s);
    return EMFILE;
  }
  return 0;
}

}  // namespace

bool NameDenotes(int dir, const char* name, uint64_t device, uint64_t inode) {
  struct stat st;
  return TheSystem->fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(st, device, inode);
}

int RemoveName(int dir, const char* name, int flags, uint64_t device, uint64_t inode) {
  struct stat st;
  if (TheSystem->fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : errno;
  if (!SameFile(st, device, inode)) return 0;
  if (TheSystem->unlinkat(dir, name, flags) == 0) return 0;
  return errno == ENOENT ? 0 : errno;  // gone meanwhile: nothing more to do
}

bool LinkRefused(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == EXDEV ||
         err == EINVAL || err == ENOSYS;
}

bool NoSuchRename(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

int RenameWhereFree(int fromDir, const char* from, int toDir, const char* to, uint64_t device,
                    uint64_t inode, bool& noLinks) {
  int err = TheSystem->renameat(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
  if (!NoSuchRename(err)) return err;
  // No such rename on this file system: a hard link fails where the name exists.
  if (!noLinks) {
    err = TheSystem->linkat(fromDir, from, toDir, to, 0) == 0 ? 0 : errno;
    if (err == 0) RemoveName(fromDir, from, 0, device, inode);
    if (!LinkRefused(err)) return err;
    noLinks = true;
  }
  // Neither (an old FAT driver, say): the name is checked to be free, then renamed onto; only
  // a file made under it in between these two calls would be replaced.
  struct stat st;
  if (TheSystem->fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return TheSystem->renameat(fromDir, from, toDir, to, 0) == 0 ? 0 : errno;
}

int LinkDescriptor(int fd, int dir, const char* name) {
  char path[DescriptorPathSize];
  DescriptorPath(fd, path);
  const int err = TheSystem->linkat(AT_FDCWD, path, dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  if (err != ENOENT) return err;
  // No /proc: the descriptor itself.
  return TheSystem->linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

bool FreshHiddenName(const char* base, char* out, size_t cap) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t moment =
      static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
  return FreshTempName(base, std::strlen(base), static_cast<uint64_t>(getpid()), moment, out, cap);
}

int OpenStagingFolder(const char* folder, StagingFolder& f, const char* prefix) {
  f = StagingFolder{};
  if (prefix != nullptr) {
    const size_t n = std::strlen(prefix);
    if (n + 1 > sizeof f.prefix) return ENAMETOOLONG;
    std::memcpy(f.prefix, prefix, n + 1);
  }
  f.path = OpenRetrying(AT_FDCWD, folder, O_PATH | O_DIRECTORY, 0);
  return f.path < 0 ? errno : 0;
}

int OpenFolderForFlush(StagingFolder& f) {
  if (f.readable >= 0 || f.unreadable) return 0;
  f.readable = OpenRetrying(f.path, ".", O_RDONLY | O_DIRECTORY, 0);
  if (f.readable >= 0) return 0;
  f.unreadable = errno == EACCES || errno == EPERM;
  return f.unreadable ? 0 : errno;
}

int FlushFolder(const StagingFolder& f) {
  if (f.readable < 0) return 0;
  const int r = TheSystem->fsync(f.readable);
  return r != 0 && errno != EINVAL && errno != ENOTSUP ? errno : 0;  // EINVAL: no such flush
}

int MakePrivateFolder(StagingFolder& f, const char* base) {
  if (f.own.made) return 0;
  const char* named = f.prefix[0] != '\0' ? f.prefix : base;
  const bool lock = f.prefix[0] != '\0';
  for (int tries = 0; tries < FreshNameTries; ++tries) {
    if ((tries > 0 || f.own.name[0] == '\0') &&
        !FreshHiddenName(named, f.own.name, sizeof f.own.name))
      return ENAMETOOLONG;
    if (TheSystem->mkdirat(f.path, f.own.name, 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // Opened without following a link, and checked: another user may have put a folder of
    // their own under the name in the meantime.
    const int dir =
        OpenRetrying(f.path, f.own.name, (lock ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW, 0);
    if (dir < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // not ours by now
      const int err = errno;
      TheSystem->unlinkat(f.path, f.own.name, AT_REMOVEDIR);  // just made, empty
      return err;
    }
    struct stat st;
    if (TheSystem->fstat(dir, &st) != 0) {
      const int err = errno;
      TheSystem->close(dir);
      TheSystem->unlinkat(f.path, f.own.name, AT_REMOVEDIR);
      return err;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
      TheSystem->close(dir);  // another user's, put under the name meanwhile
      continue;
    }
    f.own.fd = dir;
    f.own.device = static_cast<uint64_t>(st.st_dev);
    f.own.inode = static_cast<uint64_t>(st.st_ino);
    f.own.made = true;
    int err = 0;
    if ((st.st_mode & 0700) != 0700)  // a umask that takes the owner's own rights
      err = ChangeMode(dir, lock, 0700);
    if (err == 0 && lock) {
      if (TheSystem->flock(dir, LOCK_EX | LOCK_NB) == 0) {
        f.own.locked = true;
        // Unlocked until now: another run's cleanup may have taken it for one left behind and
        // removed it (RemoveAbandonedPrivateFolders). Then another is made.
        err = StillNamed(f.path, f.own.name, f.own.device, f.own.inode);
        if (err == ESTALE) {
          TheSystem->close(dir);
          f.own = PrivateFolder{};
          continue;
        }
      } else if (errno == EWOULDBLOCK) {
        // Another run took it for one left behind: it is theirs to remove.
        TheSystem->close(dir);
        f.own = PrivateFolder{};
        continue;
      } else if (!NoLocksHere(errno)) {
        err = errno;
      }
    }
    if (err == 0 && !(f.own.guarded = Guard(UndoPrivateFolder, &f))) err = EMFILE;
    if (err != 0) {
      DropPrivateFolder(f);
      return err;
    }
    return 0;
  }
  return EEXIST;
}

void DropPrivateFolder(StagingFolder& f) {
  if (!f.own.made) return;
  // Removed while it holds no name (else this fails) and its name still denotes it; one that
  // keeps an old file is the user's now.
  if (f.own.keeps) {
    MarkKept(f.own);
  } else {
    if (f.own.old >= 0) TheSystem->unlinkat(f.own.fd, KeptOldFolder, AT_REMOVEDIR);
    RemoveName(f.path, f.own.name, AT_REMOVEDIR, f.own.device, f.own.inode);
  }
  if (f.own.old >= 0) TheSystem->close(f.own.old);
  TheSystem->close(f.own.fd);  // its lock with it
  if (f.own.guarded) Unguard(&f);
  f.own = PrivateFolder{};
}

int MakeKeptOldFolder(StagingFolder& f, const char* base) {
  if (f.own.old >= 0) return 0;
  int err = MakePrivateFolder(f, base);
  if (err != 0) return err;
  if (TheSystem->mkdirat(f.own.fd, KeptOldFolder, 0700) != 0) return errno;
  f.own.old = OpenRetrying(f.own.fd, KeptOldFolder, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
  if (f.own.old >= 0) return 0;
  err = errno;
  TheSystem->unlinkat(f.own.fd, KeptOldFolder, AT_REMOVEDIR);  // just made, empty
  return err;
}

int RemoveAbandonedPrivateFolders(int folderPath, const char* prefix, TellKeptOld tell,
                                  void* context) {
  const size_t n = prefix != nullptr ? std::strlen(prefix) : 0;
  if (n == 0) return EINVAL;  // unlocked private folders, named after their files: never taken
  const int listing = OpenRetrying(folderPath, ".", O_RDONLY | O_DIRECTORY, 0);
  if (listing < 0) return errno == EACCES || errno == EPERM ? 0 : errno;
  const int err = EachName(listing, [&](const char* name) {
    if (PrivateFolderName(name, prefix, n)) RemoveIfAbandoned(folderPath, name, tell, context);
    return true;
  });
  TheSystem->close(listing);
  return err;
}

void CloseStagingFolder(StagingFolder& f) {
  DropPrivateFolder(f);
  if (f.readable >= 0) TheSystem->close(f.readable);
  if (f.path >= 0) TheSystem->close(f.path);
  f = StagingFolder{};
}

int StageFile(StagingFolder& folder, const char* base, mode_t mode, StagedFile& s) {
  s = StagedFile{};
  s.folder = &folder;
  const size_t n = std::strlen(base);
  if (n + 1 > sizeof s.base) return ENAMETOOLONG;
  if (!folder.own.made && folder.own.name[0] == '\0' &&
      !FreshHiddenName(folder.prefix[0] != '\0' ? folder.prefix : base, folder.own.name,
                       sizeof folder.own.name))
    return ENAMETOOLONG;
  std::memcpy(s.base, base, n + 1);
  s.fd = OpenRetrying(folder.path, ".", O_TMPFILE | O_RDWR, mode);
  if (s.fd < 0) {
    // A file system or a kernel without unnamed files: the file is made in the private folder.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    int err = MakePrivateFolder(folder, base);
    if (err != 0) return err;
    s.fd = OpenRetrying(folder.own.fd, s.base, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (s.fd < 0) return errno;
    s.named = true;
  }
  struct stat st;
  int err = Described(s.fd, st);
  if (err == 0) {
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    s.owner = st.st_uid;
    s.group = st.st_gid;
    if (s.named && !GuardName(s)) err = EMFILE;
  }
  if (err != 0) {
    // Just made: nothing was written to it.
    if (s.named) TheSystem->unlinkat(folder.own.fd, s.base, 0);
    s.named = false;
    CloseStaged(s);
    return err;
  }
  return 0;
}

int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s, bool byCopy) {
  s = StagedFile{};
  s.folder = &folder;
  s.fd = fd;
  s.byCopy = byCopy;
  const size_t n = std::strlen(base);
  if (n + 1 > sizeof s.base) return ENAMETOOLONG;
  std::memcpy(s.base, base, n + 1);
  struct stat st;
  int err = Described(fd, st);
  if (err != 0) return err;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.owner = st.st_uid;
  s.group = st.st_gid;
  return 0;
}

int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s, bool byCopy,
                uint64_t device, uint64_t inode) {
  s = StagedFile{};
  s.folder = &folder;
  s.fd = fd;
  s.byCopy = byCopy;
  s.device = device;
  s.inode = inode;
  const size_t n = std::strlen(base);
  if (n + 1 > sizeof s.base) return ENAMETOOLONG;
  std::memcpy(s.base, base, n + 1);
  return 0;
}

int StartWriteBack(const StagedFile& s) {
  if (TheSystem->syncFileRange(s.fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0) return 0;
  return errno == EINVAL || errno == ENOSYS || errno == ESPIPE ? 0 : errno;
}

int FlushStagedData(const StagedFile& s) {
  return TheSystem->fsync(s.fd) != 0 ? errno : 0;
}

int NameStagedFile(StagedFile& s) {
  if (s.named) return 0;
  StagingFolder& f = *s.folder;
  int err = MakePrivateFolder(f, s.base);
  if (err != 0) return err;
  if (!f.noLinks && !s.byCopy) {
    err = LinkDescriptor(s.fd, f.own.fd, s.base);
    if (err == 0) {
      s.named = true;
      if (GuardName(s)) return 0;
      RemoveStaged(s);
      return EMFILE;
    }
    // Neither /proc nor the descriptor reaches the unnamed file (no /proc, and a kernel that
    // links a descriptor only for a privileged process): this file is copied, while files with
    // a name may still be linked.
    if (err == ENOENT) return CopyIntoPrivateFolder(s);
    if (!LinkRefused(err)) return err;
    f.noLinks = true;
  }
  return CopyIntoPrivateFolder(s);
}

int CheckStillOwn(const StagedFile& s) {
  if (!s.named) return ENOENT;
  struct stat st;
  if (TheSystem->fstatat(s.folder->own.fd, s.base, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return SameFile(st, s.device, s.inode) ? 0 : ESTALE;
}

void LeftPrivateFolder(StagedFile& s) {
  s.named = false;
  UnguardName(s);
}

int RemoveStaged(StagedFile& s) {
  if (!s.named) return 0;
  // A name in the private folder that is not the file's (only a process that may write any
  // folder can put one there) is left alone.
  const int err = RemoveName(s.folder->own.fd, s.base, 0, s.device, s.inode);
  if (err == 0) LeftPrivateFolder(s);
  return err;
}

int CloseStaged(StagedFile& s) {
  if (s.fd < 0) return 0;
  const int err = TheSystem->close(s.fd) == 0 ? 0 : errno;  // never retried: gone either way
  s.fd = -1;
  return err;
}

bool KeptOldPath(const char* privateFolder, const char* name, char* out, size_t cap) {
  const int n = std::snprintf(out, cap, "%s/%s/%s", privateFolder, KeptOldFolder, name);
  if (n >= 0 && static_cast<size_t>(n) < cap) return true;
  if (cap > 0) out[0] = '\0';
  return false;
}

}  // namespace services
