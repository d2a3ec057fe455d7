// The Win32 host through its table: the command tail, names as typed in UTF-8, the error codes,
// the hidden file beside a target and the rename over it. The system's own view of the files
// (attributes, the deletion mark) is read with the Win32 calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "services/host.h"
#include "testsupport/testsupport.h"

namespace {

using services::FileIdentity;
using services::Access;
using services::HostHandle;
using services::HostName;
using services::NoHandle;
using services::RealHost;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace fs = std::filesystem;

// Run with a command tail that holds this marker, the test program prints its tail and ends
// before any test starts: the tail test runs it so with command lines of its own.
const char TailMarker[] = "TAIL-PROBE";

// This initializer runs during static initialization, before main, so the child process ends in
// exit(0) without reaching the test runner. In an ordinary run the marker is absent and the lambda
// returns false with nothing written.
const bool TailProbe = [] {
  char tail[128];
  // With 0 and nullptr in place of the arguments, the host has to take the tail from the process
  // itself. The 128-byte buffer leaves room for 127 characters and the NUL that strstr needs.
  int n = RealHost().commandTail(0, nullptr, tail);
  if (std::strstr(tail, TailMarker) == nullptr) return false;
  size_t stored = 0;
  // Exactly n bytes go out with no line end added, so the parent can compare the output with the
  // expected tail as it stands, trailing blanks included.
  RealHost().write(RealHost().standardHandle(services::StandardHandle::Output), tail,
                   static_cast<size_t>(n), stored);
  RealHost().exit(0);
  return true;
}();

TEST(Win32HostTail, IsTheRawCommandLineAfterTheProgramName) {
  const std::string long130(130, 'x');
  // The program name ends at the first blank outside quotes, so \"a b\"c\\probe.exe is one name.
  // The blanks right after it are dropped; from there on quotes, inner blanks and trailing blanks
  // stay. In the last case the marker and its blank take 11 characters, so the cut at 127 keeps
  // 116 of the 130 x's.
  struct Case {
    std::string line, tail;
  } cases[] = {
      {"probe TAIL-PROBE M51.ST4", "TAIL-PROBE M51.ST4"},
      {"probe \t  TAIL-PROBE", "TAIL-PROBE"},
      {"\"C:\\Program Files\\probe.exe\" TAIL-PROBE", "TAIL-PROBE"},
      {"\"a b\"c\\probe.exe TAIL-PROBE", "TAIL-PROBE"},
      {"probe TAIL-PROBE \"a b.st4\"  \"", "TAIL-PROBE \"a b.st4\"  \""},
      {"probe TAIL-PROBE C:\\CCD\\M51.ST4 /? \t", "TAIL-PROBE C:\\CCD\\M51.ST4 /? \t"},
      {"probe TAIL-PROBE " + long130, ("TAIL-PROBE " + long130).substr(0, 127)},
  };
  for (const Case& c : cases) {
    testsupport::RunResult r = testsupport::RunCommandLine(testsupport::SelfPath(), c.line);
    EXPECT_EQ(r.exitCode, 0) << c.line;
    EXPECT_EQ(r.out, c.tail) << c.line;
  }
}

// The system hands the command line over in UTF-16; the tail holds its UTF-8 bytes, cut to 127
// bytes as on POSIX, and a lone surrogate becomes bytes that no valid name holds.
TEST(Win32HostTail, IsTheCommandLineInUtf8) {
  const std::wstring x115(115, L'x');
  struct Case {
    std::wstring line;
    std::string tail;
  } cases[] = {
      {L"probe TAIL-PROBE \u03b1.ST4", "TAIL-PROBE \xce\xb1.ST4"},
      {L"\"C:\\Bilder \u00fc\\probe.exe\" TAIL-PROBE M\u00fcller.ST4",
       "TAIL-PROBE M\xc3\xbcller.ST4"},
      {L"probe TAIL-PROBE \u661f\u96f2.ST4", "TAIL-PROBE \xe6\x98\x9f\xe9\x9b\xb2.ST4"},
      {L"probe TAIL-PROBE \U0001F30C.ST4", "TAIL-PROBE \xf0\x9f\x8c\x8c.ST4"},
      {L"probe TAIL-PROBE \xD800.ST4", "TAIL-PROBE \xed\xa0\x80.ST4"},
      {L"probe TAIL-PROBE a\xDC00", "TAIL-PROBE a\xed\xb0\x80"},
      {L"probe TAIL-PROBE " + x115 + L"\u00fc.ST4", "TAIL-PROBE " + std::string(115, 'x') + "\xc3"},
      {L"probe TAIL-PROBE " + x115 + L"\U0001F30C", "TAIL-PROBE " + std::string(115, 'x') + "\xf0"},
  };
  for (const Case& c : cases) {
    testsupport::RunResult r = testsupport::RunCommandLine(testsupport::SelfPath(), c.line);
    EXPECT_EQ(r.exitCode, 0) << c.tail;
    EXPECT_EQ(r.out, c.tail);
  }
}

TEST(Win32HostNames, AreCopiedAsTyped) {
  HostName host;
  struct Case {
    std::string dos, host;
  } cases[] = {
      {"C:\\CCD\\M51.ST4", "C:\\CCD\\M51.ST4"},
      {"a:m51", "a:m51"},
      {"..\\x/y.st4", "..\\x/y.st4"},
      {"", "."},
      {std::string(90, 'n'), std::string(79, 'n')},
  };
  for (const Case& c : cases) {
    // The name goes in with its length, and host is reused from case to case, so a short name must
    // be ended properly over a longer one: \"a:m51\" follows a 14-character path. The empty name
    // becomes \".\", and 90 characters are cut to 79.
    RealHost().mapName(c.dos.data(), static_cast<int>(c.dos.size()), host);
    EXPECT_EQ(std::string(host), c.host) << c.dos;
  }
}

class Win32HostTest : public testsupport::ScratchDir {
 protected:
  std::string Win(const std::string& name) const { return dir_ + "\\" + name; }

