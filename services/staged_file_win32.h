// Files staged for a name on Windows: the steps that the publisher (publish.h,
// publish_win32.cpp) puts together, as pelkar.exe stages its image. A file is created
// exclusively in the folder of the name it is to take, under a hidden name of the program's
// own with the process's number (".PREFIX.PID.xxxxxx"), hidden and not content-indexed, and
// marked for deletion at once: it is reached only through the handle that created it (and the
// duplicates of that handle that a worker hands to the program), so that even a process that
// is killed outright leaves nothing, the system removing the file when its last handle closes.
// Just before its rename (by the handle) it takes its attributes and loses the mark. While a
// group of outputs replaces old files, the old ones are kept in a private folder beside them
// (".PREFIX.PID.xxxxxx", a folder), under their own names; a later run puts back an old file
// whose name a killed run left empty and removes what such a run left
// (RemoveAbandonedPrivateFolders), never the files of a process that still runs. Every call
// goes through the Win32 table (system_win32.h); every function yields 0 or an errno value.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/kept_old.h"

// The code of a staged name taken over by another file (publish.h): Windows names none, and
// never meets the case, as a staged file is reached by its handle alone.
#ifndef ESTALE
#define ESTALE 116
#endif

namespace services {

/// Room for a name in a folder as UTF-8 bytes: 255 UTF-16 units of up to three bytes each.
inline constexpr size_t StagedNameSize = 768;

/// The private folder that keeps the old files of a group while it goes in.
struct PrivateFolder {
  bool made = false;               // made by this process and not yet removed
  bool keeps = false;              // holds an old file kept for the user: left when dropped
  char name[StagedNameSize] = {};  // its hidden name in the folder: ".PREFIX.PID.xxxxxx"
};

/// A folder that files are staged in, and what the files staged there share.
struct StagingFolder {
  int path = -1;      // the folder's handle, to find its entries
  int readable = -1;  // a handle for its flush; -1 when not opened or it cannot be flushed
  std::string where;  // the folder as given, which the names of its files join
  /// The first part of the hidden names: the program's own (the default: "pelkar").
  char prefix[64] = {};
  PrivateFolder own;
  bool noLinks = false;  // the file system refused a hard link
};

/// Opens folder (the folder as given, "." for the current one). prefix: see StagingFolder.
int OpenStagingFolder(const char* folder, StagingFolder& f, const char* prefix = nullptr);
/// Opens the folder for its flush; 0 also when the system refuses (no flush then).
int OpenFolderForFlush(StagingFolder& f);
/// Makes the renames in the folder durable where the file system flushes a folder; 0 where it
/// cannot be flushed.
int FlushFolder(const StagingFolder& f);
/// Makes the private folder, unless made.
int MakePrivateFolder(StagingFolder& f);
/// The private folder keeps an old file for the user: it takes a name without the process's
/// number (".PREFIX.kept.xxxxxx"), which no later run's cleanup takes, and stays.
void KeepPrivateFolder(StagingFolder& f);
/// Removes the private folder while it is empty; one that keeps an old file is left.
void DropPrivateFolder(StagingFolder& f);
/// Removes from the folder of handle folderPath what dead runs of prefix left: a staged file
/// that a process killed before it was marked left, and a private folder, whose old files go
/// back to their names where those are empty, are removed where the name is another link of
/// the same file, and are otherwise kept for the user (KeepPrivateFolder); tell (when given)
/// hears of each that is put back or kept. A name of a process that still runs, and a private
/// folder kept for the user, stay. 0, or the errno when the folder cannot be read.
int RemoveAbandonedPrivateFolders(int folderPath, const char* prefix, TellKeptOld tell = nullptr,
                                  void* context = nullptr);
/// Closes the folder's handles, its private folder dropped first.
void CloseStagingFolder(StagingFolder& f);

/// The path of a name in the folder.
std::string PathIn(const StagingFolder& f, const char* name);

/// A file staged for a name it is to take.
struct StagedFile {
  int fd = -1;                      // the one handle that reaches the file, as an int
  StagingFolder* folder = nullptr;  // where it is to take its name; the caller's, shared
  bool named = false;               // never: a staged file is reached by its handle alone
  bool marked = false;              // marked for deletion when its last handle closes
  unsigned long attributes = 0;     // what it is to have in place
  uint64_t device = 0;              // of the file, to tell it from whatever a name denotes
  uint64_t inode = 0;
  char base[StagedNameSize] = {};  // the name it is to take
};

/// Creates an empty file for reading and writing that is to take the name base in folder,
/// exclusively, under a hidden name, marked for deletion.
int StageFile(StagingFolder& folder, const char* base, StagedFile& s);
/// Takes a staged file by its handle (from a worker) as a file that is to take the name base
/// in folder; s owns the handle from now on, also when this fails. byCopy is not used here.
int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s,
                bool byCopy = false);
/// The same where the worker told the file's device and inode: asked for again all the same
/// (the worker's view of a FAT file's number need not be the program's).
int AdoptStaged(StagingFolder& folder, const char* base, int fd, StagedFile& s, bool byCopy,
                uint64_t device, uint64_t inode);
/// Nothing to start on Windows: the data is flushed by FlushStagedData.
int StartWriteBack(const StagedFile& s);
/// Makes the file's data and length durable (FlushFileBuffers).
int FlushStagedData(const StagedFile& s);
/// The mark again: the file goes when its last handle closes.
int RemoveStaged(StagedFile& s);
/// Nothing to leave: the file has no name of the program's own but where it is staged.
void LeftPrivateFolder(StagedFile& s);
/// Gives back the file's handle.
int CloseStaged(StagedFile& s);

/// True when path (no link followed) denotes the file of that device and inode.
bool PathDenotes(const std::string& path, uint64_t device, uint64_t inode);

}  // namespace services
