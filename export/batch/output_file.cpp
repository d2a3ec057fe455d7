#include "export/batch/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "export/common/paths.h"
#include "export/common/text.h"
#include "services/system.h"
#include "services/terminal.h"

namespace pelkar::exporter {

namespace {

std::string Why(int error) {
  return std::strerror(error);
}

}  // namespace

OutputBatch::OutputBatch(bool replace) : replace_(replace) {}

OutputBatch::~OutputBatch() {
  for (const std::unique_ptr<File>& file : files_) services::DropOutput(file->output);
  for (auto& [dir, folder] : folders_) services::CloseStagingFolder(*folder);
}

std::size_t OutputBatch::AddGroup(bool replace) {
  groups_.emplace_back();
  groups_.back().replace = replace;
  return groups_.size() - 1;
}

services::StagingFolder* OutputBatch::FolderOf(const std::string& dir, int& err) {
  err = 0;
  auto found = folders_.find(dir);
  if (found != folders_.end()) return found->second.get();
  auto folder = std::make_unique<services::StagingFolder>();
  err = services::OpenStagingFolder(dir.c_str(), *folder, StagingPrefix);
  if (err != 0) return nullptr;
  return folders_.emplace(dir, std::move(folder)).first->second.get();
}

Status OutputBatch::Stage(std::size_t group, const std::string& dir, const std::string& name,
                          std::span<const unsigned char> bytes, const std::string& shown) {
  return Stage(
      group, dir, name, [bytes](ByteSink& sink) { return sink.Put(bytes); }, shown);
}

Status OutputBatch::Stage(std::size_t group, const std::string& dir, const std::string& name,
                          const OutputWriter& writer, const std::string& shown) {
  const std::string& named = shown;
  int err = 0;
  services::StagingFolder* folder = FolderOf(dir, err);
  if (folder == nullptr)
    return Failure{"cannot create a temporary file in " + ShownName(dir) + ": " + Why(err), err};
  auto file = std::make_unique<File>();
  file->dir = dir;
  file->shown = shown;
  // A worker that a signal ends before the name made here is guarded leaves it in its private
  // folder, whose lock goes with it: the program removes such folders once the worker is gone.
  err = services::StageOutput(*folder, name.c_str(), replace_ || groups_[group].replace,
                              file->output);
  if (err != 0) {
    if (!file->output.refused)
      return Failure{"cannot create a temporary file in " + ShownName(dir) + ": " + Why(err), err};
    if (err == EEXIST) return Failure{named + " exists (use --force to replace it)", err};
    if (err == EISDIR) return Failure{named + " is a folder", err};
    return Failure{"cannot write " + named + ": " + Why(err), err};
  }
  // The staged file's descriptor takes the pieces as they come.
  struct FileSink : ByteSink {
    int fd;
    const std::string* shownAs;
    FileSink(int descriptor, const std::string& output) : fd(descriptor), shownAs(&output) {}
    Status Put(std::span<const unsigned char> bytes) override {
      std::size_t stored = 0;
      const int error = services::WriteAll(fd, bytes.data(), bytes.size(), stored);
      if (error != 0) return Failure{"cannot write " + *shownAs + ": " + Why(error), error};
      return {};
    }
  } sink(file->output.file.fd, named);
  Status written = writer(sink);
  err = written ? services::StartWriteBack(file->output.file) : 0;
  if (!written || err != 0) {
    services::DropOutput(file->output);
    if (!written) return written;
    return Failure{"cannot write " + named + ": " + Why(err), err};
  }
  groups_[group].files.push_back(file.get());
  files_.push_back(std::move(file));
  return {};
}

void OutputBatch::Drop(std::size_t group) {
  groups_[group].dropped = true;
  for (File* file : groups_[group].files) services::DropOutput(file->output);
}

Status OutputBatch::FlushGroup(std::size_t group) {
  for (File* file : groups_[group].files) {
    const int err = services::FlushStagedData(file->output.file);
    if (err != 0) {
      Drop(group);
      return Failure{"cannot write " + file->shown + ": " + Why(err), err};
    }
    file->flushed = true;
  }
  return {};
}

std::vector<OutputBatch::HandedOver> OutputBatch::HandOver(std::size_t group) {
  std::vector<HandedOver> handed;
  for (File* file : groups_[group].files) {
    services::StagedFile& staged = file->output.file;
    HandedOver out{file->dir, staged.base, file->shown, staged.fd, staged.named};
    services::RemoveStaged(staged);
    services::LeftPrivateFolder(staged);
    staged.fd = -1;
    handed.push_back(std::move(out));
  }
  groups_[group].dropped = true;  // nothing of it is published here
  return handed;
}

Status OutputBatch::Adopt(std::size_t group, const HandedOver& handed) {
  auto file = std::make_unique<File>();
  file->dir = handed.dir;
  file->shown = handed.shown;
  file->flushed = true;
  file->output.replace = replace_ || groups_[group].replace;
  int err = 0;
  services::StagingFolder* folder = FolderOf(handed.dir, err);
  if (folder == nullptr) {
    services::TheSystem->close(handed.fd);
    return Failure{"cannot open the folder " + ShownName(handed.dir) + ": " + Why(err), err};
  }
  err = services::AdoptStaged(*folder, handed.name.c_str(), handed.fd, file->output.file,
                              handed.named);
  if (err != 0) {
    services::DropOutput(file->output);
    return Failure{"cannot write " + handed.shown + ": " + Why(err), err};
  }
  groups_[group].files.push_back(file.get());
  files_.push_back(std::move(file));
  return {};
}

Status OutputBatch::Failed(const Group& group, const services::PublishGroup& published) const {
  using services::PublishStep;
  const File& file = *group.files[published.failed];
  const int err = published.error;
  std::string why;
  switch (published.step) {
    case PublishStep::OpenFolder:
      why = "cannot open the folder " + ShownName(file.dir) + ": " + Why(err);
      break;
    case PublishStep::Name:
      why = "cannot name the temporary file for " + file.shown + ": " + Why(err);
      break;
    case PublishStep::Close:
      why = "cannot write " + file.shown + ": " + Why(err);
      break;
    case PublishStep::Check:
      why = err == ESTALE
                ? "the temporary file for " + file.shown + " was taken over by another file"
                : "cannot name the temporary file for " + file.shown + ": " + Why(err);
      break;
    case PublishStep::Place:
      why = err == EEXIST   ? file.shown + " exists (use --force to replace it)"
            : err == EISDIR ? file.shown + " is a folder"
                            : "cannot rename the temporary file to " + file.shown + ": " + Why(err);
      break;
    case PublishStep::FlushFolder: {
      std::string placed;
      for (const File* each : group.files) placed += (placed.empty() ? "" : ", ") + each->shown;
      why = placed + (group.files.size() > 1 ? " are" : " is") + " in place, but the folder " +
            ShownName(file.dir) + " could not be flushed to the disk: " + Why(err);
      break;
    }
    case PublishStep::None:
      why = Why(err);
      break;
  }
  // The truth about an old output that could not be put back: where it is kept, whole.
  for (const File* each : group.files) {
    if (each->output.keptAs[0] == '\0') continue;
    const std::string keptAs = each->output.keptAs;
    why += "; the old " + each->shown + " could not be put back and is kept as " +
           ShownName(each->dir == "." ? keptAs : JoinPath(each->dir, keptAs));
  }
  return Failure{why, err};
}

void OutputBatch::Publish(
    const std::function<void(std::size_t group, const Status& outcome)>& report) {
  std::vector<Status> outcomes(groups_.size());
  std::vector<std::vector<services::Output*>> outputs(groups_.size());
  std::vector<services::PublishGroup> published(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Group& group = groups_[g];
    for (File* file : group.files) outputs[g].push_back(&file->output);
    published[g].outputs = outputs[g].data();
    published[g].count = outputs[g].size();
    if (group.dropped) {
      published[g].error = ECANCELED;
      continue;
    }
    // What may fail without changing anything comes first: every file's data flushed (its
    // write-back started when it was written).
    for (File* file : group.files) {
      const int err = file->flushed ? 0 : services::FlushStagedData(file->output.file);
      if (err == 0) continue;
      outcomes[g] = Failure{"cannot write " + file->shown + ": " + Why(err), err};
      published[g].error = err;
      for (File* each : group.files) services::DropOutput(each->output);
      break;
    }
  }
  // From the first name made to the last report line the files of the batch go in together:
  // the program that publishes takes a termination signal only in its wait.
  services::PublishBatch(published.data(), published.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    if (groups_[g].dropped) continue;
    if (outcomes[g] && published[g].error != 0) outcomes[g] = Failed(groups_[g], published[g]);
    if (report) report(g, outcomes[g]);
  }
}

// ---- The folders a run makes ----------------------------------------------------------------

struct MadeFolders::Made {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

namespace {

// Removes the folder while its name denotes it and it is empty.
void RemoveIfEmpty(const MadeFolders::Made& made) {
  services::RemoveName(AT_FDCWD, made.path.c_str(), AT_REMOVEDIR, made.device, made.inode);
}

}  // namespace

MadeFolders::MadeFolders() = default;

MadeFolders::~MadeFolders() {
  RemoveEmpty();
}

Status MadeFolders::Make(const std::string& dir) {
  std::vector<std::string> missing;  // from dir upwards
  std::string at = dir;
  for (;;) {
    struct stat st {};
    if (services::TheSystem->fstatat(AT_FDCWD, at.c_str(), &st, 0) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + Why(ENOTDIR), ENOTDIR};
    }
    const int err = errno;
    if (err != ENOENT)
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + Why(err), err};
    missing.push_back(at);
    const std::string parent = pelkar::exporter::FolderOf(at);
    if (parent == at || LastComponent(at).empty() || LastComponent(at) == ".") break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    auto made = std::make_unique<Made>();
    made->path = *folder;
    if (services::TheSystem->mkdirat(AT_FDCWD, folder->c_str(), 0777) != 0) {
      const int err = errno;
      if (err == EEXIST) continue;  // another run made it meanwhile: theirs
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + Why(err), err};
    }
    struct stat st {};
    if (services::TheSystem->fstatat(AT_FDCWD, folder->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      made->device = static_cast<uint64_t>(st.st_dev);
      made->inode = static_cast<uint64_t>(st.st_ino);
    }
    made_.push_back(std::move(made));
    Status flushed = SyncFolder(pelkar::exporter::FolderOf(*folder));
    if (!flushed) return flushed;
  }
  return {};
}