  // The whole content of the file behind an open handle, from its first byte.
  static std::string ReadAll(HostHandle h) {
    // A handle just written to stands at the end of its data, so reading from there would give
    // nothing. The loop below stops at a zero count or at an error, so a failed read shows up as
    // content that is too short.
    EXPECT_EQ(RealHost().seek(h, 0), 0);
    std::string s;
    char buf[256];
    size_t got = 0;
    while (RealHost().read(h, buf, sizeof buf, got) == 0 && got > 0) s.append(buf, got);
    return s;
  }

  // Clearing the write permissions sets the read-only attribute on Windows, which is what stage is
  // expected to notice.
  static void MakeReadOnly(const std::string& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
};

TEST_F(Win32HostTest, NamesReachTheSystemWithDrivesBackslashesAndAnyCase) {
  WriteFile(Win("M51.ST4"), "pixels");
  ASSERT_EQ(dir_.substr(1, 2), ":\\") << "the scratch folder has a drive letter";
  // The whole path is lowered, drive letter and folders included, not just the file name.
  std::string lower = Win("m51.st4");
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string slashes = Win("M51.ST4");
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  for (const std::string& name : {Win("M51.ST4"), lower, slashes}) {
    HostName host;
    RealHost().mapName(name.data(), static_cast<int>(name.size()), host);
    HostHandle h = NoHandle;
    ASSERT_EQ(RealHost().open(host, Access::ReadOnly, h), 0) << name;
    EXPECT_EQ(ReadAll(h), "pixels") << name;
    EXPECT_EQ(RealHost().close(h), 0);
  }
}

// A name that is no valid UTF-8 (a byte cut from its character, a lone surrogate's form) is
// not found, whatever files a best-fit mapping of it would reach; nothing is made or removed.
TEST_F(Win32HostTest, NamesThatAreNoUtf8AreNotFound) {
  // "\xce" is U+00CE in the ANSI code page, and a best fit of a lone surrogate is "?".
  for (const char* name : {"\xc3\x8e.ST4", "a.ST4", "\xc3\x8e", "M51.ST6"})
    WriteFile(Win(name), "kept");
  const std::vector<std::string> before = testsupport::ListDir(dir_);
  for (const std::string& bad :
       {std::string("\xce.ST4"), std::string("\xed\xa0\x80.ST4"), std::string("\xff.ST4"),
        std::string("\xce\\M51.ST6"), std::string("a\xc0\x81.ST4")}) {
    HostName host;
    RealHost().mapName(Win(bad).data(), static_cast<int>(Win(bad).size()), host);
    HostHandle h = NoHandle;
    HostName temp;
    FileIdentity id;
    EXPECT_EQ(RealHost().open(host, Access::ReadOnly, h), 2) << bad;
    EXPECT_EQ(RealHost().identifyName(host, id), 2) << bad;
    EXPECT_EQ(RealHost().remove(host), 2) << bad;
    EXPECT_EQ(RealHost().stage(host, temp, h), 2) << bad;
    EXPECT_EQ(h, NoHandle);
  }
  EXPECT_EQ(testsupport::ListDir(dir_), before);
  for (const std::string& name : before) EXPECT_EQ(ReadFile(Win(name)), "kept") << name;
}

// A missing file in an existing folder gives 2, a missing folder on the way gives 3, and a folder
// or a read-only target gives 5. The handle is shared by all the calls, so the checks against
// NoHandle show that no failure left something in it.
TEST_F(Win32HostTest, FailuresGiveTheDosCodes) {
  WriteFile(Win("locked.st6"), "old");
  MakeReadOnly(Win("locked.st6"));
  fs::create_directory(Win("folder"));
  HostHandle h = NoHandle;
  HostName temp;
  FileIdentity id;
  EXPECT_EQ(RealHost().open(Win("missing.st4").c_str(), Access::ReadOnly, h), 2);
  EXPECT_EQ(h, NoHandle);
  EXPECT_EQ(RealHost().open(Win("none\\M51.ST4").c_str(), Access::ReadOnly, h), 3);
  EXPECT_EQ(RealHost().open(Win("folder").c_str(), Access::ReadOnly, h), 5);
  EXPECT_EQ(RealHost().open(Win("folder").c_str(), Access::ReadWrite, h), 5);
  // Opening a read-only file for writing is the system's own refusal, which Wine run by root
  // does not make; stage looks at the attribute itself, so that refusal holds anywhere.
  EXPECT_EQ(RealHost().stage(Win("locked.st6").c_str(), temp, h), 5);
  EXPECT_EQ(RealHost().stage(Win("folder").c_str(), temp, h), 5);
  EXPECT_EQ(RealHost().stage(Win("none\\M51.ST6").c_str(), temp, h), 3);
  EXPECT_EQ(h, NoHandle);
  EXPECT_EQ(RealHost().remove(Win("missing.st4").c_str()), 2);
  EXPECT_EQ(RealHost().identifyName(Win("missing.st4").c_str(), id), 2);
  // The listing shows that the refused stage calls left no temporary file behind.
  EXPECT_EQ(testsupport::ListDir(dir_), (std::vector<std::string>{"folder", "locked.st6"}));
  EXPECT_EQ(ReadFile(Win("locked.st6")), "old");
}

TEST_F(Win32HostTest, TheFileBesideHasAFreshHiddenNameAndIsOpenForReadingAndWriting) {
  std::vector<std::string> temps;
  for (const std::string& target : {Win("M51.ST6"), dir_ + "/M51.ST6", Win("M51.ST6")}) {
    HostName temp;
    HostHandle h = NoHandle;
    ASSERT_EQ(RealHost().stage(target.c_str(), temp, h), 0) << target;
    const std::string name = temp;
    const size_t folder = target.size() - std::strlen("M51.ST6");
    ASSERT_EQ(name.size(), target.size() + 8) << name;
    EXPECT_EQ(name.substr(0, folder), target.substr(0, folder));
    EXPECT_EQ(name.substr(folder, 9), ".M51.ST6.");
    for (char c : name.substr(folder + 9))
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    size_t stored = 0;
    EXPECT_EQ(RealHost().write(h, "a\nb\r\n", 5, stored), 0);
    EXPECT_EQ(stored, 5u);
    EXPECT_EQ(ReadAll(h), "a\nb\r\n") << "bytes as given, no CR added";
    EXPECT_EQ(RealHost().close(h), 0);
    temps.push_back(name.substr(folder));
  }
  EXPECT_NE(temps[0], temps[1]);
  EXPECT_NE(temps[0], temps[2]);
  // Each staging forgot the one before, which went as a file marked for deletion: only the
  // last is left, and no target was made.
  EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{temps[2]});
}

TEST_F(Win32HostTest, ReplaceTakesThePlaceOfTheTarget) {
  WriteFile(Win("M51.ST6"), "old image");
  HostName temp;
  HostHandle h = NoHandle;
  ASSERT_EQ(RealHost().stage(Win("M51.ST6").c_str(), temp, h), 0);
  size_t stored = 0;
  EXPECT_EQ(RealHost().write(h, "new", 3, stored), 0);
  EXPECT_EQ(RealHost().flush(h), 0);
  // The data is flushed and the handle closed before the rename, so the target's name passes to a
  // file that is already complete.
  EXPECT_EQ(RealHost().close(h), 0);
  EXPECT_EQ(RealHost().replace(temp, Win("M51.ST6").c_str()), 0);
  // The argument is the target's name, not the folder's.
  EXPECT_EQ(RealHost().flushFolder(Win("M51.ST6").c_str()), 0);
  EXPECT_EQ(ReadFile(Win("M51.ST6")), "new");
  EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{"M51.ST6"});
  EXPECT_EQ(RealHost().replace(temp, Win("M51.ST6").c_str()), 2) << "the temporary name is gone";
}

