// Files published whole or not at all on POSIX systems: the one policy of both programs for
// every output file. A file is staged in the folder of the name it is to take, unnamed
// (O_TMPFILE) where the file system allows, and it is reached only through the descriptor that
// created it. It gets a name only inside a hidden folder of its own beside the final name, which
// no other user may write, and it is renamed from there: so nobody can swap another file in,
// at any moment. Where the file system refuses unnamed files, the file is created exclusively
// in that private folder from the start. Publishing takes separate steps, so that a caller may
// batch them over many files: start the write-back, flush the data, name the file, check that
// the name still denotes it, rename it over the final name, flush the folder. No heap, no
// exceptions: every function yields 0 or the errno of the failure.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace services {

/// A folder that files are staged in.
struct StagingFolder {
  int path = -1;      // O_PATH, for the *at calls: reaches a folder that may not be read too
  int readable = -1;  // O_RDONLY, for the flush; -1 when not opened or the folder may not be read
};

/// Opens folder for the *at calls (not yet for its flush).
int OpenStagingFolder(const char* folder, StagingFolder& f);
/// Opens the folder for its flush; 0 also when the folder may not be read (EACCES, EPERM): it
/// is then not flushed. Call it before the renames, so that a failure comes before them.
int OpenFolderForFlush(StagingFolder& f);
/// Makes the renames in the folder durable; 0 when it was not opened for reading, or when the
/// file system has no such flush.
int FlushFolder(const StagingFolder& f);
/// Closes both descriptors (a folder opened only to name things in it loses nothing).
void CloseStagingFolder(StagingFolder& f);

/// Room for a name in a folder: NAME_MAX and the NUL.
inline constexpr size_t StagedNameSize = 256;

/// Writes a fresh hidden name for base (".BASE.xxxxxx", temp_name.h) into out (cap bytes);
/// false when it does not fit.
bool FreshHiddenName(const char* base, char* out, size_t cap);

/// A file created by this process for a name it is to take.
struct StagedFile {
  int fd = -1;          // the one descriptor that reaches the file
  int folder = -1;      // the folder's O_PATH descriptor, which the caller's StagingFolder owns
  int privateDir = -1;  // O_PATH of the private folder that holds its name; -1 while none
  bool named = false;   // the file has its name in the private folder
  uint64_t device = 0;  // of the file, to tell it from whatever a name may denote later
  uint64_t inode = 0;
  uint64_t dirDevice = 0;  // of the private folder
  uint64_t dirInode = 0;
  char hidden[StagedNameSize] = {};  // the private folder's name: ".BASE.xxxxxx"
  char base[StagedNameSize] = {};    // the file's name in it, and the name it is to take
};

/// Creates an empty file for reading and writing that is to take the name base in folder:
/// unnamed where the file system allows (O_TMPFILE refused with EOPNOTSUPP, EISDIR or EINVAL:
/// exclusively in its private folder instead). mode is that of open(2); the umask applies.
int StageFile(const StagingFolder& folder, const char* base, mode_t mode, StagedFile& s);
/// Starts writing the file's data to the device without waiting (0 where the system cannot).
int StartWriteBack(const StagedFile& s);
/// Makes the file's data and length durable.
int FlushStagedData(const StagedFile& s);
/// Gives an unnamed file its name in a fresh private folder; 0 when it has one.
int NameStagedFile(StagedFile& s);
/// 0 when the file's name still denotes the file itself (links are not followed); ESTALE when
/// it denotes another file (only a process that may write any folder can do that).
int CheckStillOwn(const StagedFile& s);
/// Renames the file from its private folder to target in the folder, replacing what target
/// names (a link itself, never its target); without replace an existing target is refused
/// with EEXIST and nothing is replaced. The private folder goes afterwards.
int RenameStaged(StagedFile& s, const char* target, bool replace);
/// Removes the file's name and its private folder, while they are still its own (a name that
/// another process put there is left alone). Safe in a signal handler.
int RemoveStaged(StagedFile& s);
/// Gives back the file's descriptor; its data is safe once flushed, whatever close says.
int CloseStaged(StagedFile& s);

/// Files that may be guarded at once: a batch of inputs' outputs.
inline constexpr size_t GuardedPlaces = 64;
/// Puts s among the files that RemoveGuardedStaged removes (false when its GuardedPlaces
/// places are full); s must not move until UnguardStaged.
bool GuardStaged(StagedFile& s);
void UnguardStaged(StagedFile& s);
/// RemoveStaged on every guarded file: for a termination signal's handler.
void RemoveGuardedStaged();

/// The signals that end a run early: the keyboard break and the termination signals.
inline constexpr int TerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
/// Holds them back (true) until let through again (false): from the first rename of a commit
/// to its end, so that a commit is never cut in two.
void HoldTerminationSignals(bool hold);

}  // namespace services
