// pelkar-export's outputs, published by the one publisher of both programs
// (services/publish.h): each output is staged in its target folder under the one attribute
// rule, unnamed or under an exclusive name in a private folder, reached only through its own
// descriptor, written and its write-back started; the outputs of a batch of inputs are then
// flushed and published together, as a database flushes a batch: every file's data flushed
// (cheap by then, the write-back is under way), the links of the new outputs and the renames
// of those that replace (each input's outputs all or none), then each folder flushed once. A
// new output's name is not looked up: its link fails where an entry has it, and the batch then
// does what the run asks of a file at an output's name (WhenThere). The program that publishes
// blocks the termination signals for its whole run and takes them only in its wait
// (services/signals.h), so a batch goes in, and its report lines are queued, before a signal is
// seen. The private folders carry the program's own prefix and are locked while in use
// (StagingPrefix).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "export/common/byte_sink.h"
#include "export/common/expected.h"
#include "services/publish.h"

namespace pelkar::exporter {

/// The first part of the private folders' names: ".pelkar-export.xxxxxx".
inline constexpr const char* StagingPrefix = "pelkar-export";

/// What a batch does with an entry that has an output's name.
enum class WhenThere : std::uint8_t {
  Refuse,        // the output's group fails: "NAME exists (use --force to replace it)"
  RefuseInputs,  // the same, and where each output of the group is there the refusal suggests
                 // --skip-existing
  Replace,       // the output replaces it (--force)
  SkipExisting,  // a file that another run put there between the check and the publish stands
                 // for the output when it is made from this input, or not ours; one of ours
                 // from another input is replaced; anything but a file (a folder, a link) is
                 // refused (--skip-existing)
};

/// Where the file comes from that took an output's name between the check and the publish.
enum class TakenBy : std::uint8_t {
  ThisInput,     // an output of ours made from this input with these options
  AnotherInput,  // an output of ours made from another input, or with other options
  NotOurs,       // a file without our fingerprint, or one that cannot be read
  NotAFile,      // a folder, a link or anything but a plain file: no output
  Nothing,       // gone again
};
/// The decision point of a --skip-existing run on a name taken at its link: what is at the path
/// there now, told by the output staged for it (descriptor staged). The
/// ST-6 output is made from this input where its bytes are the staged file's; FITS and PNG
/// outputs by their fingerprints.
TakenBy WhoTookTheName(const std::string& there, int staged);

/// The folders that batches stage and publish in, kept open from one batch to the next (the
/// few used last), so that a run's process opens a folder once, not once a batch.
class StagingFolders {
 public:
  /// keep: how many stay open once a batch is done with them.
  explicit StagingFolders(std::size_t keep);
  ~StagingFolders();
  StagingFolders(const StagingFolders&) = delete;
  StagingFolders& operator=(const StagingFolders&) = delete;

  /// The folder dir, opened for the *at calls where it is not open yet (err: why not, and then
  /// null); the one used last.
  services::StagingFolder* Of(const std::string& dir, int& err);
  /// A batch is done with the folders: each one's private folder goes, and the ones beyond
  /// keep used least lately are closed.
  void Done();

 private:
  std::size_t keep_;
  std::vector<std::pair<std::string, std::unique_ptr<services::StagingFolder>>> open_;
};

/// The outputs of a batch of inputs, staged, then published at one commit point. What is not
/// published is removed when the batch goes.
class OutputBatch {
 public:
  /// folders: where the batch opens its folders (kept for the next batch); null: its own.
  explicit OutputBatch(WhenThere whenThere, StagingFolders* folders = nullptr);
  /// replace: an output may replace a file of its name (--force); else such a file is refused.
  explicit OutputBatch(bool replace)
      : OutputBatch(replace ? WhenThere::Replace : WhenThere::Refuse) {}
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  /// A new group (one input's outputs, which go in together); its number. replace: its outputs
  /// replace the files at their names (the remakes of an input), as all do with
  /// WhenThere::Replace.
  std::size_t AddGroup(bool replace = false);
  /// The input whose outputs the group holds: a refusal tells an output that would replace it.
  void ForInput(std::size_t group, const std::string& input);
  /// Stages the bytes for dir/name as an output of the group and starts their write-back. The
  /// reports name the output as shown.
  Status Stage(std::size_t group, const std::string& dir, const std::string& name,
               std::span<const unsigned char> bytes, const std::string& shown);
  /// The same with the bytes that writer puts, piece by piece (made as they are written); a
  /// failure of the writer's own is reported as it says.
  Status Stage(std::size_t group, const std::string& dir, const std::string& name,
               const OutputWriter& writer, const std::string& shown);
  /// Removes the group's staged outputs: it is not to be published.
  void Drop(std::size_t group);

