// The one publisher on Windows, through its steps: a staged file is hidden and marked for
// deletion, so that dropping it (or a process that dies) leaves nothing; it takes its name by
// its handle, never over an existing file without replace, with the attributes of the plain
// file it replaces; a group goes in whole or not at all, with and without hard links; names
// beyond ASCII and past MAX_PATH; and what a dead run left is cleared, its kept old files put
// back where their names are empty. The system's own view (attributes, the folder's entries)
// is read with the Win32 calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "services/publish.h"
#include "services/system_win32.h"
#include "testsupport/testsupport.h"

namespace {

using services::Output;
using services::PublishGroup;
using services::StagingFolder;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* Prefix = "pelkar-test";

DWORD AttributesOf(const std::string& path) {
  return GetFileAttributesW(services::WidePath(path).c_str());
}

// Writes the bytes to a staged output and flushes them, as the export does.
void Fill(Output& out, const std::string& bytes) {
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(services::HandleOf(out.file.fd), bytes.data(),
                          static_cast<DWORD>(bytes.size()), &put, nullptr));
  ASSERT_EQ(services::FlushStagedData(out.file), 0);
}

class Win32PublishTest : public testsupport::ScratchDir {
 protected:
  void Open(StagingFolder& folder, const std::string& dir) {
    ASSERT_EQ(services::OpenStagingFolder(dir.c_str(), folder, Prefix), 0) << dir;
  }
  // Stages and fills one output per name, publishes them as one group; the group's outcome.
  PublishGroup Publish(StagingFolder& folder, const std::vector<std::string>& names, bool replace,
                       std::vector<Output>& outputs) {
    outputs.assign(names.size(), Output{});
    std::vector<Output*> group;
    for (std::size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(services::StageOutput(folder, names[k].c_str(), replace, outputs[k]), 0)
          << names[k];
      Fill(outputs[k], "new " + names[k]);
      group.push_back(&outputs[k]);
    }
    pointers_ = group;
    PublishGroup g{pointers_.data(), pointers_.size()};
    services::PublishBatch(&g, 1);
    for (Output& out : outputs) services::DropOutput(out);
    return g;
  }
  std::vector<Output*> pointers_;
};

TEST_F(Win32PublishTest, AStagedFileIsHiddenMarkedAndGoesWithItsHandle) {
  StagingFolder folder;
  Open(folder, dir_);
  Output out;
  ASSERT_EQ(services::StageOutput(folder, "M51.fits", false, out), 0);
  Fill(out, "image");
  const std::vector<std::string> staged = ListDir(dir_);
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].rfind(std::string(".") + Prefix + ".", 0), 0u) << staged[0];
  EXPECT_NE(AttributesOf(Path(staged[0])) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // Marked for deletion: its handle closed, as by a process that ends, the file is gone.
  ASSERT_TRUE(CloseHandle(services::HandleOf(out.file.fd)));
  out.file.fd = -1;
  EXPECT_TRUE(ListDir(dir_).empty());
  services::DropOutput(out);
  services::CloseStagingFolder(folder);
}

