#include "services/publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/system.h"

namespace services {
namespace {

constexpr int PlaceTries = 8;

// What makes a rename of the file system's own refusal: it has no such rename.
bool NoSuchRename(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

int Rename(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return TheSystem->renameat(fromDir, from, toDir, to, flags) == 0 ? 0 : errno;
}

int Link(int fromDir, const char* from, int toDir, const char* to) {
  return TheSystem->linkat(fromDir, from, toDir, to, 0) == 0 ? 0 : errno;
}

// Tells the old file by what name in the private folder denotes now; false when it is a
// folder. Where it cannot be told, it is not known (DropOld then removes the name as it is).
bool IdentifyOld(const char* name, Output& o) {
  const StagingFolder& f = *o.file.folder;
  struct stat st;
  o.oldKnown = TheSystem->fstatat(f.own.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!o.oldKnown) return true;
  o.oldDevice = static_cast<uint64_t>(st.st_dev);
  o.oldInode = static_cast<uint64_t>(st.st_ino);
  return !S_ISDIR(st.st_mode);
}

// The name of the old file in the private folder.
const char* OldName(const Output& o) {
  return o.old == Output::Old::Exchanged ? o.file.base : o.aside;
}

// The new file renamed into place where no file of the target's name may be: refused with
// EEXIST where one is.
int RenameNoReplace(Output& o) {
  StagedFile& s = o.file;
  StagingFolder& f = *s.folder;
  int err = Rename(f.own.fd, s.base, f.path, s.base, RENAME_NOREPLACE);
  if (!NoSuchRename(err)) return err;
  // No such rename on this file system: a hard link fails where the name exists.
  if (!f.noLinks) {
    err = Link(f.own.fd, s.base, f.path, s.base);
    if (err == 0) RemoveName(f.own.fd, s.base, 0, s.device, s.inode);
    if (!LinkRefused(err)) return err;
    f.noLinks = true;
  }
  // Neither (an old FAT driver, say): the name is checked to be free, then renamed onto; only
  // a file made under it in between these two calls would be replaced.
  struct stat st;
  if (TheSystem->fstatat(f.path, s.base, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return Rename(f.own.fd, s.base, f.path, s.base, 0);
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
        if (IdentifyOld(s.base, o)) return 0;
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
    // A short fresh name in the private folder, which only this process writes in: a long
    // target's name with a suffix could be longer than a name may be.
    struct stat taken;
    if (!FreshHiddenName("old", o.aside, sizeof o.aside)) return ENAMETOOLONG;
    if (TheSystem->fstatat(own, o.aside, &taken, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (!f.noLinks) {
      int err = Link(f.path, s.base, own, o.aside);
      if (err == EEXIST) continue;
      if (err == ENOENT) {
        err = RenameNoReplace(o);
        if (err == EEXIST) continue;
        return err;
      }
      if (err == 0) {
        // The old file keeps its name until the new one takes it.
        o.old = Output::Old::Linked;
        IdentifyOld(o.aside, o);
        return Rename(own, s.base, f.path, s.base, 0);
      }
      if (!LinkRefused(err)) return err;
      f.noLinks = true;
    }
    // Neither: the old file moved into the private folder, then the new one into its place.
    int err = Rename(f.path, s.base, own, o.aside, 0);
    if (err == ENOENT) {
      err = RenameNoReplace(o);
      if (err == EEXIST) continue;
      return err;
    }
    if (err != 0) return err;
    o.old = Output::Old::MovedAside;
    if (!IdentifyOld(o.aside, o)) {
      // A folder took the target's name since it was staged: it goes back.
      if (Rename(own, o.aside, f.path, s.base, 0) == 0) o.old = Output::Old::None;
      return EISDIR;
    }
    return RenameNoReplace(o);
  }
  return EEXIST;
}

int Place(Output& o, bool keepOld) {
  StagedFile& s = o.file;
  const StagingFolder& f = *s.folder;
  // The private folder holds no name but the file's, and no other user may change that: the
  // rename moves the very file this process made.
  int err;
  if (!o.replace) {
    err = RenameNoReplace(o);
  } else if (!keepOld) {
    err = Rename(f.own.fd, s.base, f.path, s.base, 0);
  } else {
    err = PlaceKeepingOld(o);
  }
  if (err != 0) return err;
  LeftPrivateFolder(s);
  o.placed = true;
  return 0;
}

// Notes where an old file stays that could not be put back: kept, whole, in the private
// folder, which then stays for the user (marked when it is dropped, as the folder is still
// written in until then).
void KeepAside(Output& o, PublishGroup& g) {
  StagingFolder& f = *o.file.folder;
  f.own.keeps = true;
  const char* name = OldName(o);
  const size_t folder = std::strlen(f.own.name);
  const size_t n = std::strlen(name);
  if (folder + 1 + n + 1 <= sizeof o.keptAs) {
    std::memcpy(o.keptAs, f.own.name, folder);
    o.keptAs[folder] = '/';
    std::memcpy(o.keptAs + folder + 1, name, n + 1);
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
  int err = Rename(f.own.fd, OldName(o), f.path, s.base, overNew ? 0 : RENAME_NOREPLACE);
  if (err != 0 && !overNew && NoSuchRename(err))
    err = Rename(f.own.fd, OldName(o), f.path, s.base, 0);
  if (err == 0) {
    o.old = Output::Old::None;
    return;
  }
  // Else (another file took the free name meanwhile, say) linked back where the new one goes.
  if ((!overNew || RemoveName(f.path, s.base, 0, s.device, s.inode) == 0) &&
      Link(f.own.fd, OldName(o), f.path, s.base) == 0)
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
      // Back into the private folder, from where it goes; else its name removed.
      if (Rename(f.path, s.base, own, s.base, 0) == 0) {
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
  const StagingFolder& f = *o.file.folder;
  if (o.oldKnown) {
    RemoveName(f.own.fd, OldName(o), 0, o.oldDevice, o.oldInode);
  } else {
    // Not told apart: what lies under its name in this process's private folder is its own.
    TheSystem->unlinkat(f.own.fd, OldName(o), 0);
  }
  o.old = Output::Old::None;
}

// Calls each distinct folder of the groups' outputs once (those of placed groups only, when
// placedOnly), in the order they come.
template <class Visit>
void EachFolder(PublishGroup* groups, size_t count, bool placedOnly, Visit visit) {
  for (size_t g = 0; g < count; ++g) {
    if (placedOnly && !groups[g].placed) continue;
    for (size_t k = 0; k < groups[g].count; ++k) {
      StagingFolder* folder = groups[g].outputs[k]->file.folder;
      if (folder == nullptr) continue;  // never staged
      bool seen = false;
      for (size_t h = 0; h <= g && !seen; ++h) {
        if (placedOnly && !groups[h].placed) continue;
        const size_t end = h == g ? k : groups[h].count;
        for (size_t j = 0; j < end && !seen; ++j)
          seen = groups[h].outputs[j]->file.folder == folder;
      }
      if (!seen) visit(*folder);
    }
  }
}

void DropGroup(PublishGroup& g) {
  for (size_t k = 0; k < g.count; ++k) DropOutput(*g.outputs[k]);
}

}  // namespace

int StageOutput(StagingFolder& folder, const char* target, bool replace, Output& out) {
  out = Output{};
  out.replace = replace;
  // Refused the way writing target would be refused: a folder, a file the user may not write,
  // a file on a read-only medium. A link counts for the file it names here, but it lends the
  // new file nothing: only a plain file at the name itself passes on its attributes.
  struct stat old;
  out.refused = true;
  if (TheSystem->fstatat(folder.path, target, &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(old.st_mode)) return EISDIR;
    if (!replace) return EEXIST;
    struct stat named;
    if (TheSystem->fstatat(folder.path, target, &named, 0) == 0) {
      if (S_ISDIR(named.st_mode)) return EISDIR;
      if (TheSystem->faccessat(folder.path, target, W_OK, AT_EACCESS) != 0) return errno;
    } else if (errno != ENOENT && errno != ELOOP) {  // else a dangling link: nothing to keep
      return errno;
    }
  } else if (errno != ENOENT) {
    return errno;  // what the target is cannot be told
  } else {
    old.st_mode = 0;  // nothing there
  }
  out.refused = false;
  int err = StageFile(folder, target, 0666, out.file);
  if (err != 0 || !S_ISREG(old.st_mode)) return err;
  // The set-user and set-group bits are never passed on: a program that its owner made so is
  // not made anew under that owner's name by another hand.
  const mode_t mode = old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (old.st_uid != out.file.owner || old.st_gid != out.file.group) {
    // Another user's file, in a folder where others may put files (sticky, or writable by its
    // group or others), may have been put there for this run: the output stays the run's.
    struct stat dir;
    const bool planted =
        old.st_uid != out.file.owner && (TheSystem->fstat(folder.path, &dir) != 0 ||
                                         (dir.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0);
    // Else the owner and group where the process may (root, or a group it is in), or the
    // group alone where it may: a refusal is no failure.
    if (!planted && TheSystem->fchown(out.file.fd, old.st_uid, old.st_gid) != 0 &&
        old.st_gid != out.file.group)
      TheSystem->fchown(out.file.fd, static_cast<uid_t>(-1), old.st_gid);
  }
  if (TheSystem->fchmod(out.file.fd, mode) != 0) {
    err = errno;
    DropOutput(out);
  }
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
      StagedFile& s = group.outputs[k]->file;
      // The folder is opened for its flush first, so that a failure there comes before any
      // rename.
      int err = OpenFolderForFlush(*s.folder);
      PublishStep step = PublishStep::OpenFolder;
      if (err == 0) {
        step = PublishStep::Name;
        err = NameStagedFile(s);
      }
      if (err == 0) {
        step = PublishStep::Close;
        err = CloseStaged(s);
      }
      if (err == 0) {
        step = PublishStep::Check;
        err = CheckStillOwn(s);
      }
      if (err != 0) {
        group.error = err;
        group.step = step;
        group.failed = k;
      }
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
      const int err = Place(*group.outputs[k], keepOld);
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
    } else {
      DropGroup(group);
    }
  }
  EachFolder(groups, count, false, [](StagingFolder& f) { DropPrivateFolder(f); });
}

void FlushBatch(PublishGroup* groups, size_t count) {
  EachFolder(groups, count, true, [&](StagingFolder& f) {
    const int err = FlushFolder(f);
    if (err == 0) return;
    for (size_t g = 0; g < count; ++g) {
      PublishGroup& group = groups[g];
      if (!group.placed || group.error != 0) continue;
      for (size_t k = 0; k < group.count; ++k) {
        if (group.outputs[k]->file.folder != &f) continue;
        group.error = err;
        group.step = PublishStep::FlushFolder;
        group.failed = k;
        break;
      }
    }
  });
}

void PublishBatch(PublishGroup* groups, size_t count) {
  PrepareBatch(groups, count);
  PlaceBatch(groups, count);
  FlushBatch(groups, count);
}

}  // namespace services
