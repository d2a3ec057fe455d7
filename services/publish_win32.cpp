// The one publisher on Windows: the promises of publish.h kept with the calls of Windows. A
// staged file (staged_file_win32.h) is renamed into place by its own handle, as pelkar.exe
// renames its image: no name is opened on the way, so nothing that another process puts at a
// name can be taken for it. Just before the rename it takes its attributes (FileBasicInfo) and
// loses its mark for deletion; where the rename fails it is marked again, so that it goes with
// its handle. Without replace the rename refuses a name that is there (FileRenameInfo without
// ReplaceIfExists), atomically; a group of one file replaces its target by one rename; the
// files of a larger group keep the old ones in the private folder until the whole group is in:
// linked there (CreateHardLinkW) where the file system has hard links, so that the name never
// stands empty, else moved there by the old file's own handle.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "services/publish.h"
#include "services/publish_groups.h"
#include "services/system_win32.h"

namespace services {
namespace {

constexpr int PlaceTries = 8;

HANDLE HandleOfFile(const StagedFile& s) {
  return HandleOf(s.fd);
}

std::string TargetOf(const StagedFile& s) {
  return PathIn(*s.folder, s.base);
}

// Where the old file of an output is kept: its output's name in the private folder.
std::string KeptPath(const Output& o) {
  const StagingFolder& f = *o.file.folder;
  return PathIn(f, f.own.name) + "/" + o.file.base;
}

// A hard link refused because the file system has none here (FAT, some network file systems),
// or none for this file: a refusal that another way of keeping the old file answers.
bool LinkRefused(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_ACCESS_DENIED || error == ERROR_TOO_MANY_LINKS ||
         error == ERROR_NOT_SAME_DEVICE || error == ERROR_INVALID_PARAMETER;
}

// What a path (no link followed) is: 0 with its attributes, or the errno (ENOENT: nothing).
int AttributesOf(const std::string& path, DWORD& attributes) {
  const std::wstring wide = WidePath(path);
  if (wide.empty()) return ENOENT;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!TheWin32System->getFileAttributesEx(wide.c_str(), GetFileExInfoStandard, &data))
    return LastErrno();
  attributes = data.dwFileAttributes;
  return 0;
}

bool IsFolder(const std::string& path) {
  DWORD attributes = 0;
  return AttributesOf(path, attributes) == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The attributes that a file at path passes on to one that replaces it, under the attribute
// rule: only a plain file at the name itself passes on its own, those that pelkar.exe keeps; a
// link counts for the file it names, but lends nothing. Refused the way writing path would be
// refused: a folder (EISDIR), a read-only file (EACCES). ENOENT: nothing has the name.
int InheritedAttributes(const std::string& path, DWORD& inherited) {
  inherited = FILE_ATTRIBUTE_NORMAL;
  DWORD attributes = 0;
  if (const int err = AttributesOf(path, attributes); err != 0) return err;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!link && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
  if (link) {
    HANDLE named = OpenPath(path, FILE_READ_ATTRIBUTES);
    if (named == INVALID_HANDLE_VALUE) return 0;  // a dangling link: nothing to keep
    Win32Facts facts;
    const int described = FactsOf(named, facts);
    TheWin32System->closeHandle(named);  // attributes only
    if (described != 0) return described;
    if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    if ((facts.attributes & FILE_ATTRIBUTE_READONLY) != 0) return EACCES;
    return 0;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return EACCES;
  const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (kept != 0) inherited = kept;
  return 0;
}

// The staged file's attributes as it is to have them in place.
int SetAttributes(StagedFile& s) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = s.attributes != 0 ? s.attributes : FILE_ATTRIBUTE_NORMAL;
  if (!TheWin32System->setFileInformationByHandle(HandleOfFile(s), FileBasicInfo, &basic,
                                                  sizeof basic))
    return LastErrno();
  return 0;
}

// The staged file ready to take its name: its attributes in place, its mark cleared (in this
// order, so that a failure leaves it marked).
int Ready(StagedFile& s) {
  if (const int err = SetAttributes(s); err != 0) return err;
  if (s.marked) {
    if (const int err = MarkForDeletion(HandleOfFile(s), false); err != 0) return err;
    s.marked = false;
  }
  return 0;
}

// The staged file's rename to its target; a folder there is refused as one.
int RenameTo(StagedFile& s, bool replace) {
  const int err = RenameByHandle(HandleOfFile(s), TargetOf(s), replace);
  if (err == EACCES && IsFolder(TargetOf(s))) return EISDIR;
  return err;
}

// Tells the old file by the name it is kept under.
void IdentifyOld(Output& o) {
  HANDLE h = OpenPath(KeptPath(o), 0, false);
  o.oldKnown = false;
  if (h == INVALID_HANDLE_VALUE) return;
  Win32Facts facts;
  if (FactsOf(h, facts) == 0) {
    o.oldKnown = true;
    o.oldDevice = facts.device;
    o.oldInode = facts.index;
  }
  TheWin32System->closeHandle(h);  // opened for no access
}

// Keeps the old file of the target in the private folder: linked there, else moved there by
// its own handle. 0 with o.old telling how; ENOENT when there is no old file (any more).
int KeepOld(Output& o) {
  StagedFile& s = o.file;
  StagingFolder& f = *s.folder;
  if (IsFolder(TargetOf(s))) return EISDIR;
  if (const int err = MakePrivateFolder(f); err != 0) return err;
  const std::wstring kept = WidePath(KeptPath(o));
  const std::wstring target = WidePath(TargetOf(s));
  if (kept.empty() || target.empty()) return ENOENT;
  if (!f.noLinks) {
    if (TheWin32System->createHardLink(kept.c_str(), target.c_str(), nullptr)) {
      o.old = Output::Old::Linked;
      IdentifyOld(o);
      return 0;
    }
    const DWORD error = GetLastError();
    if (!LinkRefused(error)) return ErrnoOf(error);
    f.noLinks = true;
  }
  HANDLE old = OpenPath(TargetOf(s), DELETE | FILE_READ_ATTRIBUTES, false);
  if (old == INVALID_HANDLE_VALUE) return LastErrno();
  const int err = RenameByHandle(old, KeptPath(o), false);
  TheWin32System->closeHandle(old);  // renamed or not, nothing was written through it
  if (err != 0) return err;
  o.old = Output::Old::MovedAside;
  IdentifyOld(o);
  return 0;
}

// Places a file of a group of several, keeping the old one of its target in the private
// folder, so that the group can be put back. On a failure o.old tells where the old file is.
int PlaceKeepingOld(Output& o) {
  for (int tries = 0; tries < PlaceTries; ++tries) {
    int err = RenameTo(o.file, false);
    if (err != EEXIST) return err;  // in place where nothing was, or a failure
    err = KeepOld(o);
    if (err == ENOENT) continue;  // the old file went meanwhile
    if (err != 0) return err;
    // A linked old file keeps its name until the new one takes it; a moved one left it empty.
    return RenameTo(o.file, o.old == Output::Old::Linked);
  }
  return EEXIST;
}

// Replaces what is at the target: by one rename in a group of one, else keeping the old file.
int PlaceReplacing(Output& o, bool keepOld) {
  return keepOld ? PlaceKeepingOld(o) : RenameTo(o.file, true);
}

// Names a new output where no entry has its name; where one has, the group's taken decides:
// the group fails, the output replaces it, or what is there stands for it (o.kept).
int PlaceNew(Output& o, PublishGroup& g, bool keepOld) {
  StagedFile& s = o.file;
  for (int tries = 0; tries < PlaceTries; ++tries) {
    const int err = RenameTo(s, false);
    if (err != EEXIST) return err;
    switch (g.taken != nullptr ? g.taken(g.context, o) : Taken::Refuse) {
      case Taken::Refuse:
        return EEXIST;
      case Taken::Keep:
        o.kept = true;
        return 0;
      case Taken::Again:
        continue;
      case Taken::Replace: {
        // The attribute rule taken from what is there now.
        DWORD inherited = FILE_ATTRIBUTE_NORMAL;
        const int rule = InheritedAttributes(TargetOf(s), inherited);
        if (rule == ENOENT) continue;  // gone again
        if (rule != 0) return rule;
        s.attributes = inherited;
        if (const int set = SetAttributes(s); set != 0) return set;
        o.replace = true;
        return PlaceReplacing(o, keepOld);
      }
    }
  }
  return EEXIST;
}

int Place(Output& o, PublishGroup& g, bool keepOld) {
  StagedFile& s = o.file;
  int err = Ready(s);
  if (err == 0) err = o.replace ? PlaceReplacing(o, keepOld) : PlaceNew(o, g, keepOld);
  if (err == 0 && o.kept) {
    DropOutput(o);  // what is there stands for it: the staged file goes with its handle
    return 0;
  }
  if (err != 0) {
    RemoveStaged(s);  // marked again: it goes with its handle
    return err;
  }
  // Where the file system numbers a file by its place (FAT), the rename changed its number.
  if (Win32Facts facts; FactsOf(HandleOfFile(s), facts) == 0) {
    s.device = facts.device;
    s.inode = facts.index;
  }
  o.placed = true;
  return 0;
}

// Notes where an old file stays that could not be put back: kept, whole, in the private
// folder, which then stays for the user under a name that no run's cleanup takes.
void KeepAside(Output& o, PublishGroup& g) {
  StagingFolder& f = *o.file.folder;
  KeepPrivateFolder(f);
  KeptOldPath(f.own.name, o.file.base, o.keptAs, sizeof o.keptAs);
  o.old = Output::Old::None;
  ++g.keptAside;
}

// Removes the new file's name at the target while it still denotes the file (its handle is
// given back first: a name that a handle holds open cannot go).
void RemoveNew(Output& o) {
  StagedFile& s = o.file;
  CloseStaged(s);
  HANDLE h = OpenPath(TargetOf(s), DELETE | FILE_READ_ATTRIBUTES, false);
  if (h == INVALID_HANDLE_VALUE) return;
  Win32Facts facts;
  if (FactsOf(h, facts) == 0 && facts.device == s.device && facts.index == s.inode)
    MarkForDeletion(h, true);
  TheWin32System->closeHandle(h);  // the name goes now
}

// Puts the old file back at the target from the private folder: over the new one when overNew
// (whose handle is given back first: the system replaces no file that a handle holds open),
// else where the target is free. Where that fails, the new one's name is removed and the old
// one moved back; else the old one is kept aside.
void Restore(Output& o, PublishGroup& g, bool overNew) {
  const std::wstring kept = WidePath(KeptPath(o));
  const std::wstring target = WidePath(TargetOf(o.file));
  if (overNew) CloseStaged(o.file);
  const auto back = [&](DWORD flags) {
    return !kept.empty() && !target.empty() &&
           TheWin32System->moveFileEx(kept.c_str(), target.c_str(), flags);
  };
  if (back(overNew ? MOVEFILE_REPLACE_EXISTING : 0)) {
    o.old = Output::Old::None;
    return;
  }
  if (overNew) {
    RemoveNew(o);
    if (back(0)) {
      o.old = Output::Old::None;
      return;
    }
  }
  KeepAside(o, g);
}

// Takes a placed file out again, where the target still denotes it, and puts the old one back.
// A target that another run has taken since stays as it is.
void Unplace(Output& o, PublishGroup& g) {
  if (o.kept) return;  // another file stood for it: nothing of this run's is there
  StagedFile& s = o.file;
  o.placed = false;
  const std::string target = TargetOf(s);
  DWORD attributes = 0;
  if (AttributesOf(target, attributes) == ENOENT) {
    if (o.old != Output::Old::None) Restore(o, g, false);  // removed meanwhile
    return;
  }
  if (!PathDenotes(target, s.device, s.inode)) return;  // another run's file: theirs
  if (o.old == Output::Old::None) {
    RemoveStaged(s);  // its name goes with its handle
    return;
  }
  Restore(o, g, true);  // the new file loses its name to the old one
}

// Removes an old file kept in the private folder once it is not to come back.
void DropOld(Output& o) {
  if (o.old == Output::Old::None) return;
  HANDLE h = OpenPath(KeptPath(o), DELETE | FILE_READ_ATTRIBUTES, false);
  if (h != INVALID_HANDLE_VALUE) {
    Win32Facts facts;
    if (!o.oldKnown ||
        (FactsOf(h, facts) == 0 && facts.device == o.oldDevice && facts.index == o.oldInode))
      MarkForDeletion(h, true);
    TheWin32System->closeHandle(h);  // the name goes now
  }
  o.old = Output::Old::None;
}

}  // namespace

int StageOutput(StagingFolder& folder, const char* target, bool replace, Output& out) {
  out = Output{};
  out.replace = replace;
  // A new file looks nothing up: its rename tells whether the name is free. One that replaces
  // is refused the way writing target would be, and takes the attribute rule from it.
  DWORD inherited = FILE_ATTRIBUTE_NORMAL;
  if (replace) {
    out.refused = true;
    const int rule = InheritedAttributes(PathIn(folder, target), inherited);
    if (rule != 0 && rule != ENOENT) return rule;
    out.existed = rule == 0;
    out.refused = false;
  }
  const int err = StageFile(folder, target, out.file);
  out.file.attributes = inherited;
  return err;
}

void DropOutput(Output& out) {
  RemoveStaged(out.file);
  CloseStaged(out.file);
}

void PrepareBatch(PublishGroup* groups, size_t count) {
  for (size_t g = 0; g < count; ++g) {
    PublishGroup& group = groups[g];
    if (group.error != 0) continue;
    // The folders are opened for their flush first, so that a failure there comes before any
    // rename; the files are reached by their handles, which need no name.
    for (size_t k = 0; k < group.count && group.error == 0; ++k) {
      const int err = OpenFolderForFlush(*group.outputs[k]->file.folder);
      if (err == 0) continue;
      group.error = err;
      group.step = PublishStep::OpenFolder;
      group.failed = k;
    }
    if (group.error != 0) DropGroup(group);
  }
}

void PlaceBatch(PublishGroup* groups, size_t count) {
  for (size_t g = 0; g < count; ++g) {
    PublishGroup& group = groups[g];
    if (group.error != 0) continue;
    const bool keepOld = group.count > 1;
    for (size_t k = 0; k < group.count; ++k) {
      const int err = Place(*group.outputs[k], group, keepOld);
      if (err == 0) continue;
      group.error = err;
      group.step = PublishStep::Place;
      group.failed = k;
      // Undone, the latest first: each target that still denotes the file this run put there
      // gets its old file back, or goes where there was none; an old file moved aside by the
      // failing step goes back where it was.
      Output& failing = *group.outputs[k];
      if (failing.old == Output::Old::MovedAside) Restore(failing, group, false);
      for (size_t j = k; j-- > 0;) Unplace(*group.outputs[j], group);
      break;
    }
    for (size_t k = 0; k < group.count; ++k) DropOld(*group.outputs[k]);
    if (group.error == 0) {
      group.placed = true;
      for (size_t k = 0; k < group.count; ++k) CloseStaged(group.outputs[k]->file);
    } else {
      DropGroup(group);
    }
  }
  EachFolder(groups, count, false, [](StagingFolder& f) { DropPrivateFolder(f); });
}

}  // namespace services