DWORD AttributesOf(const std::string& utf8) {
  return GetFileAttributesW(testsupport::Widened(utf8).c_str());
}

// The staged file is hidden while it is written; in place it has the attributes of the file it
// replaced, or none, and its content survives its handles' closing (its deletion mark cleared).
// Wine reports no deletion mark (DeletePending): the break and kill tests of pelkar.exe show it.
TEST_F(Win32HostTest, TheStagedFileIsHiddenAndMarkedUntilItTakesTheOldFilesAttributes) {
  struct Case {
    const char* what;
    bool old;
    DWORD oldAttributes;
    bool hiddenAfter;
  } cases[] = {
      {"no old image", false, 0, false},
      {"a plain old image", true, FILE_ATTRIBUTE_NORMAL, false},
      {"a hidden old image", true, FILE_ATTRIBUTE_HIDDEN, true},
  };
  for (const Case& c : cases) {
    const std::string target = Win("\xce\xa9mega.ST6");
    if (c.old) {
      WriteFile(target, "old image");
      ASSERT_TRUE(SetFileAttributesW(testsupport::Widened(target).c_str(), c.oldAttributes));
    }
    HostName temp;
    HostHandle h = NoHandle;
    ASSERT_EQ(RealHost().stage(target.c_str(), temp, h), 0) << c.what;
    EXPECT_NE(AttributesOf(temp) & FILE_ATTRIBUTE_HIDDEN, 0u) << c.what;
    size_t stored = 0;
    EXPECT_EQ(RealHost().write(h, "new", 3, stored), 0);
    EXPECT_EQ(RealHost().flush(h), 0);
    HostHandle again = NoHandle;  // a reopening while the mark is set: through the handle
    ASSERT_EQ(RealHost().open(temp, Access::ReadWrite, again), 0) << c.what;
    EXPECT_EQ(ReadAll(again), "new");
    EXPECT_EQ(RealHost().close(again), 0);
    EXPECT_EQ(RealHost().close(h), 0);
    ASSERT_EQ(RealHost().replace(temp, target.c_str()), 0) << c.what;
    EXPECT_EQ(ReadFile(target), "new") << c.what;
    EXPECT_EQ((AttributesOf(target) & FILE_ATTRIBUTE_HIDDEN) != 0, c.hiddenAfter) << c.what;
    EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{"\xce\xa9mega.ST6"});
    SetFileAttributesW(testsupport::Widened(target).c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(testsupport::PathOf(target));
  }
}

