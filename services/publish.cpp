#include "services/publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/publish_groups.h"
#include "services/system.h"

namespace services {
namespace {

constexpr int PlaceTries = 8;

int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return TheSystem->renameat(fromDir, from, toDir, to, flags) == 0 ? 0 : errno;
}

int Link(int fromDir, const char* from, int toDir, const char* to) {
  return TheSystem->linkat(fromDir, from, toDir, to, 0) == 0 ? 0 : errno;
}

// The folder where the old file of the target is while its group goes in (under file.base).
int OldFolder(const Output& o) {
  const PrivateFolder& own = o.file.folder->own;
  return o.old == Output::Old::Exchanged ? own.fd : own.old;
}

// Tells the old file by what name in folder dir denotes now; false when it is a folder. Where
// it cannot be told, it is not known (DropOld then removes the name as it is).
bool IdentifyOld(int dir, const char* name, Output& o) {
  struct stat st;
  o.oldKnown = TheSystem->fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!o.oldKnown) return true;
  o.oldDevice = static_cast<uint64_t>(st.st_dev);
  o.oldInode = static_cast<uint64_t>(st.st_ino);
  return !S_ISDIR(st.st_mode);
}

// The new file renamed from the private folder into place where no entry has the target's
// name: refused with EEXIST where one has.
int RenameNoReplace(Output& o) {
  StagedFile& s = o.file;
  StagingFolder& f = *s.folder;
  return RenameWhereFree(f.own.fd, s.base, f.path, s.base, s.device, s.inode, f.noLinks);
}