// What is at the name before, with or without replace: the outcome of staging and publishing,
// the bytes and attributes at the name after. A new output looks nothing up: its rename finds
// the name taken, which the group refuses (no one decides otherwise here).
TEST_F(Win32PublishTest, ANameIsTakenByTheHandleUnderTheAttributeRule) {
  enum class Old { None, Plain, Hidden, ReadOnly, Folder };
  const struct {
    const char* what;
    Old old;
    bool replace;
    int staged;     // what StageOutput gives
    int published;  // the group's error
    bool replaced;  // the new bytes are at the name
    DWORD hidden;   // FILE_ATTRIBUTE_HIDDEN at the name after
  } cases[] = {
      {"fresh", Old::None, false, 0, 0, true, 0},
      {"fresh, replace allowed", Old::None, true, 0, 0, true, 0},
      {"a plain file, no replace", Old::Plain, false, 0, EEXIST, false, 0},
      {"a folder, no replace", Old::Folder, false, 0, EEXIST, false, 0},
      {"a plain file replaced", Old::Plain, true, 0, 0, true, 0},
      {"a hidden file replaced stays hidden", Old::Hidden, true, 0, 0, true, FILE_ATTRIBUTE_HIDDEN},
      {"a read-only file is refused", Old::ReadOnly, true, EACCES, 0, false, 0},
      {"a folder is refused", Old::Folder, true, EISDIR, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RemoveTree(dir_);
    ASSERT_TRUE(CreateDirectoryW(services::WidePath(dir_).c_str(), nullptr));
    const std::string target = Path("IMG.fits");
    if (c.old == Old::Folder) {
      ASSERT_TRUE(CreateDirectoryW(services::WidePath(target).c_str(), nullptr));
    } else if (c.old != Old::None) {
      WriteFile(target, "old");
      const DWORD attributes = c.old == Old::Hidden     ? FILE_ATTRIBUTE_HIDDEN
                               : c.old == Old::ReadOnly ? FILE_ATTRIBUTE_READONLY
                                                        : FILE_ATTRIBUTE_NORMAL;
      ASSERT_TRUE(SetFileAttributesW(services::WidePath(target).c_str(), attributes));
    }
    StagingFolder folder;
    Open(folder, dir_);
    Output out;
    const int staged = services::StageOutput(folder, "IMG.fits", c.replace, out);
    EXPECT_EQ(staged, c.staged);
    if (staged == 0) {
      Fill(out, "new");
      Output* one[] = {&out};
      PublishGroup g{one, 1};
      services::PublishBatch(&g, 1);
      EXPECT_EQ(g.error, c.published);
      services::DropOutput(out);
    }
    services::CloseStagingFolder(folder);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"IMG.fits"});
    if (c.old != Old::Folder) {
      EXPECT_EQ(ReadFile(target), c.replaced ? "new" : "old");
    }
    if (c.replaced) {
      EXPECT_EQ(AttributesOf(target) & FILE_ATTRIBUTE_HIDDEN, c.hidden);
    }
    SetFileAttributesW(services::WidePath(target).c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// A group whose second output fails (a folder took its name after it was staged) leaves the
// first output's old file at its name, whether the old file was linked aside or moved aside,
// and nothing else in the folder.
TEST_F(Win32PublishTest, AGroupGoesInWholeOrNotAtAll) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "old files linked aside" : "old files moved aside");
    testsupport::RemoveTree(dir_);
    ASSERT_TRUE(CreateDirectoryW(services::WidePath(dir_).c_str(), nullptr));
    WriteFile(Path("A.fits"), "old A");
    StagingFolder folder;
    Open(folder, dir_);
    folder.noLinks = !links;
    Output outputs[2];
    ASSERT_EQ(services::StageOutput(folder, "A.fits", true, outputs[0]), 0);
    ASSERT_EQ(services::StageOutput(folder, "A.png", true, outputs[1]), 0);
    Fill(outputs[0], "new A");
    Fill(outputs[1], "new A picture");
    ASSERT_TRUE(CreateDirectoryW(services::WidePath(Path("A.png")).c_str(), nullptr));
    Output* group[] = {&outputs[0], &outputs[1]};
    PublishGroup g{group, 2};
    services::PublishBatch(&g, 1);
    EXPECT_EQ(g.error, EISDIR);
    EXPECT_FALSE(g.placed);
    EXPECT_EQ(g.keptAside, 0u);
    for (Output& out : outputs) services::DropOutput(out);
    services::CloseStagingFolder(folder);
    EXPECT_EQ(ReadFile(Path("A.fits")), "old A");
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"A.fits", "A.png"}));
  }
}