void MadeFolders::Used(const std::string& dir) {
  for (std::string at = dir;;) {
    auto found = std::find_if(made_.begin(), made_.end(),
                              [&](const std::unique_ptr<Made>& m) { return m->path == at; });
    if (found == made_.end()) break;
    made_.erase(found);
    const std::string parent = pelkar::exporter::FolderOf(at);
    if (parent == at) break;
    at = parent;
  }
}

void MadeFolders::RemoveEmpty() {
  // The latest made first: a folder before the one it was made in.
  for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
    if ((*made)->device != 0) RemoveIfEmpty(**made);
  }
  made_.clear();
}

void RemoveAbandonedStaging(const std::string& dir) {
  services::StagingFolder folder;
  if (services::OpenStagingFolder(dir.c_str(), folder) == 0)
    services::RemoveAbandonedPrivateFolders(folder.path, StagingPrefix);
  services::CloseStagingFolder(folder);
}

Status SyncFolder(const std::string& dir) {
  services::StagingFolder folder;
  int err = services::OpenStagingFolder(dir.c_str(), folder);
  if (err == 0) err = services::OpenFolderForFlush(folder);
  if (err != 0) {
    services::CloseStagingFolder(folder);
    return Failure{"cannot open the folder " + ShownName(dir) + ": " + Why(err), err};
  }
  err = services::FlushFolder(folder);
  services::CloseStagingFolder(folder);
  if (err != 0) return Failure{"cannot flush the folder " + ShownName(dir) + ": " + Why(err), err};
  return {};
}

}  // namespace pelkar::exporter
