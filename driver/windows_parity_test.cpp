// The Windows build under Wine against this build, on the same files and the same command
// lines: the ST-6 files, every other file left behind, the console bytes and the exit codes
// must be the same. The Windows build is one without the manifest, whose UTF-8 code page would
// make the system's ANSI calls right too; the cases of names beyond ASCII run with a build with
// the manifest as well. Then the cases that only the Windows build can show: a read-only
// output, a full disk (seen by Wine through its Z: drive), names that the system cannot
// convert, a console window, and the hidden staged file that a killed process leaves to the
// system to remove.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Lines;
using testsupport::MakeST4;
using testsupport::PatternPixels;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::WriteFile;

const std::string CantWrite = Lines({"", "", " Error: Can't write to disk.", ""});

// A second name for a file: a hard link to existing, or a symbolic link holding it.
struct Link {
  std::string existing, added;
  bool symbolic;
};

// A run: the files and folders it starts with, and its arguments. "@DIR@" in an argument stands
// for the scratch folder as Wine sees it, "Z:\tmp\...".
struct ParityCase {
  std::string name;
  std::map<std::string, std::string> files;  // path in the scratch folder -> content
  std::vector<std::string> folders;
  std::vector<Link> links;
  std::vector<std::string> args;
  int exitCode;  // what both must give, so that agreeing on a wrong outcome is caught too
  bool withManifest = false;  // the Windows build with its manifest
};

