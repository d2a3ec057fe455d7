// The one publisher of both programs' output files. An output is staged for its target under
// one attribute rule (StageOutput), written and flushed by its caller, and published with the
// others of its batch at one commit point: the outputs of one input (pelkar: its one image)
// form a group, and each group goes in whole or not at all. A new output (one that replaces
// nothing) is linked straight from its unnamed file to its name, which fails where any entry
// has the name: no private folder, no rename. One that replaces goes through the private
// folder beside its target. The steps, over the staged-file primitives (staged_file_posix.h):
//   PrepareBatch  nothing the user sees changes: each folder opened for its flush; each file
//                 that replaces named in its folder's private folder and checked, its
//                 descriptor closed;
//   PlaceBatch    each group linked or renamed into place, all or none; the descriptors of the
//                 files linked closed; the private folders go;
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
  /// Replaces what the target names, through the private folder. Else a new file: linked to
  /// its name, and where another file has the name by then, its group's taken says what
  /// becomes of it.
  bool replace = false;
  /// Where the old file of the target is while its group goes in: nowhere (there was none, or
  /// the group is of one file), exchanged with the new one (now under file.base in the private
  /// folder), linked or moved into the private folder's KeptOldFolder (under file.base).
  enum class Old : uint8_t { None, Exchanged, Linked, MovedAside };
  Old old = Old::None;
  bool refused = false;   // StageOutput refused the target itself (nothing was staged)
  bool existed = false;   // StageOutput with replace found an entry at the target
  bool placed = false;    // linked or renamed to its target
  bool kept = false;      // another file took its name, and stands for it (Taken::Keep)
  bool oldKnown = false;  // the old file's device and inode were told
  uint64_t oldDevice = 0;
  uint64_t oldInode = 0;
  /// An old file that could not be put back after a failure: its path below the target's
  /// folder (".PRIVATE.xxxxxx/.old/NAME"), where it is kept whole; empty when none.
  char keptAs[2 * StagedNameSize + 8] = {};
};

/// Stages an empty file that is to take the name target in folder, under the one attribute
/// rule of both programs. Without replace nothing is looked up: the file is a new one, and
/// publishing it tells whether the name is free. With replace, refused before anything is
/// made, with the errno that writing it would give: a target that is a folder (EISDIR), or
/// that exists and may not be written (EACCES, EROFS); out.existed tells whether an entry was
/// there. A file that replaces a plain file (by lstat:
/// the name itself, never the file a link names) takes its permission bits but the set-user and
/// set-group bits, and where the process may (root, or a group it is in) its owner and group; a
/// refused change of owner is no failure. In a folder where others may put files (sticky, or
/// writable by group or others) another user's file lends no owner nor group: the output stays
/// the run's. A new file, and one that replaces a link or anything but a plain file, gets 0666
/// less the umask and the run's owner.
int StageOutput(StagingFolder& folder, const char* target, bool replace, Output& out);

/// The step of a group that failed.
enum class PublishStep : uint8_t { None, OpenFolder, Name, Close, Check, Place, FlushFolder };

/// What becomes of a new output whose name another entry took before the output was linked
/// there.
enum class Taken : uint8_t {
  Refuse,   // the group fails with EEXIST, its other outputs taken out again
  Replace,  // the output replaces it (the attribute rule taken from it now), in the same group
  Keep,     // what is there stands for the output: it is left, and the output dropped
  Again,    // the name is free again: the link is tried once more
};
/// Asked once for each such output (the file of that name is there now).
using WhenTaken = Taken (*)(void* context, const Output& output);

/// The outputs that go in together (one input's), and how their publishing ended.
struct PublishGroup {
  Output* const* outputs = nullptr;
  size_t count = 0;
  int error = 0;  // 0 when the outputs are in place and their folders flushed; else the errno
  PublishStep step = PublishStep::None;
  size_t failed = 0;          // the output whose step failed
  bool placed = false;        // the outputs are in place (also when only a folder's flush failed)
  size_t keptAside = 0;       // old files that could not be put back (see Output::keptAs)
  WhenTaken taken = nullptr;  // null: Refuse
  void* context = nullptr;    // taken's
};

/// Readies every output of the groups that have not failed; a group that fails here has its
/// names removed and changes nothing. ESTALE at Check: another file took a staged name.
void PrepareBatch(PublishGroup* groups, size_t count);
/// Puts each prepared group in place, all or none. A new output is linked to its name where no
/// entry has it (atomically: nothing is replaced in the meantime either; a file named in the
/// private folder is renamed from there the same way); where one has, the group's taken
/// decides. A group of one file replaces its target by one rename; the files of a larger group
/// keep the old ones where the group can put them back: exchanged with them (renameat2
/// RENAME_EXCHANGE) where the file system allows, else the old file linked into the private
/// folder's KeptOldFolder, else moved there. A failure takes out only the names that still
/// denote the files this run put there, and puts their old files back; an old file that cannot
/// be put back is kept in the KeptOldFolder and named in keptAs. Then the private folders go,
/// but one that keeps an old file: it is left for the user, mode 0500, which no later run's
/// cleanup takes (RemoveAbandonedPrivateFolders), nor empties where the mode did not take.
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