// Whatever another process puts under the staged file's name, a reopening reaches the staged
// file through its own handle, and the file that took the name is never put in place.
TEST_F(Win32HostTest, TheStagedFileIsReachedOnlyThroughItsOwnHandle) {
  WriteFile(Win("M51.ST6"), "old image");
  WriteFile(Win("other"), "another file");
  HostName temp;
  HostHandle h = NoHandle;
  ASSERT_EQ(RealHost().stage(Win("M51.ST6").c_str(), temp, h), 0);
  size_t stored = 0;
  EXPECT_EQ(RealHost().write(h, "staged", 6, stored), 0);
  // Closing h does not end the host's hold on the staged file: the open, replace and remove below
  // still tell it from whatever bears its name.
  EXPECT_EQ(RealHost().close(h), 0);
  // Another process moves the staged file aside and puts its own file under the name.
  std::error_code error;
  fs::rename(temp, Win("aside"), error);
  ASSERT_FALSE(error) << error.message();
  fs::rename(Win("other"), temp, error);
  ASSERT_FALSE(error) << error.message();
  HostHandle again = NoHandle;
  // Opened by name alone, this would read \"another file\", since the staged content now lies
  // under aside.
  ASSERT_EQ(RealHost().open(temp, Access::ReadWrite, again), 0);
  EXPECT_EQ(ReadAll(again), "staged");
  EXPECT_EQ(RealHost().close(again), 0);
  // The name now belongs to a different file, so the rename is refused with 5 and the old image
  // stays whole.
  EXPECT_EQ(RealHost().replace(temp, Win("M51.ST6").c_str()), 5);
  EXPECT_EQ(ReadFile(Win("M51.ST6")), "old image");
  // The call reports success although the file under that name is left alone.
  EXPECT_EQ(RealHost().remove(temp), 0);
  EXPECT_EQ(ReadFile(temp), "another file") << "a name that is not the staged file's stays";
  EXPECT_EQ(ReadFile(Win("aside")), "staged");
}