// gtest names a case by its name alone.
void PrintTo(const ParityCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Sample() {
  return ReadFile(PELKAR_SAMPLE);
}

// Trailers for the number syntax and the notes: every reader rule that shapes the header.
const std::vector<std::string>& Trailers() {
  static const std::vector<std::string> trailers = {
      "M 51\r\n10\r\n500\r\n80\r\n1\r\n\x1a",
      "",
      "blanks at the end   \r\n-1 1.5 .5 5.\r\n",
      std::string(85, 'N') + "\r\n65536\r\n1E-40\r\n2e3\r\n3",
      "line feeds only\n12\n3.25\n4\n5\n",
      "\x1a"
      "after the mark 1 2 3",
      "n\r\n12.5\r\n1\r\n2\r\n3\r\n",
      "n\r\n$FFFF\r\n1,5\r\n2\r\n3\r\n",
      "n\r\n70000 1E39 4 5",
      "n\r\n" + std::string(31, '0') + "57\r\n",
      "tab\tin the note\r\n+00012\t-0.0\t1234567890123.5\t-3e-3",
      "n\r\n-$10 1e$A 99999999999999999999999999999999999999 1e-75",
      "ab\x1a"
      "cd\r\n1 2 3 4",
      "\xe9\xff\x01\r\n\x01\x1f 7 \x02 8.5e+2 -.25",
  };
  return trailers;
}

// Names beyond ASCII: the program holds them as UTF-8 bytes on either host, so the DOS cuts
// fall on the same bytes, and no character is mapped to a look-alike.
std::vector<ParityCase> NameCases() {
  const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
  const std::string other = MakeST4(PatternPixels(), "another image\r\n1\r\n2\r\n3");
  std::string longName;
  for (int k = 0; k < 40; ++k) longName += "\xe5\xa4\xa9";  // 40 CJK characters, 120 bytes
  return {
      {"GreekBesideItsLookalike",
       {{"\xce\xb1.ST4", image}, {"a.ST4", other}},
       {},
       {},
       {"\xce\xb1.ST4"},
       0},
      {"GreekWithOnlyItsLookalike", {{"a.ST4", other}}, {}, {}, {"\xce\xb1.ST4"}, 1},
      {"Latin1", {{"M\xc3\xbcller.ST4", image}, {"Muller.ST4", other}}, {}, {},
       {"M\xc3\xbcller.ST4"}, 0},
      {"Latin1OldImageReplaced",
       {{"M\xc3\xbcller.ST4", image}, {"M\xc3\xbcller.ST6", "old"}, {"Muller.ST6", "old"}},
       {},
       {},
       {"M\xc3\xbcller.ST4"},
       0},
      {"GreekCapital", {{"\xce\xa9mega.ST4", image}, {"Omega.ST4", other}}, {}, {},
       {"\xce\xa9mega.ST4"}, 0},
      {"Cjk", {{"\xe6\x98\x9f\xe9\x9b\xb2.ST4", image}}, {}, {},
       {"\xe6\x98\x9f\xe9\x9b\xb2.ST4"}, 0},
      {"CjkInAFolder", {{"\xe5\xa4\xa9/\xe6\x98\x9f.ST4", image}}, {"\xe5\xa4\xa9"}, {},
       {"\xe5\xa4\xa9\\\xe6\x98\x9f.ST4"}, 0},
      {"OutsideTheBasicPlane", {{"\xf0\x9f\x8c\x8c.ST4", image}}, {}, {},
       {"\xf0\x9f\x8c\x8c.ST4"}, 0},
      // "Müller1" is 8 bytes: the name part is cut after them, not after 8 characters.
      {"CutAfterEightBytes", {{"M\xc3\xbcller1.ST4", image}}, {}, {}, {"M\xc3\xbcller12.ST4"}, 0},
      // The cut falls inside the fourth character: no file has that name on either host.
      {"CutInsideACharacter", {{"\xe5\xa4\xa9\xe5\xa4\xa9\xe5\xa4\xa9\xe5\xa4\xa9.ST4", image}},
       {}, {}, {"\xe5\xa4\xa9\xe5\xa4\xa9\xe5\xa4\xa9\xe5\xa4\xa9.ST4"}, 1},
      // A report longer than the text buffer, cut inside a character by it.
      {"LongNameNotFound", {}, {}, {}, {longName + ".ST4"}, 1},
      // The 127-byte command tail ends inside the 43rd character.
      {"TailCutInsideACharacter", {}, {}, {}, {longName + "\xe5\xa4\xa9\xe5\xa4\xa9\xe5\xa4\xa9.ST4"}, 1},
  };
}

std::vector<ParityCase> NameCasesWithManifest() {
  std::vector<ParityCase> cases = NameCases();
  for (ParityCase& c : cases) c.withManifest = true;
  return cases;
}

std::vector<ParityCase> Cases() {
  const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
  std::vector<ParityCase> cases = {
      {"Sample", {{"M51.ST4", Sample()}}, {}, {}, {"M51.ST4"}, 0},
      {"FurtherArgumentsIgnored", {{"M51.ST4", Sample()}}, {}, {}, {"M51.ST4", "X", "/?"}, 0},
      {"NameInAnotherCase", {{"M51.ST4", Sample()}}, {}, {}, {"m51.st4"}, 0},
      {"ThroughBackslashes", {{"ccd/M51.ST4", Sample()}}, {"ccd"}, {}, {"CCD\\m51.St4"}, 0},
      {"DotsInThePath", {{"ccd/M51.ST4", image}}, {"ccd"}, {}, {".\\ccd\\..\\ccd\\M51.ST4"}, 0},
      {"AbsoluteWithDrive", {{"ccd/M51.ST4", image}}, {"ccd"}, {}, {"@DIR@\\ccd\\M51.ST4"}, 0},
      {"AbsoluteLowerDrive", {{"M51.ST4", image}}, {}, {}, {"@DIR@\\m51.st4"}, 0},
      {"ExactlyThePixels", {{"IMG.ST4", PatternPixels()}}, {}, {}, {"IMG.ST4"}, 0},
      {"SpecialPixels",
       {{"IMG.ST4",
         MakeST4(std::string(10000, '\x1a') + std::string(10000, '\r') + std::string(11680, '\n'),
                 "n\r\n1", '\x1a')}},
       {},
       {},
       {"IMG.ST4"},
       0},
      {"OldImageReplaced",
       {{"IMG.ST4", image}, {"IMG.ST6", std::string(70000, 'o')}},
       {},
       {},
       {"IMG.ST4"},
       0},
      {"OldImageInAnotherCase", {{"IMG.ST4", image}, {"img.st6", "old"}}, {}, {}, {"IMG.ST4"}, 0},
      {"CutNamePart", {{"LONGNAME.ST4", image}}, {}, {}, {"LONGNAME1.ST4"}, 0},
      {"CutExtension", {{"M51.ST4", image}}, {}, {}, {"M51.ST4X"}, 0},
      {"NoExtension", {{"M51", image}}, {}, {}, {"M51"}, 0},
      {"Empty", {{"IMG.ST4", ""}}, {}, {}, {"IMG.ST4"}, 1},
      {"OneByte", {{"IMG.ST4", "x"}}, {}, {}, {"IMG.ST4"}, 1},
      {"OneByteShort", {{"IMG.ST4", PatternPixels().substr(1)}}, {}, {}, {"IMG.ST4"}, 1},
      {"SameFileByExtension", {{"M51.ST6", image}}, {}, {}, {"M51.ST6"}, 1},
      {"SameFileInAnotherCase", {{"M51.ST6", image}}, {}, {}, {"m51.St6"}, 1},
      {"SameFileCutExtension", {{"M51.ST6", image}}, {}, {}, {"M51.ST6X"}, 1},
      {"SameFileByLink", {{"h.ST4", image}}, {}, {{"h.ST4", "h.ST6", false}}, {"h.ST4"}, 1},
      {"SameFileBySymbolicLink", {{"s.ST4", image}}, {}, {{"s.ST4", "s.ST6", true}}, {"s.ST4"}, 1},
      {"OutputIsASymbolicLink",
       {{"IMG.ST4", image}, {"old.ST6", "old"}},
       {},
       {{"old.ST6", "IMG.ST6", true}},
       {"IMG.ST4"},
       0},
      {"InputIsASymbolicLink",
       {{"real.bin", image}},
       {},
       {{"real.bin", "IMG.ST4", true}},
       {"IMG.ST4"},
       0},
      {"NotFound", {}, {}, {}, {"NOPE.ST4"}, 1},
      {"NotFoundCutName", {}, {}, {}, {"LONGNAME1.ST4"}, 1},
      {"NotFoundFolder", {}, {"IMG.ST4"}, {}, {"IMG.ST4"}, 1},
      {"NotFoundPath", {}, {}, {}, {"x\\y\\z.st4"}, 1},
      {"NotFoundLongFolder", {}, {}, {}, {std::string(70, 'd') + "\\M51.ST4"}, 1},
      {"NotFoundLookalikes", {}, {}, {}, {"/?x"}, 1},
      {"OutputIsAFolder", {{"IMG.ST4", image}}, {"IMG.ST6"}, {}, {"IMG.ST4"}, 1},
      {"UsageNoArgument", {}, {}, {}, {}, 1},
      {"UsageQuestionMark", {{"M51.ST4", image}}, {}, {}, {"?", "M51.ST4"}, 1},
      {"UsageSlashQuestionMark", {}, {}, {}, {"/?"}, 1},
  };
  const std::vector<std::string>& trailers = Trailers();
  for (size_t k = 0; k < trailers.size(); ++k)
    cases.push_back({"Trailer" + std::to_string(k),
                     {{"IMG.ST4", MakeST4(PatternPixels(), trailers[k])}},
                     {},
                     {},
                     {"IMG.ST4"},
                     0});
  for (ParityCase& c : NameCases()) cases.push_back(c);
  return cases;
}

std::string WindowsProgram(bool withManifest = false) {
  return withManifest ? PELKAR_WINDOWS_MANIFEST_PROGRAM : PELKAR_WINDOWS_PROGRAM;
}

bool HaveWindowsProgram(bool withManifest = false) {
  return WindowsProgram(withManifest) != "" && fs::exists(WindowsProgram(withManifest));
}

const char* const NoWindowsProgram =
    "no Windows build to compare: install wine and the MinGW-w64 g++ (Debian: wine64, "
    "g++-mingw-w64-x86-64-posix) and configure again, or set PELKAR_WINDOWS_PROGRAM";

std::vector<std::string> WindowsCommand(const std::vector<std::string>& args,
                                        bool withManifest = false) {
  std::vector<std::string> command = {PELKAR_WINE_RUN, WindowsProgram(withManifest)};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Runs made once more because Wine, not pelkar.exe, failed.
int wineRepeats = 0;

// True when a run shows that Wine, not pelkar.exe, failed: no report at all, exit code 1, and
// nothing on standard error or only Wine's client error ("wine client error:0: recvmsg:
// Connection reset by peer", a client that lost its wineserver). pelkar.exe ends with its
// report in every run made here (none gives a break). Such a run is said so on standard error,
// with where its output went and what Wine printed, and counted.
bool WineFailed(const std::string& out, const std::string& err, int exitCode,
                       const char* where) {
  if (!out.empty() || exitCode != 1 || !(err.empty() || err.rfind("wine client error", 0) == 0))
    return false;
  ++wineRepeats;
  std::fprintf(stderr,
               "Wine ended pelkar.exe with no report (output %s, exit code 1, standard error "
               "\"%s\"): Wine's failure, run again, repeat %d of this test\n",
               where, err.c_str(), wineRepeats);
  return true;
}

// Every test program says how many of its runs were made again for Wine.
class WineRepeatCount : public ::testing::Environment {
 public:
  void TearDown() override {
    std::fprintf(stderr, "Runs of pelkar.exe made again for Wine's own failure: %d\n",
                 wineRepeats);
  }
};
[[maybe_unused]] const ::testing::Environment* const wineRepeatCount =
    ::testing::AddGlobalTestEnvironment(new WineRepeatCount);

// pelkar.exe under Wine, its output on pipes; made once more only when Wine failed.
RunResult RunWindows(const std::vector<std::string>& args, const std::string& cwd,
                     bool withManifest = false) {
  testsupport::RunOptions options;
  options.cwd = cwd;
  RunResult r = testsupport::RunProgram(WindowsCommand(args, withManifest), options);
  if (WineFailed(r.out, r.err, r.exitCode, "on pipes"))
    r = testsupport::RunProgram(WindowsCommand(args, withManifest), options);
  return r;
}

// What a program printed with its standard output (and error) on a file, not a pipe.
std::string ConsoleOnAFile(const std::vector<std::string>& command, const std::string& cwd,
                           int& exitCode) {
  const std::string console = cwd + "-console.txt";  // outside the folder compared
  testsupport::Launch l;
  l.command = command;
  l.cwd = cwd;
  l.stdoutPath = console;
  l.stderrToStdout = true;
  l.watched = {cwd};
  exitCode = testsupport::Run(l).exitCode;
  std::string printed = ReadFile(console);
  fs::remove(console);
  return printed;
}

// The same for pelkar.exe under Wine, made once more only when Wine failed.
std::string WindowsConsoleOnAFile(const std::vector<std::string>& args, const std::string& cwd,
                                  bool withManifest, int& exitCode) {
  std::string printed = ConsoleOnAFile(WindowsCommand(args, withManifest), cwd, exitCode);
  if (WineFailed("", printed, exitCode, "on a file"))
    printed = ConsoleOnAFile(WindowsCommand(args, withManifest), cwd, exitCode);
  return printed;
}

// Every folder and file below dir with its content, by path.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string path = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      entries[path] = "(link to " + fs::read_symlink(e.path()).string() + ")";
    } else {
      entries[path] = e.is_directory() ? "(folder)" : ReadFile(e.path().string());
    }
  }
  return entries;
}

