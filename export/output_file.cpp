/*
 * Puts bytes under a final name by way of a temporary in the same folder. PendingFile::Write
 * creates, fills and syncs the temporary, Commit gives it its final name, and destruction without
 * a commit unlinks it. A static slot table lists live temporaries for OnSignal, which
 * RemoveTemporariesOnSignal installs, so that call belongs before the first Write. SyncFolder
 * comes after the commits, since the new names are entries of the folder and need its own flush.
 */
#include "export/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace pelkar::exporter {

namespace {

// Temporaries being written, for the signal handler: fixed storage, no allocation there.
constexpr int Slots = 8;
constexpr std::size_t SlotSize = 4096;
char slotPath[Slots][SlotSize];
volatile sig_atomic_t slotUsed[Slots];

// A signal arriving in this scope stays pending until the former mask is back, so OnSignal does
// not interrupt a slot change in this thread.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// Returns -1 when the path with its NUL does not fit (4095 characters is the longest) or when no
// slot is free; the caller goes on without a slot, and FreeSlot ignores the -1.
int TakeSlot(const std::string& path) {
  if (path.size() >= SlotSize) return -1;
  SignalsBlocked blocked;
  for (int k = 0; k < Slots; ++k) {
    if (slotUsed[k] != 0) continue;
    std::memcpy(slotPath[k], path.c_str(), path.size() + 1);
    slotUsed[k] = 1;
    return k;
  }
  return -1;
}

void FreeSlot(int slot) {
  if (slot < 0) return;
  SignalsBlocked blocked;
  slotUsed[slot] = 0;
}

extern "C" void OnSignal(int signo) {
  for (int k = 0; k < Slots; ++k)
    if (slotUsed[k] != 0) unlink(slotPath[k]);
  // The handler runs with signals blocked, so the raise stays pending until it returns; the
  // default action then ends the program by the same signal.
  signal(signo, SIG_DFL);
  raise(signo);
}

std::string Why(int error) {
  return std::strerror(error);
}

std::string RandomSuffix() {
  static std::mt19937_64 generator{std::random_device{}() ^
                                   (static_cast<std::uint64_t>(getpid()) << 32)};
  static constexpr char Letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(6, 'X');
  // sizeof counts the closing NUL, so the subtraction leaves the 62 letters and digits.
  for (char& c : suffix) c = Letters[generator() % (sizeof Letters - 1)];
  return suffix;
}

// Carries on after a short write: if 4096 of 10000 bytes go out, the next call gets the remaining
// 5904.
Status WriteAllBytes(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure{Why(errno)};
    // Zero bytes written means no progress; looping on could go on forever.
    if (n == 0) return Failure{Why(ENOSPC)};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

PendingFile::PendingFile(std::string temp, std::string final, std::string shown)
    : temp_(std::move(temp)), final_(std::move(final)), shown_(std::move(shown)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : temp_(std::move(other.temp_)),
      final_(std::move(other.final_)),
      shown_(std::move(other.shown_)),
      slot_(other.slot_) {
  // The moved-from object must own nothing, or its destructor would unlink the file and free the
  // slot that now belong to this one.
  other.temp_.clear();
  other.slot_ = -1;
}

PendingFile::~PendingFile() {
  // The file goes before its slot, so a signal between the two still finds the path listed.
  if (!temp_.empty()) unlink(temp_.c_str());
  FreeSlot(slot_);
}

Expected<PendingFile> PendingFile::Write(const std::string& dir, const std::string& name,
                                         std::span<const unsigned char> bytes,
                                         const std::string& shown) {
  const std::string final = JoinPath(dir, name);
  const std::string named = shown.empty() ? final : shown;
  int fd = -1;
  std::string temp;
  int slot = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = JoinPath(dir, "." + name + "." + RandomSuffix());
    // The slot is taken before the file exists, so that a signal never misses it.
    slot = TakeSlot(temp);
    // O_EXCL makes a name clash fail with EEXIST, the one error that is retried under a new
    // suffix; 0666 leaves the permissions to the umask.
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Saved first, because the calls in FreeSlot may change errno.
      const int error = errno;
      FreeSlot(slot);
      if (error != EEXIST)
        return Failure{"cannot create a temporary file in " + dir + ": " + Why(error)};
    }
  }
  if (fd < 0) return Failure{"cannot create a temporary file in " + dir + ": " + Why(EEXIST)};
  // From here on an early return removes the temporary through the destructor.
  PendingFile pending(temp, final, named);
  pending.slot_ = slot;

  Status written = WriteAllBytes(fd, bytes);
  if (written && fsync(fd) != 0) written = Failure{Why(errno)};
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (close(fd) != 0 && written) written = Failure{Why(errno)};
  if (!written) return Failure{"cannot write " + named + ": " + written.reason()};
  return pending;
}

Status PendingFile::Commit(bool replace) {
  int result = 0;
  if (replace) {
    result = rename(temp_.c_str(), final_.c_str());
  } else {
#ifdef RENAME_NOREPLACE
    result = renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE);
    // These errors mean that the filesystem or the kernel lacks the flag, not that the name is
    // taken.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
#endif
      // Without a no-replace rename: a hard link fails when the name exists.
      result = link(temp_.c_str(), final_.c_str());
      if (result == 0) unlink(temp_.c_str());
#ifdef RENAME_NOREPLACE
    }
#endif
  }
  if (result != 0) {
    const int error = errno;
    if (error == EEXIST) return Failure{shown_ + " exists (use --force to replace it)"};
    return Failure{"cannot rename the temporary file to " + shown_ + ": " + Why(error)};
  }
  // The empty name disarms the destructor; after a failure it stays set, so the temporary is still
  // removed.
  temp_.clear();
  FreeSlot(slot_);
  slot_ = -1;
  return {};
}

Status SyncFolder(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure{"cannot open the folder " + dir + ": " + Why(errno)};
  Status status;
  // Some filesystems cannot sync a folder and answer EINVAL or EROFS, which does not count as a
  // failure.
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
    status = Failure{"cannot flush the folder " + dir + ": " + Why(errno)};
  close(fd);
  return status;
}

void RemoveTemporariesOnSignal() {
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    sigaction(signo, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // Blocks other signals during the handler, so a second one cannot cut the removal short.
    sigfillset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}

}  // namespace pelkar::exporter