// The break handler removes the image while the main thread still holds it open.
TEST_F(Win32HostTest, AFileBesideCanBeRemovedWhileOpen) {
  HostName temp;
  HostHandle h = NoHandle;
  ASSERT_EQ(RealHost().stage(Win("M51.ST6").c_str(), temp, h), 0);
  size_t stored = 0;
  EXPECT_EQ(RealHost().write(h, "part", 4, stored), 0);
  EXPECT_EQ(RealHost().remove(temp), 0);
  // The result of close is not checked; what counts is that the folder is empty once the handle is
  // gone.
  RealHost().close(h);
  EXPECT_TRUE(testsupport::ListDir(dir_).empty());
}

// Both files hold the same five bytes on one volume, so only the index can tell them apart. Volume
// and index together must match for one file, whether it is reached by handle or by a name in
// another case.
TEST_F(Win32HostTest, IdentityTellsFilesApartAndFollowsTheSize) {
  WriteFile(Win("a.st4"), "12345");
  WriteFile(Win("b.st4"), "12345");
  HostHandle a = NoHandle, b = NoHandle;
  ASSERT_EQ(RealHost().open(Win("a.st4").c_str(), Access::ReadWrite, a), 0);
  ASSERT_EQ(RealHost().open(Win("B.ST4").c_str(), Access::ReadOnly, b), 0);
  FileIdentity ofA, ofB, byName;
  ASSERT_EQ(RealHost().identify(a, ofA), 0);
  ASSERT_EQ(RealHost().identify(b, ofB), 0);
  ASSERT_EQ(RealHost().identifyName(Win("A.St4").c_str(), byName), 0);
  EXPECT_TRUE(ofA.regular);
  EXPECT_FALSE(ofA.device);
  EXPECT_EQ(ofA.size, 5);
  EXPECT_EQ(byName.volume, ofA.volume);
  EXPECT_EQ(byName.index, ofA.index);
  EXPECT_EQ(ofB.volume, ofA.volume);
  EXPECT_NE(ofB.index, ofA.index);

  int64_t bytes = 0;
  // Writing 3 bytes from offset 5 extends the file to 8. An identity is a snapshot, so ofA keeps
  // the size 5 until identify fills it again.
  EXPECT_EQ(RealHost().seek(a, 5), 0);
  size_t stored = 0;
  EXPECT_EQ(RealHost().write(a, "678", 3, stored), 0);
  EXPECT_EQ(RealHost().size(a, bytes), 0);
  EXPECT_EQ(bytes, 8);
  ASSERT_EQ(RealHost().identify(a, ofA), 0);
  EXPECT_EQ(ofA.size, 8);
  EXPECT_EQ(RealHost().close(a), 0);
  EXPECT_EQ(RealHost().close(b), 0);

  fs::create_directory(Win("folder"));
  // A folder can be identified by name, although open refuses it with 5; the regular flag is what
  // sets it apart.
  ASSERT_EQ(RealHost().identifyName(Win("folder").c_str(), byName), 0);
  EXPECT_FALSE(byName.regular);
}

}  // namespace