class WindowsParityTest : public testsupport::ScratchDir,
                          public ::testing::WithParamInterface<ParityCase> {
 protected:
  void SetUp() override {
    if (!HaveWindowsProgram(GetParam().withManifest)) GTEST_SKIP() << NoWindowsProgram;
    ScratchDir::SetUp();
  }

  void Prepare(const ParityCase& c) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& folder : c.folders) fs::create_directories(Path(folder));
    for (const auto& [path, content] : c.files) WriteFile(Path(path), content);
    for (const Link& link : c.links) {
      if (link.symbolic) {
        fs::create_symlink(link.existing, Path(link.added));
      } else {
        fs::create_hard_link(Path(link.existing), Path(link.added));
      }
    }
  }

  std::vector<std::string> Arguments(const ParityCase& c) const {
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      size_t at = a.find("@DIR@");
      if (at != std::string::npos) a.replace(at, 5, "Z:" + testsupport::DosPath(dir_));
    }
    return args;
  }
};

TEST_P(WindowsParityTest, SameFilesConsoleBytesAndExitCode) {
  const ParityCase& c = GetParam();
  const std::vector<std::string> args = Arguments(c);
  Prepare(c);
  testsupport::RunOptions options;
  options.cwd = dir_;
  RunResult posix = testsupport::RunPelkar(args, options);
  std::map<std::string, std::string> posixFiles = Snapshot(dir_);
  Prepare(c);
  RunResult windows = RunWindows(args, dir_, c.withManifest);
  std::map<std::string, std::string> windowsFiles = Snapshot(dir_);

  EXPECT_EQ(posix.exitCode, c.exitCode) << posix.out;
  EXPECT_EQ(windows.exitCode, posix.exitCode);
  EXPECT_TRUE(testsupport::SameBytes(windows.out, posix.out));
  EXPECT_EQ(windows.err, "");
  EXPECT_EQ(posix.err, "");
  std::vector<std::string> posixNames, windowsNames;
  for (const auto& entry : posixFiles) posixNames.push_back(entry.first);
  for (const auto& entry : windowsFiles) windowsNames.push_back(entry.first);
  ASSERT_EQ(windowsNames, posixNames);
  for (const auto& [path, content] : posixFiles)
    EXPECT_TRUE(testsupport::SameBytes(windowsFiles[path], content)) << path;

  // The console on a file instead of a pipe: the same bytes again.
  std::vector<std::string> posixCommand = {PELKAR_BINARY};
  posixCommand.insert(posixCommand.end(), args.begin(), args.end());
  int posixCode = -1, windowsCode = -1;
  Prepare(c);
  const std::string posixConsole = ConsoleOnAFile(posixCommand, dir_, posixCode);
  Prepare(c);
  const std::string windowsConsole = WindowsConsoleOnAFile(args, dir_, c.withManifest, windowsCode);
  EXPECT_TRUE(testsupport::SameBytes(posixConsole, posix.out)) << "standard output on a file";
  EXPECT_TRUE(testsupport::SameBytes(windowsConsole, posix.out)) << "standard output on a file";
  EXPECT_EQ(posixCode, c.exitCode);
  EXPECT_EQ(windowsCode, c.exitCode);
}

