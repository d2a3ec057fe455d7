/*
 * Writes outputs to temporary files and gives them their names group by group, one group for each
 * input. AddGroup opens a group, Stage or Adopt fills it, and Publish flushes what is not yet
 * flushed, has the names made and reports. A worker stages, flushes and hands over; the program
 * adopts the same files and publishes them. The staged files work through folders that
 * StagingFolders keeps open, so these are let go only after the files. The rest makes the folders
 * a run needs, takes back those left empty and clears up after runs that ended early.
 */
#include "export/batch/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "export/batch/output_state.h"
#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/exporter.h"
#include "services/terminal.h"

namespace pelkar::exporter {

namespace {

std::string Why(int error) {
  return std::strerror(error);
}

}  // namespace

// Tells whose entry stands at an output's name, for WhenTaken to choose between keeping and
// replacing it. An entry that cannot be looked at for a reason other than being absent counts as
// not ours, so that it is kept.
TakenBy WhoTookTheName(const std::string& there, int staged) {
  const std::string name = LastComponent(there);
  FileFacts facts;
  if (const int err = LinkStatOf(there, facts); err != 0)
    return err == ENOENT ? TakenBy::Nothing : TakenBy::NotOurs;
  if (!facts.regular()) return TakenBy::NotAFile;
  // The ST-6 file of an ST-4 input is made from it when it is the conversion's, byte for byte.
  if (name.ends_with(".ST6"))
    return MadeFromThisInput(there, St6Mark, staged) ? TakenBy::ThisInput : TakenBy::NotOurs;
  // A FITS file or picture by its fingerprint beside the staged file's: the same is this
  // input's with these options; one that does not read is not ours.
  const std::string own = StagedFingerprint(staged, name);
  // Without a fingerprint of the staged file there is nothing to compare, so what stands there is
  // treated as foreign and left in place.
  if (own.empty()) return TakenBy::NotOurs;
  if (MadeFromThisInput(there, own)) return TakenBy::ThisInput;
  // A fingerprint that reads but differs marks an output made from another input or with other
  // options, which WhenTaken lets be replaced. A file without one was not made here and stays.
  return FingerprintAt(there, name).empty() ? TakenBy::NotOurs : TakenBy::AnotherInput;
}

StagingFolders::StagingFolders(std::size_t keep) : keep_(keep) {}

StagingFolders::~StagingFolders() {
  for (auto& [dir, folder] : open_) services::CloseStagingFolder(*folder);
}

// Gives the folder, opening it at its first use; null with err set when that fails, and then
// nothing is stored, so the next call tries again. The list runs from the latest used to the
// oldest: with A, B, C open, asking for C gives C, A, B. The entries are held by pointer, so
// moving them about does not change the address that staged files keep.
services::StagingFolder* StagingFolders::Of(const std::string& dir, int& err) {
  err = 0;
  const auto found = std::find_if(open_.begin(), open_.end(),
                                  [&](const auto& entry) { return entry.first == dir; });
  if (found != open_.end()) {
    std::rotate(open_.begin(), found, found + 1);  // the one used last first
    return open_.front().second.get();
  }
  auto folder = std::make_unique<services::StagingFolder>();
  err = services::OpenStagingFolder(dir.c_str(), *folder, StagingPrefix);
  if (err != 0) return nullptr;
  open_.insert(open_.begin(), {dir, std::move(folder)});
  return open_.front().second.get();
}

// Called when a batch ends, not while it runs: staged files still need their folders until then,
// however many are open. Afterwards the list is cut to keep_ from its back, the folders unused the
// longest: with C, A, B open and 2 to keep, B is closed.
void StagingFolders::Done() {
  for (auto& [dir, folder] : open_) services::DropPrivateFolder(*folder);
  while (open_.size() > keep_) {
    services::CloseStagingFolder(*open_.back().second);
    open_.pop_back();
  }
}

// Folders passed in have to outlive the batch, since its destructor still calls Done on them.
OutputBatch::OutputBatch(WhenThere whenThere, StagingFolders* folders)
    : whenThere_(whenThere), folders_(folders != nullptr ? folders : &own_) {}

OutputBatch::~OutputBatch() {
  // The files go before Done drops the private folders that hold them. This runs for each file
  // whatever became of it, so DropOutput has to bear files already dropped, handed over or
  // published.
  for (const std::unique_ptr<File>& file : files_) services::DropOutput(file->output);
  folders_->Done();
}

std::size_t OutputBatch::AddGroup(bool replace) {
  groups_.emplace_back();
  // replace lets one input have its stale outputs made again in a batch that otherwise refuses or
  // skips what is there.
  groups_.back().replace = replace || whenThere_ == WhenThere::Replace;
  return groups_.size() - 1;
}

void OutputBatch::ForInput(std::size_t group, const std::string& input) {
  // Refusal uses the path to tell when an output would replace its own input; a group without one
  // skips that test.
  groups_[group].input = input;
}

services::StagingFolder* OutputBatch::FolderOf(const std::string& dir, int& err) {
  return folders_->Of(dir, err);
}

Status OutputBatch::Stage(std::size_t group, const std::string& dir, const std::string& name,
                          std::span<const unsigned char> bytes, const std::string& shown) {
  return Stage(
      group, dir, name, [bytes](ByteSink& sink) { return sink.Put(bytes); }, shown);
}

// Writes one output to a temporary file and adds it to the group. On failure this file is gone and
// the group is as before; its earlier files stay staged until the caller drops the group or the
// batch ends.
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
  const bool replace = groups_[group].replace;
  err = services::StageOutput(*folder, name.c_str(), replace, file->output);
  // Where nothing has the name, the output is a new file: linked to it, and replacing only
  // what may take the name meanwhile.
  if (err == 0 && replace && !file->output.existed) file->output.replace = false;
  // An error without refused concerns the temporary file; with refused it is the output's own name
  // that turned it down, and the message has to name the output instead.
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
    // The sink does not remember a failure, so a writer has to return it; a writer that went on
    // would have a short file staged as a whole one.
    Status Put(std::span<const unsigned char> bytes) override {
      const int error = WriteToFile(fd, bytes.data(), bytes.size());
      if (error != 0) return Failure{"cannot write " + *shownAs + ": " + Why(error), error};
      return {};
    }
  } sink(file->output.file.fd, named);
  Status written = writer(sink);
  // Writing to the disk is started now, so that the flush before publishing has less to wait for.
  // It is not started after a failed write, whose own message is passed on as it is.
  err = written ? services::StartWriteBack(file->output.file) : 0;
  if (!written || err != 0) {
    services::DropOutput(file->output);
    if (!written) return written;
    return Failure{"cannot write " + named + ": " + Why(err), err};
  }
  // The group only points to the file and files_ owns it. Each file is allocated on its own, so
  // the pointer holds while files_ grows.
  groups_[group].files.push_back(file.get());
  files_.push_back(std::move(file));
  return {};
}