  /// A staged output on its way to the process that publishes it.
  struct HandedOver {
    std::string dir;
    std::string name;
    std::string shown;
    int fd = -1;
    bool named = false;        // it was made under a name here (now gone): to be named by a copy
    bool replace = false;      // it replaces the file that was at its name when it was staged
    std::uint64_t device = 0;  // of the file, as it was made (0 and 0: not told)
    std::uint64_t inode = 0;
  };
  /// Flushes the data of the group's files; a failure drops the group and says why.
  Status FlushGroup(std::size_t group);
  /// Takes the group's files out of the batch for another process to publish: each one's
  /// descriptor (the caller's now) and where it goes. A file made under a name loses the name
  /// here, so that nothing of it outlives the descriptors.
  std::vector<HandedOver> HandOver(std::size_t group);
  /// Takes a file that another process staged and flushed (HandOver there) as an output of the
  /// group; the batch owns its descriptor from now on, also when this fails.
  Status Adopt(std::size_t group, const HandedOver& file);
  /// Publishes the groups not dropped: every file flushed, then the renames (each group all or
  /// none) and each folder flushed once, then report for every group not dropped, in order: the
  /// outcome is the group's, success only when its files are in place and their folders
  /// flushed. Made for the program, which takes termination signals only in its wait.
  void Publish(const std::function<void(std::size_t group, const Status& outcome)>& report);
  /// After Publish: every output of the group had its name taken by a file that stands for it
  /// (WhenThere::SkipExisting), so that the group published nothing of its own.
  bool MadeByOthers(std::size_t group) const;

 private:
  struct File {
    services::Output output;
    std::string dir;
    std::string shown;
    bool flushed = false;  // its data is on the disk already
  };
  struct Group {
    bool dropped = false;
    bool replace = false;
    std::string input;
    std::vector<File*> files;
  };
  Status Failed(const Group& group, const services::PublishGroup& published) const;
  std::string Refusal(const Group& group, const File& failing) const;
  services::StagingFolder* FolderOf(const std::string& dir, int& err);
  static services::Taken WhenTaken(void* batch, const services::Output& output);

  WhenThere whenThere_;
  StagingFolders own_{0};
  StagingFolders* folders_;
  std::vector<Group> groups_;
  std::vector<std::unique_ptr<File>> files_;  // each in one place: the publisher holds them
};

/// The folders a run makes for its outputs, as mkdir -p does, each flushed into its parent. A
/// folder made that holds no output at the end of the run, or when a termination signal ends
/// it (the program's own code removes them then), is removed again, so that a run leaves no
/// folder that it made for nothing.
class MadeFolders {
 public:
  MadeFolders();
  ~MadeFolders();  // RemoveEmpty
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;

  /// Makes dir and the missing folders above it; a failure names dir.
  Status Make(const std::string& dir);
  /// An output is in place in dir: it and the folders made above it stay.
  void Used(const std::string& dir);
  /// Removes each folder made and not used that is empty, the deepest first.
  void RemoveEmpty();

  struct Made;

 private:
  std::vector<std::unique_ptr<Made>> made_;
};

/// Removes from the folder the private staging folders that killed runs of this program left
/// (recognisably its own, the user's, locked by no live process), putting back each old output
/// they kept where its name is empty and leaving it for the user where it cannot; anything
/// else stays, and a folder that cannot be read is left as it is. The notes to tell: each old
/// output put back or left, and where.
std::vector<std::string> RemoveAbandonedStaging(const std::string& dir);

/// Makes the folder's entries (a new subfolder) durable, as the outputs' folders are flushed: a
/// folder that may be written but not read is not flushed.
Status SyncFolder(const std::string& dir);

}  // namespace pelkar::exporter