std::string CaseName(const ::testing::TestParamInfo<ParityCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowsParityTest, ::testing::ValuesIn(Cases()), CaseName);
INSTANTIATE_TEST_SUITE_P(WithManifest, WindowsParityTest,
                         ::testing::ValuesIn(NameCasesWithManifest()), CaseName);

class WindowsOnlyTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    if (!HaveWindowsProgram()) GTEST_SKIP() << NoWindowsProgram;
    ScratchDir::SetUp();
  }
};

// A read-only file keeps its image: Wine shows mode 0444 as the read-only attribute, which
// the Win32 host honours even for root, who may write the file on POSIX.
TEST_F(WindowsOnlyTest, AReadOnlyOutputKeepsTheOldImage) {
  const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
  WriteFile(Path("IMG.ST4"), image);
  WriteFile(Path("IMG.ST6"), "old image");
  ASSERT_EQ(chmod(Path("IMG.ST6").c_str(), 0444), 0);
  RunResult r = RunWindows({"IMG.ST4"}, dir_);
  EXPECT_EQ(r.out, CantWrite);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ReadFile(Path("IMG.ST6")), "old image");
  EXPECT_EQ(testsupport::ListDir(dir_), (std::vector<std::string>{"IMG.ST4", "IMG.ST6"}));
}