// Gives up the whole group. It keeps its number and its entries, and Publish passes over it
// without a report, so the caller has to tell the outcome.
void OutputBatch::Drop(std::size_t group) {
  groups_[group].dropped = true;
  for (File* file : groups_[group].files) services::DropOutput(file->output);
}

// The first file that cannot be flushed drops the group, since its outputs go in together or not
// at all. Files marked flushed are not flushed again in Publish.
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

// Passes the group's staged files to another process. FlushGroup has to come first: Adopt marks
// the files as flushed without flushing them, so data not yet on the disk would be published as if
// it were.
std::vector<OutputBatch::HandedOver> OutputBatch::HandOver(std::size_t group) {
  std::vector<HandedOver> handed;
  for (File* file : groups_[group].files) {
    services::StagedFile& staged = file->output.file;
    HandedOver out{file->dir,    staged.base,          file->shown,   staged.fd,
                   staged.named, file->output.replace, staged.device, staged.inode};
    services::RemoveStaged(staged);
    services::LeftPrivateFolder(staged);
    // The descriptor belongs to the caller from here on. With -1 in its place, the DropOutput in
    // the destructor finds none to close.
    staged.fd = -1;
    handed.push_back(std::move(out));
  }
  groups_[group].dropped = true;  // nothing of it is published here
  return handed;
}

