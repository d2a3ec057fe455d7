// The host on POSIX systems. DOS names are mapped onto the host's names here: the drive is
// dropped, backslashes become slashes, and a missing component is matched without regard to
// case. System errors become DOS codes through CodeOfErrno, the one table of this host.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/host.h"
#include "services/io_status.h"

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
  if (n >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':') {
    s += 2;
    n -= 2;
  }
  if (n > 79) n = 79;
  if (n <= 0) {
    std::strcpy(host, ".");
    return;
  }
  for (int k = 0; k < n; ++k) host[k] = s[k] == '\\' ? '/' : s[k];
  host[n] = '\0';
  if (Exists(host)) return;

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

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

uint16_t Open(const char* host, HostAccess access, HostHandle& h) {
  int fd = OpenRetrying(host, access == HostAccess::ReadOnly ? O_RDONLY : O_RDWR, 0);
  if (fd < 0) return CodeOfErrno(errno);
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    close(fd);  // nothing was read or written through it
    return CodeOfErrno(err);
  }
  h = fd;
  return 0;
}

// Six characters of [A-Za-z0-9] that differ from run to run and from try to try.
void FreshSuffix(char* out) {
  static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter;
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15u);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  for (int k = 0; k < 6; ++k) {
    out[k] = Alphabet[x % 62];
    x /= 62;
  }
}

uint16_t CreateBeside(const char* target, HostName& temp, HostHandle& h) {
  // What replacing target may do is what writing it could: a file the user may not write, or
  // one on a read-only medium, stays as it is.
  struct stat old;
  bool replacesFile = false;
  if (lstat(target, &old) == 0) {
    if (S_ISDIR(old.st_mode)) return AccessDenied;
    if (stat(target, &old) == 0) {  // a link counts for the file it names
      if (S_ISDIR(old.st_mode)) return AccessDenied;
      if (faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) return CodeOfErrno(errno);
      replacesFile = S_ISREG(old.st_mode);
    }
  }

  size_t folder = FolderLength(target);
  size_t base = std::strlen(target) - folder;
  if (folder + 1 + base + 1 + 6 + 1 > sizeof temp) return NoSuchPath;
  std::memcpy(temp, target, folder);
  temp[folder] = '.';
  std::memcpy(temp + folder + 1, target + folder, base);
  temp[folder + 1 + base] = '.';
  char* suffix = temp + folder + 1 + base + 1;
  suffix[6] = '\0';
  for (int tries = 0; tries < 100; ++tries) {
    FreshSuffix(suffix);
    int fd = OpenRetrying(temp, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return CodeOfErrno(errno);
    if (replacesFile && fchmod(fd, old.st_mode & 07777) != 0) {
      int err = errno;
      close(fd);
      unlink(temp);
      return CodeOfErrno(err);
    }
    h = fd;
    return 0;
  }
  return AccessDenied;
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
  if (fstat(Fd(h), &st) != 0) return CodeOfErrno(errno);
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
}

uint16_t Identify(HostHandle h, FileIdentity& id) {
  struct stat st;
  if (fstat(Fd(h), &st) != 0) return CodeOfErrno(errno);
  IdentityOf(st, id);
  return 0;
}

uint16_t IdentifyName(const char* host, FileIdentity& id) {
  struct stat st;
  if (stat(host, &st) != 0) return CodeOfErrno(errno);
  IdentityOf(st, id);
  return 0;
}

uint16_t Replace(const char* from, const char* to) {
  if (rename(from, to) != 0) return CodeOfErrno(errno);
  // The rename lives in the folder: it is durable once the folder is.
  HostName folder;
  size_t n = FolderLength(to);
  if (n == 0) {
    std::strcpy(folder, ".");
  } else {
    std::memcpy(folder, to, n);
    folder[n] = '\0';
  }
  int fd = OpenRetrying(folder, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return CodeOfErrno(errno);
  int r;
  do r = fsync(fd);
  while (r != 0 && errno == EINTR);
  int err = r != 0 && errno != EINVAL && errno != ENOTSUP ? errno : 0;  // EINVAL: no such flush
  if (close(fd) != 0 && err == 0) err = errno;
  return CodeOfErrno(err);
}

uint16_t Remove(const char* host) {
  return unlink(host) != 0 ? CodeOfErrno(errno) : 0;
}

// ---- The run --------------------------------------------------------------------------------

HostHandle StandardHandleOf(StandardHandle which) {
  int fd = which == StandardHandle::Input ? STDIN_FILENO : STDOUT_FILENO;
  return fcntl(fd, F_GETFD) < 0 ? NoHandle : fd;  // closed: the services must not write to it
}

const int BreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const volatile char* Guarded;

void OnBreak(int signal) {
  int saved = errno;
  if (Guarded != nullptr && Guarded[0] != '\0') {
    char name[HostNameSize];
    int k = 0;
    for (; k < HostNameSize - 1 && Guarded[k] != '\0'; ++k) name[k] = Guarded[k];
    name[k] = '\0';
    unlink(name);
  }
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

void SetBreakMask(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : BreakSignals) sigaddset(&set, signal);
  sigprocmask(how, &set, nullptr);
}

void ArmBreaks(const volatile char* guarded) {
  Guarded = guarded;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);  // a file-size limit is then a failing write
  for (int signal : BreakSignals) {
    // A signal that the caller chose to ignore (a background job, nohup) stays ignored.
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnBreak;
    sigemptyset(&action.sa_mask);
    for (int other : BreakSignals) sigaddset(&action.sa_mask, other);
    sigaction(signal, &action, nullptr);
  }
  SetBreakMask(SIG_UNBLOCK);
}

void HoldBreaks(bool hold) {
  SetBreakMask(hold ? SIG_BLOCK : SIG_UNBLOCK);
}

void Exit(int code) {
  _exit(code & 0xFF);
}

constexpr Host PosixHost = {
    MapName,       Open,      CreateBeside, Read,         Write,   Size,   Seek,
    Flush,         Close,     Identify,     IdentifyName, Replace, Remove, StandardHandleOf,
    JoinArguments, ArmBreaks, HoldBreaks,   Exit,
};

}  // namespace

const Host* TheHost = &PosixHost;

const Host& RealHost() {
  return PosixHost;
}

}  // namespace services