// pelkar.exe under Wine with stdout and stderr into a file of the scratch folder.
testsupport::Launch WindowsLaunch(const std::vector<std::string>& args, const std::string& cwd,
                                  const std::string& out) {
  testsupport::Launch l;
  l.command = WindowsCommand(args);
  l.cwd = cwd;
  l.stdoutPath = out;
  l.stderrToStdout = true;
  l.watched = {cwd};
  return l;
}

// True once process pid holds path open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator(fds, error)) {
    std::error_code unreadable;
    if (fs::read_symlink(fd.path(), unreadable) == path) return true;
  }
  return false;
}

// Wine hands a SIGINT to the program as Ctrl-C. An ST-4 file of endless zero bytes keeps the
// trailer's number read skipping blanks for ever; the break ends that with 255 and no report.
TEST_F(WindowsOnlyTest, ABreakEndsTheRunWith255AndNoReport) {
  testsupport::Process program(WindowsLaunch({"Z:\\dev\\zero"}, dir_, Path("out.txt")));
  ASSERT_TRUE(program.WaitFor("the program opens its input",
                              [&] { return HoldsOpen(program.Pid(), "/dev/zero"); }));
  kill(program.Pid(), SIGINT);
  RunResult r = program.Finish();
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(ReadFile(Path("out.txt")), "");
  EXPECT_EQ(testsupport::ListDir(dir_), std::vector<std::string>{"out.txt"});
}

