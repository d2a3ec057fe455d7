// pelkar-export's file calls on Windows: names in Greek, Latin-1, CJK and emoji, and paths past
// MAX_PATH, walked, described and read; what a name denotes, with the identity that tells one
// file from another; the real path with slashes; folders made and removed only while they are
// the ones made.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <string>
#include <vector>

#include "export/common/files.h"
#include "services/system_win32.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testsupport::WriteFile;

class Win32FilesTest : public testsupport::ScratchDir {};

// Every kind of name: its folder walked, its file described and read, by its UTF-8 bytes.
TEST_F(Win32FilesTest, NamesBeyondAsciiAndPastMaxPathAreWalkedAndRead) {
  std::string longFolder = dir_;
  for (int k = 0; k < 6; ++k) longFolder += "/" + std::string(50, static_cast<char>('a' + k));
  const struct {
    std::string folder;
    std::string name;
  } cases[] = {
      {dir_ + "/\xce\xb1\xce\xb2\xce\xb3", "\xce\xa9mega.ST4"},  // Greek
      {dir_ + "/M\xc3\xbcller",
       "S\xc3\xbc"
       "d.ST6"},                                                 // Latin-1
      {dir_ + "/\xe6\x98\x9f\xe9\x9b\xb2", "\xe5\xa4\xa9.ST4"},  // CJK
      {dir_ + "/\xf0\x9f\x8c\x8c", "\xf0\x9f\x94\xad.ST6"},      // emoji, beyond the BMP
      {longFolder, "L.ST4"},
  };
  ASSERT_GT(longFolder.size(), static_cast<std::size_t>(MAX_PATH));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = dir_.size() + 1; at <= c.folder.size(); ++at) {
      if (at != c.folder.size() && c.folder[at] != '/') continue;
      const int made = MakeFolder(c.folder.substr(0, at));
      EXPECT_TRUE(made == 0 || made == EEXIST) << made;
    }
    const std::string path = c.folder + "/" + c.name;
    HANDLE h = CreateFileW(services::WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    ::WriteFile(h, c.name.data(), static_cast<DWORD>(c.name.size()), &put, nullptr);
    CloseHandle(h);

    FolderReader folder(c.folder);
    ASSERT_EQ(folder.error(), 0);
    std::string name;
    FileKind kind = FileKind::Unknown;
    std::vector<std::string> names;
    while (folder.Next(name, kind)) {
      names.push_back(name);
      EXPECT_EQ(kind, FileKind::Regular);
    }
    EXPECT_EQ(folder.error(), 0);
    EXPECT_EQ(names, std::vector<std::string>{c.name});
    FileFacts facts;
    ASSERT_EQ(folder.Stat(c.name, facts, false), 0);
    EXPECT_TRUE(facts.regular());
    EXPECT_EQ(facts.size, c.name.size());

    Expected<std::vector<unsigned char>> bytes = ReadWholeFile(path, 1000);
    ASSERT_TRUE(bytes) << bytes.reason();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.name);
    int error = 0;
    EXPECT_EQ(ReadStart(path, 3, error).value_or(""), c.name.substr(0, 3));
    std::optional<std::string> real = ResolvedPath(path);
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->ends_with("/" + c.name)) << *real;
    EXPECT_EQ(real->find('\\'), std::string::npos) << *real;
  }
}

// Two names of one file are one file; a folder is a folder; a name that is no UTF-8 is found by
// no call; a folder made is removed only while it is the one made and empty.
TEST_F(Win32FilesTest, WhatANameDenotes) {
  WriteFile(Path("a.ST6"), "a");
  ASSERT_TRUE(CreateHardLinkW(services::WidePath(Path("b.ST6")).c_str(),
                              services::WidePath(Path("a.ST6")).c_str(), nullptr));
  FileFacts a, b, folder;
  ASSERT_EQ(StatOf(Path("a.ST6"), a), 0);
  ASSERT_EQ(LinkStatOf(Path("b.ST6"), b), 0);
  EXPECT_TRUE(a.SameFile(b));
  ASSERT_EQ(StatOf(dir_, folder), 0);
  EXPECT_TRUE(folder.folder());
  EXPECT_FALSE(folder.SameFile(a));
  FileFacts none;
  EXPECT_EQ(StatOf(Path("M\xfcller.ST6"), none), ENOENT);
  EXPECT_FALSE(ReadWholeFile(Path("M\xfcller.ST6"), 10));
  EXPECT_EQ(StatOf(Path("missing.ST6"), none), ENOENT);
  Expected<std::vector<unsigned char>> notAFile = ReadWholeFile(dir_, 10);
  ASSERT_FALSE(notAFile);
  RegularFile reading(dir_);
  EXPECT_EQ(reading.error(), ENOENT);

  ASSERT_EQ(MakeFolder(Path("made")), 0);
  EXPECT_EQ(MakeFolder(Path("made")), EEXIST);
  FileFacts made;
  ASSERT_EQ(LinkStatOf(Path("made"), made), 0);
  WriteFile(Path("made/x"), "x");
  EXPECT_EQ(RemoveFolderIfEmpty(Path("made"), made), ENOTEMPTY);
  EXPECT_EQ(RemoveFolderIfEmpty(Path("made"), a), 0);  // not the folder made: left
  DeleteFileW(services::WidePath(Path("made/x")).c_str());
  EXPECT_EQ(RemoveFolderIfEmpty(Path("made"), made), 0);
  EXPECT_EQ(StatOf(Path("made"), none), ENOENT);
}

}  // namespace
}  // namespace pelkar::exporter