// Takes in a file that another process staged, as if Stage had made it here. The descriptor is
// taken over even when this fails, so the caller must not close it again.
Status OutputBatch::Adopt(std::size_t group, const HandedOver& handed) {
  auto file = std::make_unique<File>();
  file->dir = handed.dir;
  file->shown = handed.shown;
  file->flushed = true;
  file->output.replace = handed.replace;
  int err = 0;
  services::StagingFolder* folder = FolderOf(handed.dir, err);
  if (folder == nullptr) {
    // Nothing holds the descriptor yet, so it is closed by hand here; once AdoptStaged has been
    // called, the cleanup goes through DropOutput.
    CloseFile(handed.fd);
    return Failure{"cannot open the folder " + ShownName(handed.dir) + ": " + Why(err), err};
  }
  // Told by the process that made it, the file's identity costs no call here.
  err = handed.device != 0 || handed.inode != 0
            ? services::AdoptStaged(*folder, handed.name.c_str(), handed.fd, file->output.file,
                                    handed.named, handed.device, handed.inode)
            : services::AdoptStaged(*folder, handed.name.c_str(), handed.fd, file->output.file,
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
  // The index fits because Publish lists the outputs in the order of the group's files.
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
      // EEXIST tells only that one name was taken. Refusal looks at all names of the group again
      // to give the most useful reason.
      why = err == EEXIST   ? Refusal(group, file)
            : err == EISDIR ? file.shown + " is a folder"
                            : "cannot rename the temporary file to " + file.shown + ": " + Why(err);
      break;
    // This failure comes after the names were made, so the message lists each output that is in
    // place, such as "a.fits, a.png are in place, but the folder ...". Without it a reader would
    // take the outputs for missing.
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
    // An empty name means that no old output was left aside for this file.
    if (each->output.keptAs[0] == '\0') continue;
    const std::string keptAs = each->output.keptAs;
    why += "; the old " + each->shown + " could not be put back and is kept as " +
           ShownName(each->dir == "." ? keptAs : JoinPath(each->dir, keptAs));
  }
  return Failure{why, err};
}

// Why a group was refused for an entry at an output's name, as the check before staging would
// say it: the first output that would replace the input, or is a folder, or exists (with
// RefuseInputs, where every one exists, --skip-existing is suggested). The names are looked up
// only now, on the way to a refusal.
std::string OutputBatch::Refusal(const Group& group, const File& failing) const {
  FileFacts input;
  // When the input is not known or can no longer be looked at, the comparison with it is left out
  // and the other reasons still apply.
  const bool known = !group.input.empty() && StatOf(group.input, input) == 0;
  std::string first;
  std::size_t there = 0;
  for (const File* file : group.files) {
    const services::StagedFile& staged = file->output.file;
    FileFacts st;
    if (staged.folder == nullptr || LinkStatOf(TargetPathOf(staged), st) != 0) continue;
    if (known && st.SameFile(input)) return file->shown + " would replace the input";
    if (st.folder()) return file->shown + " is a folder";
    if (first.empty()) first = file->shown;
    ++there;
  }
  // With two outputs and both there, the input looks exported already and --skip-existing would
  // help; with one of the two there it would not skip the input, so only --force is offered. If
  // the entries have gone again by now, the output that failed is named.
  if (whenThere_ == WhenThere::RefuseInputs && there == group.files.size())
    return first +
           " exists (use --skip-existing to skip inputs already exported, or --force to replace "
           "it)";
  return (first.empty() ? failing.shown : first) + " exists (use --force to replace it)";
}

// The answer to a name found taken while publishing; batch is the context that Publish sets, the
// OutputBatch itself. Only SkipExisting looks at the entry, as the other modes have settled the
// answer beforehand.
services::Taken OutputBatch::WhenTaken(void* batch, const services::Output& output) {
  const auto& self = *static_cast<const OutputBatch*>(batch);
  switch (self.whenThere_) {
    case WhenThere::Replace:
      return services::Taken::Replace;
    case WhenThere::Refuse:
    case WhenThere::RefuseInputs:
      return services::Taken::Refuse;
    case WhenThere::SkipExisting:
      break;
  }
  const services::StagedFile& staged = output.file;
  switch (WhoTookTheName(TargetPathOf(staged), staged.fd)) {
    case TakenBy::ThisInput:
    case TakenBy::NotOurs:  // never replaced without --force: skipped, as if there at the check
      return services::Taken::Keep;
    case TakenBy::AnotherInput:
      return services::Taken::Replace;
    case TakenBy::NotAFile:
      return services::Taken::Refuse;
    case TakenBy::Nothing:
      // The entry went away between the failed attempt and this look, so the name may be free and
      // is tried again.
      return services::Taken::Again;
  }
  return services::Taken::Refuse;
}

// True when Publish kept another run's file for each output, so that the input counts as skipped.
// The test for an empty group is needed because all_of holds for no files at all.
bool OutputBatch::MadeByOthers(std::size_t group) const {
  const std::vector<File*>& files = groups_[group].files;
  return !files.empty() && std::all_of(files.begin(), files.end(),
                                       [](const File* file) { return file->output.kept; });
}