// The wineserver of the Wine prefix that tools/wine-run gives program (WINEPREFIX, or the one
// in the nearest folder above it with a CMakeCache.txt): the process that closes a Windows
// process's handles, after the process itself has ended. -1 when none runs.
pid_t WineServerOf(const std::string& program) {
  std::string prefix;
  if (const char* named = std::getenv("WINEPREFIX"); named != nullptr && *named != '\0') {
    prefix = named;
  } else {
    fs::path folder = fs::path(program).parent_path();
    while (!folder.empty() && folder != folder.root_path() &&
           !fs::exists(folder / "CMakeCache.txt"))
      folder = folder.parent_path();
    prefix = (folder / "wine-prefix").string();
  }
  const std::string wanted = "WINEPREFIX=" + prefix;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", error)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::ReadFile("/proc/" + pid + "/comm").rfind("wineserver", 0) != 0) continue;
    const std::string environ = testsupport::ReadFile("/proc/" + pid + "/environ");
    for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
      if (environ.compare(at, wanted.size() + 1, wanted + '\0') == 0) return std::stoi(pid);
      if (environ.find('\0', at) == std::string::npos) break;
    }
  }
  return -1;
}

// True once pid holds IMG.ST4 of the scratch folder open and its staged .IMG.ST6 file holds the
// header: the second pass of a conversion whose input is a FIFO that still has a writer waits.
bool InTheSecondPassOf(pid_t pid, const std::string& input) {
  int inputs = 0;
  bool header = false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const fs::directory_entry& fd : fs::directory_iterator(fds, error)) {
    std::error_code unreadable;
    const fs::path target = fs::read_symlink(fd.path(), unreadable);
    if (target == input) ++inputs;
    if (target.filename().string().rfind(".IMG.ST6.", 0) == 0 &&
        fs::file_size(target, unreadable) == 2048)
      header = true;
  }
  return header && inputs > 0;
}

// Wine opens a FIFO without waiting for a writer, and a read with no data waits. So the second
// pass waits while the writer holds the FIFO open, with the header already in the staged file:
// the break must remove that file before the process ends. Every handle of it is closed first,
// so that the removal does not wait for the system to close them after the process: the
// second round makes the wineserver slow, so that a file left to the end of the process would
// still be there when the test looks.
class WindowsFifoTest : public WindowsOnlyTest {
 protected:
  void TearDown() override {
    CloseWriter();
    WindowsOnlyTest::TearDown();
  }

