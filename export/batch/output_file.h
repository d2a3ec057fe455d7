// Outputs written whole or not at all, with the publishing policy that pelkar's own image
// follows (services/staged_file_posix.h): each output is staged in its target folder, unnamed
// or under an exclusive hidden name, reached only through its own descriptor, written and its
// write-back started; the outputs of one input, or of a batch of inputs, are then flushed and
// published together as a database flushes a batch: every file's data flushed (cheap by then,
// the write-back is under way), the renames, then each folder flushed once. The termination
// signals are held from the first rename until the report lines of the batch are out.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "export/common/byte_sink.h"
#include "export/common/expected.h"
#include "export/common/paths.h"

namespace pelkar::exporter {

class PendingFile {
 public:
  /// Stages the bytes for dir/NAME and starts their write-back; publishing flushes them. The
  /// reports name the output as shown (dir/NAME when empty).
  static Expected<PendingFile> Write(const std::string& dir, const std::string& name,
                                     std::span<const unsigned char> bytes,
                                     const std::string& shown = "");
  /// The same with the bytes that writer puts, piece by piece (made as they are written); a
  /// failure of the writer's own is reported as it says.
  static Expected<PendingFile> Write(const std::string& dir, const std::string& name,
                                     const OutputWriter& writer, const std::string& shown = "");
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();  // an unpublished file is removed, its name only while it is its own

  /// Publishes this file alone (see PublishTogether).
  Status Commit(bool replace);

  const std::string& finalPath() const { return final_; }
  const std::string& shown() const { return shown_; }

  struct Staging;  // the staged file and its folder

 private:
  PendingFile(std::unique_ptr<Staging> staging, std::string final, std::string shown);
  std::unique_ptr<Staging> staging_;
  std::string final_;
  std::string shown_;
  friend struct Publisher;
};

/// The outputs of one input in a batch, and what is told once they are in place.
struct PublishGroup {
  std::vector<PendingFile>* files = nullptr;
  /// Runs for every group in order once the batch is in place (or has failed), with the
  /// signals still held: the outcome is the group's, true only when its files are in place
  /// and their folders flushed.
  std::function<void(const Status& outcome)> announce;
};

/// Publishes the groups as one batch: every file of every group flushed, then each group's
/// files renamed into place (each group all or none, as PublishTogether), then each folder
/// flushed once, then the announces in group order. A failure is its group's alone, save a
/// folder that cannot be flushed: every group with files in it fails. The termination
/// signals are held from before the first rename until the last announce has run.
void PublishBatch(std::span<PublishGroup> groups, bool replace);

/// Puts the files of one input in their places together: all of them or none, as far as the
/// system allows. Without replace an existing file of a final name is refused (atomically:
/// nothing replaces it in the meantime either); with it, each old file is first hard-linked to
/// a hidden name beside it, so that a failure between the renames can put the old files back.
/// A failure undoes only renames whose names still denote the files this run put there. The
/// termination signals are held from before the first rename until announce (called once
/// everything is in place and its folders are flushed: the input's report line) has run.
/// A batch of one (PublishBatch).
Status PublishTogether(std::vector<PendingFile>& files, bool replace,
                       const std::function<void()>& announce);

/// Makes the folder's entries (a new subfolder, a page put in place) durable, as the outputs'
/// folders are flushed: a folder that may be written but not read is not flushed.
Status SyncFolder(const std::string& dir);

/// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT remove the named temporaries being written
/// before the program ends by the signal as it would have without the handler.
void RemoveTemporariesOnSignal();

/// Writes the line and a line feed to standard output and flushes it: an input's report line.
void AnnounceLine(const std::string& line);

}  // namespace pelkar::exporter