// Folders and files named in Greek, Latin-1, CJK and emoji, and a folder whose path is longer
// than MAX_PATH: staged, published, and read back by their names.
TEST_F(Win32PublishTest, NamesBeyondAsciiAndPastMaxPath) {
  std::string longFolder = dir_;
  for (int k = 0; k < 6; ++k) longFolder += "/" + std::string(50, static_cast<char>('a' + k));
  const struct {
    std::string folder;
    std::string name;
  } cases[] = {
      {dir_ + "/\xce\xb1\xce\xb2\xce\xb3", "\xce\xa9mega.fits"},
      {dir_ + "/M\xc3\xbcller",
       "S\xc3\xbc"
       "d.png"},
      {dir_ + "/\xe6\x98\x9f\xe9\x9b\xb2", "\xe5\xa4\xa9.fits"},
      {dir_ + "/\xf0\x9f\x8c\x8c", "\xf0\x9f\x94\xad.png"},
      {longFolder, "L.fits"},
  };
  ASSERT_GT(longFolder.size(), static_cast<std::size_t>(MAX_PATH));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string made;
    for (std::size_t at = dir_.size() + 1; at <= c.folder.size(); ++at) {
      if (at != c.folder.size() && c.folder[at] != '/') continue;
      made = c.folder.substr(0, at);
      CreateDirectoryW(services::WidePath(made).c_str(), nullptr);
    }
    StagingFolder folder;
    Open(folder, c.folder);
    std::vector<Output> outputs;
    const PublishGroup g = Publish(folder, {c.name}, false, outputs);
    services::CloseStagingFolder(folder);
    EXPECT_EQ(g.error, 0);
    const std::string target = c.folder + "/" + c.name;
    HANDLE h = services::OpenPath(target, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char bytes[64] = {};
    std::size_t got = 0;
    EXPECT_EQ(services::ReadAllFrom(h, bytes, sizeof bytes, got), 0);
    CloseHandle(h);
    EXPECT_EQ(std::string(bytes, got), "new " + c.name);
  }
}