  // Starts pelkar.exe on IMG.ST4, a FIFO that writer_ holds open, writes an image into it and
  // waits until the program waits in its second pass with the header written.
  void StartInTheSecondPass(std::unique_ptr<testsupport::Process>& program) {
    CloseWriter();
    unlink(Path("IMG.ST4").c_str());
    unlink(Path("out.txt").c_str());
    ASSERT_EQ(mkfifo(Path("IMG.ST4").c_str(), 0644), 0);
    // Held open for reading and writing, the FIFO has a writer before the program opens it: the
    // program never meets its end, however early it reads.
    writer_ = open(Path("IMG.ST4").c_str(), O_RDWR);
    ASSERT_GE(writer_, 0);
    program = std::make_unique<testsupport::Process>(
        WindowsLaunch({"IMG.ST4"}, dir_, Path("out.txt")));
    const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
    ASSERT_EQ(write(writer_, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    ASSERT_TRUE(program->WaitFor("the second pass waits with the header written", [&] {
      return InTheSecondPassOf(program->Pid(), Path("IMG.ST4"));
    }));
  }

  void CloseWriter() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }

  int writer_ = -1;
};

TEST_F(WindowsFifoTest, ABreakWhileTheSecondPassWaitsRemovesTheImage) {
  for (bool slowServer : {false, true}) {
    const std::string what = slowServer ? "with a slow wineserver" : "";
    std::unique_ptr<testsupport::Process> program;
    StartInTheSecondPass(program);
    if (HasFatalFailure()) return;

    std::unique_ptr<testsupport::Process> tracer;
    if (slowServer) {
      const pid_t server = WineServerOf(PELKAR_WINDOWS_PROGRAM);
      if (server < 0 || !testsupport::HaveStrace()) {
        GTEST_SKIP() << "no wineserver of this prefix to slow down, or no strace";
      }
      testsupport::Launch l;
      l.command = {"strace", "-qq",
                   "-o",     "/dev/null",
                   "-p",     std::to_string(server),
                   "-e",     "trace=epoll_wait,epoll_pwait,poll,ppoll",
                   "-e",     "inject=epoll_wait,epoll_pwait,poll,ppoll:delay_exit=30000"};
      tracer = std::make_unique<testsupport::Process>(l);
      ASSERT_TRUE(tracer->WaitFor("strace slows the wineserver down", [&] {
        const std::string status = ReadFile("/proc/" + std::to_string(server) + "/status");
        const size_t at = status.find("TracerPid:\t");
        return at != std::string::npos && status.compare(at + 11, 2, "0\n") != 0;
      }));
    }
    kill(program->Pid(), SIGINT);
    RunResult r = program->Finish();
    const std::vector<std::string> left = testsupport::ListDir(dir_);  // at once
    if (tracer) {
      kill(tracer->Pid(), SIGINT);  // strace lets the wineserver go
      tracer->Finish();
    }
    CloseWriter();
    EXPECT_EQ(r.exitCode, 255) << what;
    EXPECT_EQ(ReadFile(Path("out.txt")), "") << what;
    EXPECT_EQ(left, (std::vector<std::string>{"IMG.ST4", "out.txt"})) << what;
  }
}

// The staged file is marked for deletion while it is written: a process killed outright, which
// runs no handler, leaves it to the system, which removes it when it closes the process's
// handles (Wine's server, after the process).
TEST_F(WindowsFifoTest, AKilledRunLeavesNoStagedFile) {
  std::unique_ptr<testsupport::Process> program;
  StartInTheSecondPass(program);
  if (HasFatalFailure()) return;
  kill(program->Pid(), SIGKILL);
  RunResult r = program->Finish();
  const std::vector<std::string> expected = {"IMG.ST4", "out.txt"};
  const bool removed = testsupport::PollUntil([&] { return testsupport::ListDir(dir_) == expected; });
  CloseWriter();
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(removed) << testsupport::FolderReport(dir_);
  EXPECT_EQ(ReadFile(Path("out.txt")), "");
}

// A name from the POSIX side that is no UTF-8 reaches pelkar.exe as Wine makes it (U+FFFD for
// each invalid byte), and never as a look-alike: with no file of that name, nothing is converted.
TEST_F(WindowsOnlyTest, ANameOfInvalidBytesConvertsNoLookalike) {
  const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
  for (const char* name : {"M\xc3\xbcller.ST4", "Muller.ST4", "Mller.ST4", "M?ller.ST4", "a.ST4"})
    WriteFile(Path(name), image);
  const std::vector<std::string> before = testsupport::ListDir(dir_);
  for (const std::string& arg : {std::string("M\xfcller.ST4"), std::string("\xe1.ST4")}) {
    RunResult r = RunWindows({arg}, dir_);
    EXPECT_EQ(r.exitCode, 1) << arg;
    EXPECT_NE(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::ListDir(dir_), before) << arg;
  }
}

// Wine's escapes for the cursor taken out of what a console showed on a pseudo-terminal: a move
// to the right stands for blanks; line ends without their CR.
std::string ConsoleText(const std::string& shown) {
  std::string text;
  for (size_t k = 0; k < shown.size(); ++k) {
    if (shown[k] == '\r') continue;
    if (shown[k] != '\x1b' || k + 1 >= shown.size()) {
      text += shown[k];
      continue;
    }
    if (shown[k + 1] == ']') {  // a title, up to BEL
      k = shown.find('\a', k);
      if (k == std::string::npos) break;
      continue;
    }
    size_t end = k + 2;
    while (end < shown.size() && (shown[end] < '@' || shown[end] > '~')) ++end;
    if (end < shown.size() && shown[end] == 'C') {
      const std::string count = shown.substr(k + 2, end - k - 2);
      text.append(count.empty() ? 1 : std::stoul(count), ' ');
    }
    k = end;
  }
  return text;
}

// pelkar.exe on a console window: script gives it a pseudo-terminal, which Wine takes for one.
// The characters shown are those of the POSIX build's bytes, a character cut by the text
// buffer shown whole, and a byte that is no UTF-8 shown as U+FFFD.
TEST_F(WindowsOnlyTest, AConsoleShowsTheCharactersOfTheReport) {
  if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
  std::string longName;
  for (int k = 0; k < 43; ++k) longName += "\xe5\xa4\xa9";
  struct Case {
    std::string arg;
    bool input;           // the file exists
    std::string invalid;  // what the console shows as U+FFFD
  } cases[] = {
      {"M\xc3\xbcller.ST4", true, ""},
      {"\xce\xa9mega.ST4", true, ""},
      {"\xe6\x98\x9f\xe9\x9b\xb2.ST4", true, ""},
      {longName.substr(0, 120) + ".ST4", false, ""},  // cut by the 128-byte buffer
      {longName + ".ST4", false, "\xe5"},               // cut by the 127-byte tail
  };
  const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.input) WriteFile(Path(c.arg), image);
    testsupport::RunOptions options;
    options.cwd = dir_;
    std::string expected = testsupport::RunPelkar({c.arg}, options).out;
    if (!c.invalid.empty()) {
      const size_t at = expected.find(c.invalid + "\"");
      ASSERT_NE(at, std::string::npos) << expected;
      expected.replace(at, c.invalid.size(), "\xef\xbf\xbd");
    }
    expected = ConsoleText(expected);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (c.input) WriteFile(Path(c.arg), image);
    // Wide columns: no line of the report wraps.
    const std::string line = std::string("stty cols 1000 rows 50; exec '") + PELKAR_WINE_RUN + "' '" +
                             PELKAR_WINDOWS_PROGRAM + "' '" + c.arg + "'";
    testsupport::Launch l;
    l.command = {"script", "-qec", line, "/dev/null"};
    l.cwd = dir_;
    RunResult r = testsupport::Run(l);
    EXPECT_EQ(r.exitCode, c.input ? 0 : 1) << c.arg;
    EXPECT_EQ(ConsoleText(r.out), expected) << c.arg;
  }
}

