// pelkar-export's outputs, published by the one publisher of both programs
// (services/publish.h): each output is staged in its target folder under the one attribute
// rule, unnamed or under an exclusive name in a private folder, reached only through its own
// descriptor, written and its write-back started; the outputs of a batch of inputs are then
// flushed and published together, as a database flushes a batch: every file's data flushed
// (cheap by then, the write-back is under way), the renames (each input's outputs all or
// none), then each folder flushed once. The program that publishes blocks the termination
// signals for its whole run and takes them only in its wait (services/signals.h), so a batch
// goes in, and its report lines are queued, before a signal is seen. The private folders carry
// the program's own prefix and are locked while in use (StagingPrefix).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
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

/// The outputs of a batch of inputs, staged, then published at one commit point. What is not
/// published is removed when the batch goes.
class OutputBatch {
 public:
  /// replace: an output may replace a file of its name (--force).
  explicit OutputBatch(bool replace);
  ~OutputBatch();
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;

  /// A new group (one input's outputs, which go in together); its number. replace: its outputs
  /// may replace the files of their names, as the batch's may (a remake of stale outputs).
  std::size_t AddGroup(bool replace = false);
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
    bool named = false;  // it was made under a name here (now gone): to be named by a copy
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

 private:
  struct File {
    services::Output output;
    std::string dir;
    std::string shown;
    bool flushed = false;  // its data is on the disk already
  };
  struct Group {
    bool replace = false;
    bool dropped = false;
    std::vector<File*> files;
  };
  Status Failed(const Group& group, const services::PublishGroup& published) const;
  services::StagingFolder* FolderOf(const std::string& dir, int& err);

  bool replace_;
  std::vector<Group> groups_;
  std::vector<std::unique_ptr<File>> files_;  // each in one place: the publisher holds them
  std::map<std::string, std::unique_ptr<services::StagingFolder>> folders_;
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
/// (recognisably its own, the user's, locked by no live process); anything else stays, and a
/// folder that cannot be read is left as it is.
void RemoveAbandonedStaging(const std::string& dir);

/// Makes the folder's entries (a new subfolder) durable, as the outputs' folders are flushed: a
/// folder that may be written but not read is not flushed.
Status SyncFolder(const std::string& dir);

}  // namespace pelkar::exporter
