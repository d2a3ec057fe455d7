#include "export/batch/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "export/common/text.h"
#include "services/staged_file_posix.h"

namespace pelkar::exporter {

struct PendingFile::Staging {
  services::StagingFolder folder;
  services::StagedFile file;
  std::string dir;   // the folder as given
  std::string name;  // the final name in it
  bool guarded = false;

  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    services::RemoveStaged(file);  // before it is unguarded, so that no signal misses it
    if (guarded) services::UnguardStaged(file);
    services::CloseStaged(file);
    services::CloseStagingFolder(folder);
  }
};

namespace {

std::string Why(int error) {
  return std::strerror(error);
}

// The termination signals held back for the life of the object; the mask is then as it was.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : services::TerminationSignals) sigaddset(&set, signo);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t old_;
};

extern "C" void OnSignal(int signo) {
  services::RemoveGuardedStaged();
  signal(signo, SIG_DFL);
  raise(signo);
}

int WriteAllBytes(int fd, std::span<const unsigned char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// True when name in folder denotes the file of that device and inode (no link followed).
bool Denotes(int folder, const std::string& name, uint64_t device, uint64_t inode) {
  struct stat st;
  return fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

// An old output kept under a hidden name beside it while it is replaced.
struct Backup {
  bool made = false;
  std::string name;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// Links the file that name denotes (if any) to a fresh hidden name; 0 or the errno.
int KeepOld(int folder, const std::string& name, Backup& backup) {
  char hidden[services::StagedNameSize];
  for (int tries = 0; tries < 100; ++tries) {
    if (!services::FreshHiddenName(name.c_str(), hidden, sizeof hidden)) return ENAMETOOLONG;
    if (linkat(folder, name.c_str(), folder, hidden, 0) != 0) {
      if (errno == EEXIST) continue;
      return errno == ENOENT ? 0 : errno;  // nothing to keep: the old file went meanwhile
    }
    struct stat st;
    if (fstatat(folder, hidden, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    backup =
        Backup{true, hidden, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return 0;
  }
  return EEXIST;
}

// Removes the backup's name while it still denotes the old file.
void DropBackup(int folder, Backup& backup) {
  if (backup.made && Denotes(folder, backup.name, backup.device, backup.inode))
    unlinkat(folder, backup.name.c_str(), 0);
  backup.made = false;
}

}  // namespace

PendingFile::PendingFile(std::unique_ptr<Staging> staging, std::string final, std::string shown)
    : staging_(std::move(staging)), final_(std::move(final)), shown_(std::move(shown)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept = default;

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept = default;

PendingFile::~PendingFile() = default;

Expected<PendingFile> PendingFile::Write(const std::string& dir, const std::string& name,
                                         std::span<const unsigned char> bytes,
                                         const std::string& shown) {
  return Write(dir, name, [bytes](ByteSink& sink) { return sink.Put(bytes); }, shown);
}

Expected<PendingFile> PendingFile::Write(const std::string& dir, const std::string& name,
                                         const OutputWriter& writer, const std::string& shown) {
  const std::string final = JoinPath(dir, name);
  const std::string named = shown.empty() ? final : shown;
  auto staging = std::make_unique<Staging>();
  staging->dir = dir;
  staging->name = name;
  int err = services::OpenStagingFolder(dir.c_str(), staging->folder);
  if (err == 0) {
    HeldSignals held;  // a signal right after the creation must find the file guarded
    err = services::StageFile(staging->folder, name.c_str(), 0666, staging->file);
    if (err == 0) {
      staging->guarded = services::GuardStaged(staging->file);
      if (!staging->guarded) err = EMFILE;
    }
  }
  if (err != 0)
    return Failure{"cannot create a temporary file in " + ShownName(dir) + ": " + Why(err)};
  // The staged file's descriptor takes the pieces as they come.
  struct FileSink : ByteSink {
    int fd;
    const std::string* shownAs;
    FileSink(int descriptor, const std::string& output) : fd(descriptor), shownAs(&output) {}
    Status Put(std::span<const unsigned char> bytes) override {
      const int error = WriteAllBytes(fd, bytes);
      if (error != 0) return Failure{"cannot write " + *shownAs + ": " + Why(error)};
      return {};
    }
  } sink(staging->file.fd, named);
  Status written = writer(sink);
  if (!written) return Failure{written.reason()};
  err = services::StartWriteBack(staging->file);
  if (err != 0) return Failure{"cannot write " + named + ": " + Why(err)};
  return PendingFile(std::move(staging), final, named);
}

Status PendingFile::Commit(bool replace) {
  std::vector<PendingFile> one;
  one.push_back(std::move(*this));
  Status published = PublishTogether(one, replace, [] {});
  *this = std::move(one.front());
  return published;
}

struct Publisher {
  static PendingFile::Staging& Of(PendingFile& f) { return *f.staging_; }
};

namespace {

// One group of a batch on its way: its outcome so far, and its old outputs kept aside.
struct GroupState {
  Status outcome;
  bool renamed = false;
  std::vector<Backup> backups;
};

// Renames the group's files into place, all or none; the old outputs kept aside with replace.
Status RenameGroup(std::vector<PendingFile>& files, bool replace, std::vector<Backup>& backups) {
  backups.assign(files.size(), Backup{});
  auto dropBackups = [&] {
    for (std::size_t k = 0; k < files.size(); ++k)
      DropBackup(Publisher::Of(files[k]).folder.path, backups[k]);
  };
  if (replace) {
    for (std::size_t k = 0; k < files.size(); ++k) {
      PendingFile::Staging& s = Publisher::Of(files[k]);
      int err = KeepOld(s.folder.path, s.name, backups[k]);
      if (err != 0) {
        dropBackups();
        return Failure{"cannot keep a link to the old " + files[k].shown() +
                       " while replacing it: " + Why(err)};
      }
    }
  }
  for (std::size_t k = 0; k < files.size(); ++k) {
    PendingFile::Staging& s = Publisher::Of(files[k]);
    int err = services::RenameStaged(s.file, s.name.c_str(), replace);
    if (err == 0) continue;
    // Undone: each name that still denotes the file this run put there gets its old file back,
    // or goes where there was none. A name that another run has taken since stays as it is.
    for (std::size_t j = 0; j < k; ++j) {
      PendingFile::Staging& done = Publisher::Of(files[j]);
      const int folder = done.folder.path;
      if (!Denotes(folder, done.name, done.file.device, done.file.inode)) continue;
      if (backups[j].made &&
          Denotes(folder, backups[j].name, backups[j].device, backups[j].inode)) {
        if (renameat(folder, backups[j].name.c_str(), folder, done.name.c_str()) == 0)
          backups[j].made = false;
      } else if (!backups[j].made) {
        unlinkat(folder, done.name.c_str(), 0);
      }
    }
    dropBackups();
    if (err == EEXIST) return Failure{files[k].shown() + " exists (use --force to replace it)"};
    if (err == ESTALE)
      return Failure{"the temporary file for " + files[k].shown() +
                     " was taken over by another file"};
    return Failure{"cannot rename the temporary file to " + files[k].shown() + ": " + Why(err)};
  }
  dropBackups();
  return {};
}

}  // namespace

void PublishBatch(std::span<PublishGroup> groups, bool replace) {
  std::vector<GroupState> states(groups.size());
  // What may fail without changing anything comes first: every file's data flushed (its
  // write-back started when it was written), the folders opened for their flush, the files
  // named and checked.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (PendingFile& f : *groups[g].files) {
      int err = services::FlushStagedData(Publisher::Of(f).file);
      if (err != 0) {
        states[g].outcome = Failure{"cannot write " + f.shown() + ": " + Why(err)};
        break;
      }
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!states[g].outcome) continue;
    for (PendingFile& f : *groups[g].files) {
      PendingFile::Staging& s = Publisher::Of(f);
      int err = services::OpenFolderForFlush(s.folder);
      if (err != 0) {
        states[g].outcome = Failure{"cannot open the folder " + ShownName(s.dir) + ": " + Why(err)};
        break;
      }
      err = services::NameStagedFile(s.file);
      if (err == 0) err = services::CheckStillOwn(s.file);
      if (err == ESTALE) {
        states[g].outcome =
            Failure{"the temporary file for " + f.shown() + " was taken over by another file"};
        break;
      }
      if (err != 0) {
        states[g].outcome =
            Failure{"cannot name the temporary file for " + f.shown() + ": " + Why(err)};
        break;
      }
    }
  }

  // From here to the last report line the files of the batch go in together.
  HeldSignals held;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!states[g].outcome) continue;
    states[g].outcome = RenameGroup(*groups[g].files, replace, states[g].backups);
    states[g].renamed = static_cast<bool>(states[g].outcome);
  }

  // Each folder flushed once; from now on the files are in place whatever is reported.
  std::vector<const PendingFile::Staging*> flushed;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!states[g].renamed) continue;
    for (PendingFile& f : *groups[g].files) {
      const PendingFile::Staging& s = Publisher::Of(f);
      bool seen = false;
      for (const PendingFile::Staging* other : flushed) seen = seen || other->dir == s.dir;
      if (seen) continue;
      flushed.push_back(&s);
      int err = services::FlushFolder(s.folder);
      if (err == 0) continue;
      // Every group with a file in that folder is in place, unflushed.
      for (std::size_t h = 0; h < groups.size(); ++h) {
        if (!states[h].renamed || !states[h].outcome) continue;
        bool inFolder = false;
        std::string placed;
        for (PendingFile& other : *groups[h].files) {
          inFolder = inFolder || Publisher::Of(other).dir == s.dir;
          placed += (placed.empty() ? "" : ", ") + other.shown();
        }
        if (!inFolder) continue;
        states[h].outcome = Failure{placed + (groups[h].files->size() > 1 ? " are" : " is") +
                                    " in place, but the folder " + ShownName(s.dir) +
                                    " could not be flushed to the disk: " + Why(err)};
      }
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g)
    if (groups[g].announce) groups[g].announce(states[g].outcome);
}

Status PublishTogether(std::vector<PendingFile>& files, bool replace,
                       const std::function<void()>& announce) {
  Status outcome;
  PublishGroup group{&files, [&](const Status& result) {
                       outcome = result;
                       if (result) announce();
                     }};
  PublishBatch({&group, 1}, replace);
  return outcome;
}

Status SyncFolder(const std::string& dir) {
  services::StagingFolder folder;
  int err = services::OpenStagingFolder(dir.c_str(), folder);
  if (err == 0) err = services::OpenFolderForFlush(folder);
  if (err != 0) {
    services::CloseStagingFolder(folder);
    return Failure{"cannot open the folder " + ShownName(dir) + ": " + Why(err)};
  }
  err = services::FlushFolder(folder);
  services::CloseStagingFolder(folder);
  if (err != 0) return Failure{"cannot flush the folder " + ShownName(dir) + ": " + Why(err)};
  return {};
}

void RemoveTemporariesOnSignal() {
  for (int signo : services::TerminationSignals) {
    struct sigaction old {};
    sigaction(signo, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}

void AnnounceLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace pelkar::exporter