// A full tmpfs seen through Z:, with no room at all and with room for the header only.
TEST_F(WindowsOnlyTest, AFullDiskLeavesNoImage) {
  const std::string mnt = Path("mnt");
  if (!testsupport::MountTmpfs(mnt, "256k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  const std::string image = MakeST4(PatternPixels(), Trailers()[0]);
  for (long room : {0L, 8192L}) {
    WriteFile(mnt + "/IMG.ST4", image);
    testsupport::FillUp(mnt);
    const std::string filler = mnt + "/filler";
    struct stat st;
    ASSERT_EQ(stat(filler.c_str(), &st), 0);
    ASSERT_EQ(truncate(filler.c_str(), st.st_size > room ? st.st_size - room : 0), 0);
    for (const std::string& arg :
         {std::string("IMG.ST4"), "Z:" + testsupport::DosPath(mnt) + "\\img.st4"}) {
      RunResult r = RunWindows({arg}, mnt);
      EXPECT_EQ(r.out, CantWrite) << room << " " << arg;
      EXPECT_EQ(r.exitCode, 1) << room << " " << arg;
      EXPECT_EQ(testsupport::ListDir(mnt), (std::vector<std::string>{"IMG.ST4", "filler"}))
          << room << " " << arg;
      EXPECT_TRUE(testsupport::SameBytes(ReadFile(mnt + "/IMG.ST4"), image));
    }
    unlink(filler.c_str());
  }
  testsupport::Unmount(mnt);
}

}  // namespace