// How writing target in folder would be refused (EISDIR, EACCES, EROFS, or what the target is
// cannot be told), else 0; old is what the name itself denotes (st_mode 0: nothing). A link
// counts for the file it names here; a dangling one is nothing to keep.
int TargetRefusal(const StagingFolder& folder, const char* target, struct stat& old) {
  if (TheSystem->fstatat(folder.path, target, &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    old.st_mode = 0;
    return 0;
  }
  if (S_ISDIR(old.st_mode)) return EISDIR;
  struct stat named;
  if (TheSystem->fstatat(folder.path, target, &named, 0) == 0) {
    if (S_ISDIR(named.st_mode)) return EISDIR;
    if (TheSystem->faccessat(folder.path, target, W_OK, AT_EACCESS) != 0) return errno;
  } else if (errno != ENOENT && errno != ELOOP) {
    return errno;
  }
  return 0;
}

// The one attribute rule: a staged file that replaces the plain file old takes its mode (never
// the set-user and set-group bits) and, where the process may, its owner and group; anything
// else lends it nothing. 0, or the errno of the change of mode.
int TakeAttributes(const StagingFolder& folder, StagedFile& s, const struct stat& old) {
  if (!S_ISREG(old.st_mode)) return 0;
  // The set-user and set-group bits are never passed on: a program that its owner made so is
  // not made anew under that owner's name by another hand.
  const mode_t mode = old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (old.st_uid != s.owner || old.st_gid != s.group) {
    // Another user's file, in a folder where others may put files (sticky, or writable by its
    // group or others), may have been put there for this run: the output stays the run's.
    struct stat dir;
    const bool planted =
        old.st_uid != s.owner && (TheSystem->fstat(folder.path, &dir) != 0 ||
                                  (dir.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0);
    // Else the owner and group where the process may (root, or a group it is in), or the
    // group alone where it may: a refusal is no failure.
    if (!planted && TheSystem->fchown(s.fd, old.st_uid, old.st_gid) != 0 && old.st_gid != s.group)
      TheSystem->fchown(s.fd, static_cast<uid_t>(-1), old.st_gid);
  }
  return TheSystem->fchmod(s.fd, mode) == 0 ? 0 : errno;
}

// Places a file of a group of several, keeping the old one of its target in the private
// folder, so that the group can be put back. On a failure o.old tells where the old file is.
int PlaceKeepingOld(Output& o) {
  StagedFile& s = o.file;
  StagingFolder& f = *s.folder;
  const int own = f.own.fd;
  for (int tries = 0; tries < PlaceTries; ++tries) {
    if (!f.noExchange) {
      int err = Rename(own, s.base, f.path, s.base, RENAME_EXCHANGE);
      if (err == 0) {
        o.old = Output::Old::Exchanged;
        if (IdentifyOld(own, s.base, o)) return 0;
        // A folder took the target's name since it was staged: it goes back.
        if (Rename(own, s.base, f.path, s.base, RENAME_EXCHANGE) == 0) o.old = Output::Old::None;
        return EISDIR;
      }
      if (err == ENOENT) {  // nothing to keep: the target is gone
        err = RenameNoReplace(o);
        if (err == EEXIST) continue;
        return err;
      }
      if (!NoSuchRename(err)) return err;
      f.noExchange = true;
    }
    // The old file goes under its own name into the folder of kept old files, which only this
    // process writes in, so that whoever finds it there knows whose it is.
    int err = MakeKeptOldFolder(f, s.base);
    if (err != 0) return err;
    const int kept = f.own.old;
    if (!f.noLinks) {
      err = Link(f.path, s.base, kept, s.base);
      if (err == ENOENT) {
        err = RenameNoReplace(o);
        if (err == EEXIST) continue;
        return err;
      }
      if (err == 0) {
        // The old file keeps its name until the new one takes it.
        o.old = Output::Old::Linked;
        IdentifyOld(kept, s.base, o);
        return Rename(own, s.base, f.path, s.base, 0);
      }
      if (!LinkRefused(err)) return err;
      f.noLinks = true;
    }
    // Neither: the old file moved into the private folder, then the new one into its place.
    err = Rename(f.path, s.base, kept, s.base, 0);
    if (err == ENOENT) {
      err = RenameNoReplace(o);
      if (err == EEXIST) continue;
      return err;
    }
    if (err != 0) return err;
    o.old = Output::Old::MovedAside;
    if (!IdentifyOld(kept, s.base, o)) {
      // A folder took the target's name since it was staged: it goes back.
      if (Rename(kept, s.base, f.path, s.base, 0) == 0) o.old = Output::Old::None;
      return EISDIR;
    }
    return RenameNoReplace(o);
  }
  return EEXIST;
}

// Places a file that replaces its target, from the private folder: by one rename, or keeping
// the old file where the group is of several.
int PlaceReplacing(Output& o, bool keepOld) {
  StagedFile& s = o.file;
  const StagingFolder& f = *s.folder;
  // The private folder holds no name but the file's, and no other user may change that: the
  // rename moves the very file this process made.
  const int err = keepOld ? PlaceKeepingOld(o) : Rename(f.own.fd, s.base, f.path, s.base, 0);
  if (err != 0) return err;
  LeftPrivateFolder(s);
  o.placed = true;
  return 0;
}

// Gives a new output its name where no entry has it: its unnamed file linked there, else (no
// unnamed files, no links, or a file made by another process under a name) the file named in
// the private folder and renamed from there. EEXIST where an entry has the name.
int PlaceNew(Output& o) {
  StagedFile& s = o.file;
  StagingFolder& f = *s.folder;
  if (!s.named && !s.byCopy && !f.noLinks) {
    const int err = LinkDescriptor(s.fd, f.path, s.base);
    if (err == 0 || (err != ENOENT && !LinkRefused(err))) return err;
    if (err != ENOENT) f.noLinks = true;  // ENOENT: this descriptor cannot be linked (no /proc)
  }
  int err = NameStagedFile(s);
  if (err == 0) err = CheckStillOwn(s);
  return err == 0 ? RenameNoReplace(o) : err;
}

// A new output whose name another entry took, to replace it as --force replaces: the attribute
// rule taken from what is there now, the file named in the private folder and placed.
int ReplaceTaken(Output& o, bool keepOld) {
  StagedFile& s = o.file;
  struct stat old;
  int err = TargetRefusal(*s.folder, s.base, old);
  struct stat made;
  if (err == 0 && S_ISREG(old.st_mode)) {
    err = TheSystem->fstat(s.fd, &made) == 0 ? 0 : errno;
    s.owner = made.st_uid;
    s.group = made.st_gid;
  }
  if (err == 0) err = TakeAttributes(*s.folder, s, old);
  if (err == 0) err = NameStagedFile(s);
  if (err == 0) err = CheckStillOwn(s);
  if (err != 0) return err;
  o.replace = true;
  return PlaceReplacing(o, keepOld);
}

// Places a new output; where its name is taken, as the group's taken says.
int PlaceFresh(Output& o, PublishGroup& g, bool keepOld) {
  for (int tries = 0; tries < PlaceTries; ++tries) {
    const int err = PlaceNew(o);
    if (err == 0) {
      LeftPrivateFolder(o.file);
      o.placed = true;
      return 0;
    }
    if (err != EEXIST) return err;
    switch (g.taken != nullptr ? g.taken(g.context, o) : Taken::Refuse) {
      case Taken::Refuse:
        return EEXIST;
      case Taken::Keep:
        o.kept = true;
        DropOutput(o);
        return 0;
      case Taken::Replace:
        return ReplaceTaken(o, keepOld);
      case Taken::Again:
        continue;
    }
  }
  return EEXIST;
}

// Notes where an old file stays that could not be put back: kept, whole, in the private
// folder's folder of kept old files (moved there where it was exchanged into the private folder
// itself, so that no later cleanup takes it for a staged file, even where the mark of the
// folder fails), which then stays for the user (marked when it is dropped, as the folder is
// still written in until then).
void KeepAside(Output& o, PublishGroup& g) {
  StagingFolder& f = *o.file.folder;
  const char* base = o.file.base;
  f.own.keeps = true;
  bool inKeptFolder = o.old != Output::Old::Exchanged;
  if (!inKeptFolder)
    inKeptFolder =
        MakeKeptOldFolder(f, base) == 0 && Rename(f.own.fd, base, f.own.old, base, 0) == 0;
  const std::size_t folder = std::strlen(f.own.name);
  const std::size_t kept = inKeptFolder ? std::strlen(KeptOldFolder) + 1 : 0;
  const std::size_t n = std::strlen(base);
  if (folder + 1 + kept + n + 1 <= sizeof o.keptAs) {
    char* at = o.keptAs;
    std::memcpy(at, f.own.name, folder);
    at += folder;
    *at++ = '/';
    if (inKeptFolder) {
      std::memcpy(at, KeptOldFolder, kept - 1);
      at += kept - 1;
      *at++ = '/';
    }
    std::memcpy(at, base, n + 1);
  }
  o.old = Output::Old::None;
  ++g.keptAside;
}

// Puts the old file back at the target from the private folder: over the new one (which then
// goes) when overNew, else where the target is free. Where renames fail, the new one's name is
// removed and the old one linked back (its name in the private folder goes with DropOld).
void Restore(Output& o, PublishGroup& g, bool overNew) {
  StagedFile& s = o.file;
  const StagingFolder& f = *s.folder;
  const int from = OldFolder(o);
  int err = Rename(from, s.base, f.path, s.base, overNew ? 0 : RENAME_NOREPLACE);
  if (err != 0 && !overNew && NoSuchRename(err)) err = Rename(from, s.base, f.path, s.base, 0);
  if (err == 0) {
    o.old = Output::Old::None;
    return;
  }
  // Else (another file took the free name meanwhile, say) linked back where the new one goes.
  if ((!overNew || RemoveName(f.path, s.base, 0, s.device, s.inode) == 0) &&
      Link(from, s.base, f.path, s.base) == 0)
    return;
  KeepAside(o, g);
}

// Takes a placed file out again, where the target still denotes it, and puts the old one back.
// A target that another run has taken since stays as it is.
void Unplace(Output& o, PublishGroup& g) {
  StagedFile& s = o.file;
  StagingFolder& f = *s.folder;
  const int own = f.own.fd;
  o.placed = false;
  // What the target denotes now. Where that cannot be told it is taken for the new file: the
  // name is then taken back into the private folder, where nothing is removed unchecked.
  bool gone = false;
  bool ours = true;
  struct stat st;
  if (TheSystem->fstatat(f.path, s.base, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ours =
        static_cast<uint64_t>(st.st_dev) == s.device && static_cast<uint64_t>(st.st_ino) == s.inode;
  } else if (errno == ENOENT) {
    gone = true;
    ours = false;
  }
  if (gone && o.old != Output::Old::None) {
    Restore(o, g, false);  // removed meanwhile: the old file goes back where it was
    return;
  }
  if (!ours) return;  // another run's file took the name since: its old file goes with DropOld
  switch (o.old) {
    case Output::Old::None:
      // Back into the private folder, from where it goes (where the file was linked straight to
      // its name there may be none); else its name removed while it denotes the file.
      if (f.own.made && Rename(f.path, s.base, own, s.base, 0) == 0) {
        s.named = true;
        return;
      }
      RemoveName(f.path, s.base, 0, s.device, s.inode);
      return;
    case Output::Old::Exchanged:
      if (Rename(own, s.base, f.path, s.base, RENAME_EXCHANGE) == 0) {
        s.named = true;  // the new file is back in the private folder, to be removed
        o.old = Output::Old::None;
        return;
      }
      Restore(o, g, true);
      return;
    case Output::Old::Linked:
    case Output::Old::MovedAside:
      Restore(o, g, true);
      return;
  }
}

// Removes an old file kept in the private folder once it is not to come back.
void DropOld(Output& o) {
  if (o.old == Output::Old::None) return;
  const int from = OldFolder(o);
  if (o.oldKnown) {
    RemoveName(from, o.file.base, 0, o.oldDevice, o.oldInode);
  } else {
    // Not told apart: what lies under its name in this process's private folder is its own.
    TheSystem->unlinkat(from, o.file.base, 0);
  }
  o.old = Output::Old::None;
}

void Fail(PublishGroup& g, int err, PublishStep step, size_t k) {
  g.error = err;
  g.step = step;
  g.failed = k;
}

// Places the outputs of a prepared group, all or none, and closes the descriptors still open
// (of the files linked to their names): a close that fails fails the group.
void PlaceGroup(PublishGroup& group) {
  const bool keepOld = group.count > 1;
  for (size_t k = 0; k < group.count; ++k) {
    Output& o = *group.outputs[k];
    const int err = o.replace ? PlaceReplacing(o, keepOld) : PlaceFresh(o, group, keepOld);
    if (err == 0) continue;
    Fail(group, err, PublishStep::Place, k);
    // Undone, the latest first: each target that still denotes the file this run put there
    // gets its old file back, or goes where there was none; an old file moved aside by the
    // failing step goes back where it was.
    if (o.old == Output::Old::MovedAside) Restore(o, group, false);
    for (size_t j = k; j-- > 0;) Unplace(*group.outputs[j], group);
    return;
  }
  for (size_t k = 0; k < group.count; ++k) {
    const int err = CloseStaged(group.outputs[k]->file);
    if (err != 0 && group.error == 0) Fail(group, err, PublishStep::Close, k);
  }
  if (group.error == 0) return;
  for (size_t j = group.count; j-- > 0;)
    if (group.outputs[j]->placed) Unplace(*group.outputs[j], group);
}

}  // namespace

int StageOutput(StagingFolder& folder, const char* target, bool replace, Output& out) {
  out = Output{};
  out.replace = replace;
  // Refused the way writing target would be refused: a folder, a file the user may not write,
  // a file on a read-only medium. Only a plain file at the name itself passes on its
  // attributes. A new file is not looked for: its link tells.
  struct stat old {};
  if (replace) {
    out.refused = true;
    const int err = TargetRefusal(folder, target, old);
    if (err != 0) return err;
    out.refused = false;
    out.existed = old.st_mode != 0;
  }
  int err = StageFile(folder, target, 0666, out.file);
  if (err != 0) return err;
  err = TakeAttributes(folder, out.file, old);
  if (err != 0) DropOutput(out);
  return err;
}

void DropOutput(Output& out) {
  RemoveStaged(out.file);
  LeftPrivateFolder(out.file);  // given up: a name that could not be removed is not guarded
  CloseStaged(out.file);
}

void PrepareBatch(PublishGroup* groups, size_t count) {
  for (size_t g = 0; g < count; ++g) {
    PublishGroup& group = groups[g];
    if (group.error != 0) continue;
    for (size_t k = 0; k < group.count && group.error == 0; ++k) {
      Output& o = *group.outputs[k];
      StagedFile& s = o.file;
      // The folder is opened for its flush first, so that a failure there comes before any
      // name is made.
      int err = OpenFolderForFlush(*s.folder);
      PublishStep step = PublishStep::OpenFolder;
      // A file that replaces is named in the private folder, from where it is renamed; a new
      // one keeps its descriptor, to be linked straight to its name.
      if (err == 0 && o.replace) {
        step = PublishStep::Name;
        err = NameStagedFile(s);
        if (err == 0) {
          step = PublishStep::Close;
          err = CloseStaged(s);
        }
        if (err == 0) {
          step = PublishStep::Check;
          err = CheckStillOwn(s);
        }
      }
      if (err != 0) Fail(group, err, step, k);
    }
    if (group.error != 0) DropGroup(group);
  }
}

void PlaceBatch(PublishGroup* groups, size_t count) {
  for (size_t g = 0; g < count; ++g) {
    PublishGroup& group = groups[g];
    if (group.error != 0) continue;
    PlaceGroup(group);
    for (size_t k = 0; k < group.count; ++k) DropOld(*group.outputs[k]);
    if (group.error == 0) {
      group.placed = true;
    } else {
      DropGroup(group);
    }
  }
  EachFolder(groups, count, false, [](StagingFolder& f) { DropPrivateFolder(f); });
}

}  // namespace services
