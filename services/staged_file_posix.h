// Files staged for a name on POSIX systems: the steps that the publisher (publish.h) puts
// together for both programs. A file is staged in the folder of the name it is to take,
// unnamed (O_TMPFILE) where the file system allows, and it is reached only through the
// descriptor that created it. It gets a name only inside a private folder beside the final
// name (hidden, mode 0700, made by this process), which no other user may write, and it is
// renamed from there: so nobody can swap another file in, at any moment. Where the file system
// refuses unnamed files, the file is created exclusively in that private folder from the
// start; where it refuses to link the unnamed file there, its bytes are copied into such a
// file. An unnamed file that is to take a name where none is may instead be linked straight to
// it (LinkDescriptor): the link fails where any entry is there. An old file that a group keeps
// while it goes in lies in the private folder's folder of kept files (KeptOldFolder) under the
// name of its output. A name made in a private folder, and the private folder itself, are
// guarded (signals.h): a termination signal removes them; a run killed outright leaves its
// private folder, which a later run removes, putting back the old files it kept where their
// names are empty (RemoveAbandonedPrivateFolders). Every call goes through the system table
// (system.h). No heap, no exceptions: every function yields 0 or the errno of the failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "services/kept_old.h"

namespace services {

/// Room for a name in a folder: NAME_MAX and the NUL.
inline constexpr size_t StagedNameSize = 256;
/// The folder in a private folder where a group keeps old files while it goes in, each under
/// the name of the output it was (no output's name is without an extension).
inline constexpr const char* KeptOldFolder = ".old";

/// The private folder that staged files take their names in.
struct PrivateFolder {
  int fd = -1;          // O_PATH; O_RDONLY when locked (a lock needs a readable descriptor)
  bool made = false;    // made by this process and not yet removed
  bool locked = false;  // flock held on fd while in use
  bool guarded = false;
  bool keeps = false;  // holds an old file kept for the user: left, mode 0500, when dropped
  int old = -1;        // O_PATH of its KeptOldFolder, once made
  uint64_t device = 0;
  uint64_t inode = 0;
  char name[StagedNameSize] = {};  // its hidden name in the folder: ".PREFIX.xxxxxx"
};

/// A folder that files are staged in, and what the files staged there share.
struct StagingFolder {
  int path = -1;      // O_PATH, for the *at calls: reaches a folder that may not be read too
  int readable = -1;  // O_RDONLY, for the flush; -1 when not opened or the folder may not be read
  bool unreadable = false;  // the folder may not be read: it is not flushed
  /// The private folder's name before its suffix: a program's own, and then the folder is
  /// locked while in use (a later run may remove such a folder whose lock it can take); empty:
  /// named after the first file staged, unlocked.
  char prefix[64] = {};
  PrivateFolder own;
  bool noExchange = false;  // the file system refused to exchange two names
  bool noLinks = false;     // the file system refused a hard link
};

/// Opens folder for the *at calls (not yet for its flush). prefix: see StagingFolder.
int OpenStagingFolder(const char* folder, StagingFolder& f, const char* prefix = nullptr);
/// Opens the folder for its flush; 0 also when the folder may not be read (EACCES, EPERM): it
/// is then not flushed. Call it before the renames, so that a failure comes before them.
int OpenFolderForFlush(StagingFolder& f);
/// Makes the renames in the folder durable; 0 when it was not opened for reading, or when the
/// file system has no such flush.
int FlushFolder(const StagingFolder& f);
/// Makes the private folder (named after base where the folder has no prefix), unless made.
int MakePrivateFolder(StagingFolder& f, const char* base);
/// Makes the private folder's KeptOldFolder (and the private folder), unless made.
int MakeKeptOldFolder(StagingFolder& f, const char* base);
/// Removes the private folder while its name denotes it and it is empty, and lets it go (its
/// lock too); one that keeps an old file is left, mode 0500. Safe in a signal handler.
void DropPrivateFolder(StagingFolder& f);

/// Removes from folderPath (O_PATH) each private folder ".PREFIX.xxxxxx" of prefix that a dead
/// run left: a folder of this user, mode 0700, lock free, holding only files and links and its
/// KeptOldFolder (of files and links). An old file kept there goes back to its output's name
/// where that is empty, is removed where the name is another link of it, and is otherwise left
/// for the user (never removed), its private folder then 0500; tell (when given) hears of each.
/// 0, or the errno when folderPath cannot be read (0 when it may not be: EACCES, EPERM), or
/// EINVAL for an empty prefix.
int RemoveAbandonedPrivateFolders(int folderPath, const char* prefix, TellKeptOld tell = nullptr,
                                  void* context = nullptr);
/// Drops the private folder and closes both descriptors.
void CloseStagingFolder(StagingFolder& f);

/// Writes a fresh hidden name for base (".BASE.xxxxxx", temp_name.h) into out (cap bytes);
/// false when it does not fit.
bool FreshHiddenName(const char* base, char* out, size_t cap);

/// A file staged for a name it is to take.
struct StagedFile {
  int fd = -1;                      // the one descriptor that reaches the file
  StagingFolder* folder = nullptr;  // where it is to take its name; the caller's, shared
  bool named = false;               // the file has its name (base) in the private folder
  bool byCopy = false;              // named by a copy of its bytes: it may not be linked
  bool guarded = false;
  uint64_t device = 0;  // of the file, to tell it from whatever a name may denote later
  uint64_t inode = 0;
  uid_t owner = 0;  // as created
  gid_t group = 0;
  char base[StagedNameSize] = {};  // the name it is to take, and its name in the private folder
};

/// Creates an empty file for reading and writing that is to take the name base in folder:
/// unnamed where the file system allows (O_TMPFILE refused with EOPNOTSUPP, EISDIR or EINVAL:
/// exclusively in the private folder instead). mode is that of open(2); the umask applies.
int StageFile(StagingFolder& folder, const char* base, mode_t mode, StagedFile& s);
/// Takes a staged file by its descriptor (from another process, say) as a file that is to take
/// the name base in folder; s owns fd from now on, also when this fails. byCopy: the file was
/// made under a name of the other process's (which may be gone by now), so it is named by a
/// copy of its bytes rather than by a link.
int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s,
                bool byCopy = false);
