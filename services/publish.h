// The one publisher of both programs' output files. An output is staged for its target under
// one attribute rule (StageOutput), written and flushed by its caller, and published with the
// others of its batch at one commit point: the outputs of one input (pelkar: its one image)
// form a group, and each group goes in whole or not at all. The steps, over the staged-file
// primitives (staged_file_posix.h):
//   PrepareBatch  nothing the user sees changes: each folder opened for its flush, each file
//                 named in its folder's private folder and checked, its descriptor closed;
//   PlaceBatch    each group renamed into place, all or none; the private folders go;
//   FlushBatch    each folder of the batch flushed once.
// The termination signals are to be held (signals.h) from before PrepareBatch until the
// groups' reports are out, so that a name made there never outlives the process and a report
// never misses outputs in place. A staged file can be published by a process other than the
// one that made it: AdoptStaged takes it by its descriptor. No heap, no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include "services/staged_file_win32.h"  // the same steps the Windows way (publish_win32.cpp)
#else
#include "services/staged_file_posix.h"
#endif

namespace services {

/// One output of a batch: its staged file, and what publishing it did.
struct Output {
  StagedFile file;
  bool replace = false;  // may replace what the target names
  /// Where the old file of the target is while its group goes in: nowhere (there was none, or
  /// the group is of one file), exchanged with the new one (now under file.base in the private
  /// folder), linked or moved to aside in the private folder.
  enum class Old : uint8_t { None, Exchanged, Linked, MovedAside };
  Old old = Old::None;
  bool refused = false;   // StageOutput refused the target itself (nothing was staged)
  bool placed = false;    // renamed over its target
  bool oldKnown = false;  // the old file's device and inode were told
  uint64_t oldDevice = 0;
  uint64_t oldInode = 0;
  char aside[StagedNameSize] = {};
  /// An old file that could not be put back after a failure: its path below the target's
  /// folder (".PRIVATE.xxxxxx/NAME"), where it is kept whole; empty when none.
  char keptAs[2 * StagedNameSize] = {};
};

/// Stages an empty file that is to take the name target in folder, under the one attribute
/// rule of both programs. Refused before anything is made, with the errno that writing it would
/// give: a target that is a folder (EISDIR), that exists and may not be written (EACCES, EROFS),
/// or that exists when replace is false (EEXIST). A file that replaces a plain file (by lstat:
/// the name itself, never the file a link names) takes its permission bits but the set-user and
/// set-group bits, and where the process may (root, or a group it is in) its owner and group; a
/// refused change of owner is no failure. In a folder where others may put files (sticky, or
/// writable by group or others) another user's file lends no owner nor group: the output stays
/// the run's. A new file, and one that replaces a link or anything but a plain file, gets 0666
/// less the umask and the run's owner.
int StageOutput(StagingFolder& folder, const char* target, bool replace, Output& out);

/// The step of a group that failed.
enum class PublishStep : uint8_t { None, OpenFolder, Name, Close, Check, Place, FlushFolder };

/// The outputs that go in together (one input's), and how their publishing ended.
struct PublishGroup {
  Output* const* outputs = nullptr;
  size_t count = 0;
  int error = 0;  // 0 when the outputs are in place and their folders flushed; else the errno
  PublishStep step = PublishStep::None;
  size_t failed = 0;     // the output whose step failed
  bool placed = false;   // the outputs are in place (also when only a folder's flush failed)
  size_t keptAside = 0;  // old files that could not be put back (see Output::keptAs)
};

/// Readies every output of the groups that have not failed; a group that fails here has its
/// names removed and changes nothing. ESTALE at Check: another file took a staged name.
void PrepareBatch(PublishGroup* groups, size_t count);
/// Puts each prepared group in place, all or none. Without replace an existing target is
/// refused (EEXIST, atomically: nothing replaces it in the meantime either). A group of one
/// file replaces its target by one rename; the files of a larger group keep the old ones where
/// the group can put them back: exchanged with them (renameat2 RENAME_EXCHANGE) where the file
/// system allows, else the old file linked into the private folder, else moved there. A
/// failure puts back only the targets that still denote the files this run put there; an old
/// file that cannot be put back is kept in the private folder and named in keptAs. Then the
/// private folders go, but one that keeps an old file: it is left for the user, mode 0500, which
/// no later run's cleanup takes (RemoveAbandonedPrivateFolders).
void PlaceBatch(PublishGroup* groups, size_t count);
/// Flushes each folder of the placed groups once; a folder that cannot be flushed fails every
/// group with an output in it (step FlushFolder), whose outputs stay in place.
void FlushBatch(PublishGroup* groups, size_t count);
/// PrepareBatch, PlaceBatch and FlushBatch.
void PublishBatch(PublishGroup* groups, size_t count);

/// Removes the output's staged name (while it is its own) and closes its descriptor: an output
/// that is not to be published.
void DropOutput(Output& out);

}  // namespace services