void OutputBatch::Publish(
    const std::function<void(std::size_t group, const Status& outcome)>& report) {
  std::vector<Status> outcomes(groups_.size());
  // Sized for all groups at the start, so the addresses of the inner lists that go into published
  // stay valid up to the call.
  std::vector<std::vector<services::Output*>> outputs(groups_.size());
  std::vector<services::PublishGroup> published(groups_.size());
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Group& group = groups_[g];
    for (File* file : group.files) outputs[g].push_back(&file->output);
    published[g].outputs = outputs[g].data();
    published[g].count = outputs[g].size();
    published[g].taken = &OutputBatch::WhenTaken;
    published[g].context = this;
    // A dropped group keeps its place with an error set, so that g means the same group in
    // groups_, outcomes and published.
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
      // One file that fails takes its whole group out, while the other groups go on.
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
    // A group whose flush failed already has its message; only a failure from publishing still
    // needs its words. A group in place reports success.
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
  FileFacts facts;
  facts.device = made.device;
  facts.inode = made.inode;
  RemoveFolderIfEmpty(made.path, facts);
}

}  // namespace

MadeFolders::MadeFolders() = default;

MadeFolders::~MadeFolders() {
  RemoveEmpty();
}

// Walks up until a folder is found, then makes the missing ones from the top down. For "out/a/b"
// with only "out" there, missing holds "out/a/b" and "out/a", and "out/a" is made first.
Status MadeFolders::Make(const std::string& dir) {
  std::vector<std::string> missing;  // from dir upwards
  std::string at = dir;
  for (;;) {
    FileFacts facts;
    const int err = StatOf(at, facts);
    if (err == 0) {
      if (facts.folder()) break;
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + Why(ENOTDIR), ENOTDIR};
    }
    if (err != ENOENT)
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + Why(err), err};
    missing.push_back(at);
    const std::string parent = pelkar::exporter::FolderOf(at);
    // Ends the walk where there is no further parent to try; otherwise a path whose parent is
    // itself would loop for ever.
    if (parent == at || LastComponent(at).empty() || LastComponent(at) == ".") break;
    at = parent;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    auto made = std::make_unique<Made>();
    made->path = *folder;
    if (const int err = MakeFolder(*folder); err != 0) {
      if (err == EEXIST) continue;  // another run made it meanwhile: theirs
      return Failure{"cannot make the folder " + ShownName(dir) + ": " + Why(err), err};
    }
    // If this look fails, the device stays 0, and RemoveEmpty leaves the folder alone rather than
    // remove one it cannot identify.
    if (FileFacts facts; LinkStatOf(*folder, facts) == 0) {
      made->device = facts.device;
      made->inode = facts.inode;
    }
    // Noted before the flush, so that a folder whose flush fails is still removed if it stays
    // empty.
    made_.push_back(std::move(made));
    Status flushed = SyncFolder(pelkar::exporter::FolderOf(*folder));
    if (!flushed) return flushed;
  }
  return {};
}

// Takes the folder and the parents made for it off the list, so that RemoveEmpty leaves them.
// After "out/a/b" was made as above, "out/a/b" and "out/a" go, and the walk ends at "out", which
// was there before. Paths are compared as text, so dir has to be spelled as it was for Make.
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

std::vector<std::string> RemoveAbandonedStaging(const std::string& dir) {
  struct Told {
    const std::string* dir;
    std::vector<std::string> notes;
  } told{&dir, {}};
  // Captures nothing, so that it can be passed as a plain function pointer; the notes and the
  // folder's name reach it through context.
  const auto tell = [](void* context, const char* privateFolder, const char* name,
                       services::KeptOld what) {
    Told& t = *static_cast<Told*>(context);
    const auto below = [&](const std::string& path) {
      return ShownName(*t.dir == "." ? path : JoinPath(*t.dir, path));
    };
    const std::string old = "note: the old " + below(name) + " that an ended run kept aside ";
    if (what == services::KeptOld::PutBack) {
      t.notes.push_back(old + "is put back");
    } else {
      char kept[3 * services::StagedNameSize];
      services::KeptOldPath(privateFolder, name, kept, sizeof kept);
      t.notes.push_back(old + "is kept as " + below(kept));
    }
  };
  services::StagingFolder folder;
  if (services::OpenStagingFolder(dir.c_str(), folder) == 0)
    services::RemoveAbandonedPrivateFolders(folder.path, StagingPrefix, tell, &told);
  services::CloseStagingFolder(folder);
  // A member of a local is not moved by a plain return, hence the explicit move.
  return std::move(told.notes);
}

// Makes the entries of a folder last: a new folder is an entry of its parent, so Make flushes the
// parent. The result of the flush is kept in err before the folder is closed, which happens on
// each way out.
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