/// The same for a file whose device and inode the other process told (it looked when it made
/// the file): nothing is asked of the system.
int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s, bool byCopy,
                uint64_t device, uint64_t inode);
/// Starts writing the file's data to the device without waiting (0 where the system cannot).
int StartWriteBack(const StagedFile& s);
/// Makes the file's data and length durable.
int FlushStagedData(const StagedFile& s);
/// Links the unnamed file of descriptor fd to name in folder dir: through /proc, else by the
/// descriptor itself (which older kernels allow only to a privileged process). EEXIST where
/// any entry has the name (a dangling link too): nothing is replaced.
int LinkDescriptor(int fd, int dir, const char* name);
/// Gives an unnamed file its name in the private folder (made when there is none); where the
/// file system refuses the link, its bytes, mode and owner go to a file created there by name,
/// exclusively, flushed, which stands for it from then on. 0 when it has its name.
int NameStagedFile(StagedFile& s);
/// 0 when the file's name still denotes the file itself (links are not followed); ESTALE when
/// it denotes another file (only a process that may write any folder can do that).
int CheckStillOwn(const StagedFile& s);
/// The file has left its name in the private folder (renamed into place): nothing to remove.
void LeftPrivateFolder(StagedFile& s);
/// Removes the file's name in the private folder while it is still its own (a name that
/// another process put there is left alone). Safe in a signal handler.
int RemoveStaged(StagedFile& s);
/// Gives back the file's descriptor; its data is safe once flushed, whatever close says.
int CloseStaged(StagedFile& s);

/// True when a hard link failed with err because the file system has none (FAT, some network
/// and FUSE file systems: EPERM, EOPNOTSUPP, ENOTSUP, EINVAL, ENOSYS), or none across these
/// names (EXDEV) or for this file (EMLINK): a refusal that another way of naming answers. ENOENT
/// is none: a name or a folder that is gone.
bool LinkRefused(int err);
/// True when a rename with flags failed with err because the file system has no such rename
/// (RENAME_EXCHANGE, RENAME_NOREPLACE): EINVAL, ENOSYS, EOPNOTSUPP, ENOTSUP.
bool NoSuchRename(int err);

/// Renames from (the file of that device and inode) to to where no entry has that name: EEXIST
/// where one has. Where the file system has no such rename, a hard link (unless noLinks, which
/// a refusal sets) and the old name removed; with neither, the name is checked to be free just
/// before a plain rename.
int RenameWhereFree(int fromDir, const char* from, int toDir, const char* to, uint64_t device,
                    uint64_t inode, bool& noLinks);

/// True when name in folder dir denotes the file of that device and inode (no link followed).
bool NameDenotes(int dir, const char* name, uint64_t device, uint64_t inode);
/// Removes name in folder dir (unlinkat with flags) while it denotes the file of that device
/// and inode; 0 also when the name is gone or denotes another file (left alone), else the errno.
int RemoveName(int dir, const char* name, int flags, uint64_t device, uint64_t inode);

}  // namespace services