// A new output's name taken when it is renamed there: what the group's taken decides. Refuse
// fails the group and takes its first output out again; Keep leaves what is there and drops the
// output, the group in; Replace puts the output over it, the group in; Again tries once more,
// the name free by then.
TEST_F(Win32PublishTest, ANameTakenAtTheRenameIsWhatTheGroupDecides) {
  struct Decision {
    services::Taken taken;
    std::string* removeFirst;  // Again: the path that goes before the rename is tried again
  };
  const struct {
    const char* what;
    services::Taken taken;
    int error;
    const char* atTaken;  // at B.fits after
    bool aIn;             // A.fits holds the new bytes
  } cases[] = {
      {"refused", services::Taken::Refuse, EEXIST, "taken", false},
      {"kept", services::Taken::Keep, 0, "taken", true},
      {"replaced", services::Taken::Replace, 0, "new B.fits", true},
      {"again", services::Taken::Again, 0, "new B.fits", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::RemoveTree(dir_);
    ASSERT_TRUE(CreateDirectoryW(services::WidePath(dir_).c_str(), nullptr));
    StagingFolder folder;
    Open(folder, dir_);
    std::vector<Output> outputs(2);
    const char* names[] = {"A.fits", "B.fits"};
    std::vector<Output*> group;
    for (std::size_t k = 0; k < 2; ++k) {
      ASSERT_EQ(services::StageOutput(folder, names[k], false, outputs[k]), 0);
      Fill(outputs[k], std::string("new ") + names[k]);
      group.push_back(&outputs[k]);
    }
    WriteFile(Path("B.fits"), "taken");  // by another run, after the stage
    std::string taken = Path("B.fits");
    Decision decision{c.taken, c.taken == services::Taken::Again ? &taken : nullptr};
    PublishGroup g{group.data(), group.size()};
    g.context = &decision;
    g.taken = [](void* context, const Output& output) {
      auto& d = *static_cast<Decision*>(context);
      EXPECT_STREQ(output.file.base, "B.fits");
      if (d.removeFirst != nullptr) {
        EXPECT_TRUE(DeleteFileW(services::WidePath(*d.removeFirst).c_str()));
      }
      return d.taken;
    };
    services::PublishBatch(&g, 1);
    EXPECT_EQ(g.error, c.error);
    for (Output& out : outputs) services::DropOutput(out);
    services::CloseStagingFolder(folder);
    EXPECT_EQ(ReadFile(Path("B.fits")), c.atTaken);
    const std::vector<std::string> there = ListDir(dir_);
    if (c.aIn) {
      EXPECT_EQ(ReadFile(Path("A.fits")), "new A.fits");
      EXPECT_EQ(there, (std::vector<std::string>{"A.fits", "B.fits"}));
    } else {
      EXPECT_EQ(there, std::vector<std::string>{"B.fits"});
    }
  }
}

// What a dead run of the prefix left: a staged file it never marked goes; its private folder's
// old files go back where their names are empty and go where their names are another link of
// them; a name of a process that still runs, and a private folder kept for the user, stay; a
// private folder whose old file cannot go back (a folder or another file took its name) is
// kept for the user, and each old file put back or kept is told.
TEST_F(Win32PublishTest, WhatADeadRunLeftIsCleared) {
  const std::string dead = ".pelkar-test.4000000000.";
  const std::string alive = ".pelkar-test." + std::to_string(GetCurrentProcessId()) + ".";
  WriteFile(Path(dead + "abcdef"), "staged");
  WriteFile(Path(alive + "abcdef"), "staged by this process");
  ASSERT_TRUE(CreateDirectoryW(services::WidePath(Path(dead + "ghijkl")).c_str(), nullptr));
  WriteFile(Path(dead + "ghijkl/A.fits"), "old A");
  WriteFile(Path(dead + "ghijkl/B.fits"), "old B");
  WriteFile(Path("B.fits"), "new B");
  WriteFile(Path("E.fits"), "old E, still there");
  ASSERT_TRUE(CreateHardLinkW(services::WidePath(Path(dead + "ghijkl/E.fits")).c_str(),
                              services::WidePath(Path("E.fits")).c_str(), nullptr));
  const std::string kept = ".pelkar-test.kept.mnopqr";
  ASSERT_TRUE(CreateDirectoryW(services::WidePath(Path(kept)).c_str(), nullptr));
  WriteFile(Path(kept + "/C.fits"), "kept C");
  ASSERT_TRUE(CreateDirectoryW(services::WidePath(Path(dead + "stuvwx")).c_str(), nullptr));
  WriteFile(Path(dead + "stuvwx/D.fits"), "old D");
  ASSERT_TRUE(CreateDirectoryW(services::WidePath(Path("D.fits")).c_str(), nullptr));
  StagingFolder folder;
  Open(folder, dir_);
  std::vector<std::string> told;
  EXPECT_EQ(
      services::RemoveAbandonedPrivateFolders(
          folder.path, Prefix,
          [](void* context, const char* privateFolder, const char* name, services::KeptOld what) {
            char path[3 * services::StagedNameSize];
            ASSERT_TRUE(services::KeptOldPath(privateFolder, name, path, sizeof path));
            static_cast<std::vector<std::string>*>(context)->push_back(
                (what == services::KeptOld::PutBack ? "back " : "left ") + std::string(path));
          },
          &told),
      0);
  services::CloseStagingFolder(folder);
  std::vector<std::string> left = ListDir(dir_);
  std::string keptForB, keptForD;
  for (const std::string& name : left) {
    if (name == kept || name.rfind(".pelkar-test.kept.", 0) != 0) continue;
    (ReadFile(Path(name + "/D.fits")).empty() ? keptForB : keptForD) = name;
  }
  ASSERT_FALSE(keptForB.empty()) << "the folder of B.fits is kept";
  ASSERT_FALSE(keptForD.empty()) << "the folder of D.fits is kept";
  EXPECT_EQ(ReadFile(Path(keptForB + "/B.fits")), "old B");
  EXPECT_EQ(ListDir(Path(keptForB)), std::vector<std::string>{"B.fits"});
  EXPECT_EQ(ReadFile(Path(keptForD + "/D.fits")), "old D");
  std::vector<std::string> wanted = {kept,     keptForB, keptForD, alive + "abcdef",
                                     "A.fits", "B.fits", "D.fits", "E.fits"};
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(left, wanted);
  std::sort(told.begin(), told.end());
  std::vector<std::string> toldWanted = {"back " + keptForB + "/A.fits",
                                         "left " + keptForB + "/B.fits",
                                         "left " + keptForD + "/D.fits"};
  std::sort(toldWanted.begin(), toldWanted.end());
  EXPECT_EQ(told, toldWanted);
  EXPECT_EQ(ReadFile(Path("A.fits")), "old A");
  EXPECT_EQ(ReadFile(Path("B.fits")), "new B");
  EXPECT_EQ(ReadFile(Path("E.fits")), "old E, still there");
  EXPECT_EQ(ReadFile(Path(kept + "/C.fits")), "kept C");
}

}  // namespace
