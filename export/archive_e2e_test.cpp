// End to end: pelkar-export on folders. The walk and the mirrored tree, inputs that would
// write the same outputs, --skip-existing, the report order with worker processes, the
// progress line on a terminal, the summary and exit codes, and signals with workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/run_export.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testing::RunExport;
using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RemoveTree;
using testsupport::RunResult;
using testsupport::WriteFile;

using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string Summary(int converted, int skipped, int failed) {
  return "pelkar-export: " + std::to_string(converted) + " converted, " + std::to_string(skipped) +
         " skipped, " + std::to_string(failed) + " failed\n";
}

// An ST-6 file of the given size with pixel k = k x seed mod 65536 and a note.
std::string MakeSt6(int height, int width, const std::string& note = "", unsigned seed = 7) {
  std::string text = "ST-6 Image\n\rHeight = " + std::to_string(height) +
                     "\n\rWidth = " + std::to_string(width) +
                     "\n\rExposure = 3000\n\rBackground = 100\n\rRange = 60000\n\r";
  if (!note.empty()) text += "Note = Converted ST-4 Image. " + note + "\n\r";
  text += "End\n\r\x1a";
  text.resize(2048, '\0');
  for (int k = 0; k < height * width; ++k) {
    const unsigned value = static_cast<unsigned>(k) * seed % 65536u;
    text += static_cast<char>(value & 255);
    text += static_cast<char>(value >> 8);
  }
  return text;
}

// Every path under dir (relative, folders ending in '/'), sorted.
Names Tree(const std::string& dir, const std::string& prefix = "") {
  Names all;
  for (const std::string& name : ListDir(dir)) {
    struct stat st {};
    lstat((dir + "/" + name).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      all.push_back(prefix + name + "/");
      for (const std::string& below : Tree(dir + "/" + name, prefix + name + "/"))
        all.push_back(below);
    } else {
      all.push_back(prefix + name);
    }
  }
  return all;
}

// What a run may change of every entry under dir: inode, size, contents' and entry's times.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> state;
  for (const std::string& path : Tree(dir)) {
    struct stat st {};
    lstat((dir + "/" + path).c_str(), &st);
    state[path] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                  " " + std::to_string(st.st_ctim.tv_sec) + "." +
                  std::to_string(st.st_ctim.tv_nsec);
  }
  return state;
}

// pelkar-export started in the scratch folder, in a process group of its own when asked, with
// standard error on a terminal when one is given.
testsupport::Launch Started(const std::vector<std::string>& args, const std::string& cwd,
                            bool ownGroup, int terminal = -1) {
  testsupport::Launch l;
  l.command = testing::ExportCommand(args);
  l.cwd = cwd;
  l.ownProcessGroup = ownGroup;
  l.terminal = terminal;
  l.watched = {cwd};
  return l;
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  for (const std::string& name : ListDir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's pid.
    if (std::stol(stat.substr(close + 4)) == pid) children.push_back(std::stoi(name));
  }
  return children;
}

class ArchiveTest : public testsupport::ScratchDir {
 protected:
  RunResult Export(const std::vector<std::string>& args) { return RunExport(args, {dir_, -1, ""}); }
  void Mkdir(const std::string& name) { ASSERT_EQ(mkdir(Path(name).c_str(), 0755), 0) << name; }
};

TEST_F(ArchiveTest, TheWalkAndTheMirroredTree) {
  const std::string st6 = MakeSt6(4, 6, "walk");
  for (const char* folder : {"in", "in/b", "in/b/deep", "in/a", "in/empty", "out", "flat"})
    Mkdir(folder);
  for (const char* name : {"in/z.ST6", "in/m.st6", "in/B.St6", "in/b/x.ST6", "in/b/deep/y.ST6",
                           "in/a/w.ST6", "in/.hidden.ST6", "in/a/.w.ST6"})
    WriteFile(Path(name), st6);
  WriteFile(Path("in/notes.txt"), "not an image");
  WriteFile(Path("in/b/image.fits"), "not an input");
  ASSERT_EQ(symlink("z.ST6", Path("in/link.ST6").c_str()), 0);  // a link to a file counts
  ASSERT_EQ(symlink("..", Path("in/a/up").c_str()), 0);         // a link to a folder does not
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    RemoveTree(Path("out"));
    Mkdir("out");
    RunResult r = Export({"-r", "-j", jobs, "-o", "out", "in"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Each folder's files in byte order, then its subfolders in byte order, depth first.
    EXPECT_EQ(r.out,
              "in/B.St6 -> out/B.fits, out/B.png\n"
              "in/link.ST6 -> out/link.fits, out/link.png\n"
              "in/m.st6 -> out/m.fits, out/m.png\n"
              "in/z.ST6 -> out/z.fits, out/z.png\n"
              "in/a/w.ST6 -> out/a/w.fits, out/a/w.png\n"
              "in/b/x.ST6 -> out/b/x.fits, out/b/x.png\n"
              "in/b/deep/y.ST6 -> out/b/deep/y.fits, out/b/deep/y.png\n");
    EXPECT_EQ(r.err, Summary(7, 0, 0));
    EXPECT_EQ(Tree(Path("out")),
              (Names{"B.fits", "B.png", "a/", "a/w.fits", "a/w.png", "b/", "b/deep/",
                     "b/deep/y.fits", "b/deep/y.png", "b/x.fits", "b/x.png", "link.fits",
                     "link.png", "m.fits", "m.png", "z.fits", "z.png"}))
        << "no folder is made for a folder without images";
  }
  // Without -r only the folder's own files; without -o beside each input.
  RunResult flat = Export({"in/b", "--png-only"});
  EXPECT_EQ(flat.exitCode, 0) << flat.err;
  EXPECT_EQ(flat.out, "in/b/x.ST6 -> in/b/x.png\n");
  EXPECT_FALSE(FileExists(Path("in/b/deep/y.png")));
  RunResult beside = Export({"--recursive", "--png-only", "in/b/"});
  EXPECT_EQ(beside.out, "in/b/deep/y.ST6 -> in/b/deep/y.png\n");
  EXPECT_EQ(beside.err,
            "pelkar-export: in/b/x.ST6: in/b/x.png exists (use --skip-existing to skip inputs "
            "already exported, or --force to replace it)\n" +
                Summary(1, 0, 1));
  // Files and folders mixed, in the order given; a folder with no image is noted, not failed.
  RunResult mixed = Export({"in/a/w.ST6", "-o", "flat", "in/empty", "in/b/deep"});
  EXPECT_EQ(mixed.exitCode, 0) << mixed.err;
  EXPECT_EQ(mixed.out,
            "in/a/w.ST6 -> flat/w.fits, flat/w.png\nin/b/deep/y.ST6 -> flat/y.fits, flat/y.png\n");
  EXPECT_EQ(mixed.err, "pelkar-export: in/empty: no ST-4 or ST-6 file found\n" + Summary(2, 0, 0));
  // A folder whose images are all in its subfolders: the note says what gives them.
  Mkdir("nights");
  Mkdir("nights/1994");
  WriteFile(Path("nights/1994/n.ST6"), st6);
  RunResult nested = Export({"nights", "--png-only"});
  EXPECT_EQ(nested.exitCode, 0) << nested.err;
  EXPECT_EQ(
      nested.err,
      "pelkar-export: nights: no ST-4 or ST-6 file found (its subfolders hold some: add -r)\n" +
          Summary(0, 0, 0));
}

TEST_F(ArchiveTest, SpecialFilesInAWalkedFolderFailAsWhenNamed) {
  // Named like inputs: a FIFO (no writer: an opening that waited would hang the run), a
  // socket, links to a device, to a FIFO and to nothing; beside them a plain input, and a
  // FIFO named like no input, which is none.
  Mkdir("in");
  Mkdir("in/sub");
  WriteFile(Path("in/b.ST6"), MakeSt6(2, 2));
  ASSERT_EQ(mkfifo(Path("in/a.ST4").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(Path("in/notes.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(Path("in/sub/pipe.st6").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/null", Path("in/c.st4").c_str()), 0);
  ASSERT_EQ(symlink("sub/pipe.st6", Path("in/d.ST6").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", Path("in/e.ST4").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Path("in/f.St4");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(sock);

  // In the walk's order: the folder's names in byte order, then its subfolder.
  const Names named = {"in/a.ST4", "in/b.ST6", "in/c.st4",       "in/d.ST6",
                       "in/e.ST4", "in/f.St4", "in/sub/pipe.st6"};
  const std::string failures =
      "pelkar-export: in/a.ST4: not a regular file\n"
      "pelkar-export: in/c.st4: not a regular file\n"
      "pelkar-export: in/d.ST6: not a regular file\n"
      "pelkar-export: in/e.ST4: No such file or directory\n"
      "pelkar-export: in/f.St4: not a regular file\n"
      "pelkar-export: in/sub/pipe.st6: not a regular file\n";
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    for (const bool walked : {true, false}) {
      SCOPED_TRACE(walked ? "walked" : "named");
      unlink(Path("in/b.fits").c_str());
      unlink(Path("in/b.png").c_str());
      std::vector<std::string> args = {"-j", jobs};
      if (walked) {
        args.insert(args.end(), {"-r", "in"});
      } else {
        args.insert(args.end(), named.begin(), named.end());
      }
      RunResult r = Export(args);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(r.out, "in/b.ST6 -> in/b.fits, in/b.png\n");
      EXPECT_EQ(r.err, failures + Summary(1, 0, 6));
      EXPECT_EQ(Tree(Path("in")), (Names{"a.ST4", "b.ST6", "b.fits", "b.png", "c.st4", "d.ST6",
                                         "e.ST4", "f.St4", "notes.txt", "sub/", "sub/pipe.st6"}));
    }
  }
}

TEST_F(ArchiveTest, AMirroredFolderThatCannotBeMade) {
  Mkdir("in");
  Mkdir("in/sub");
  Mkdir("out");
  WriteFile(Path("in/a.ST6"), MakeSt6(2, 2));
  WriteFile(Path("in/sub/b.ST6"), MakeSt6(2, 2));
  WriteFile(Path("out/sub"), "a file where the mirrored folder would go");
  RunResult r = Export({"-r", "-o", "out", "in"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "in/a.ST6 -> out/a.fits, out/a.png\n");
  EXPECT_EQ(r.err,
            "pelkar-export: in/sub/b.ST6: cannot make the folder out/sub: Not a directory\n" +
                Summary(1, 0, 1));
}

TEST_F(ArchiveTest, InputsThatWouldWriteTheSameOutputs) {
  Mkdir("in");
  Mkdir("other");
  Mkdir("out");
  const std::string st6 = MakeSt6(3, 3);
  WriteFile(Path("in/M51.ST4"), ReadFile(PELKAR_SAMPLE));
  WriteFile(Path("in/M51.ST6"), st6);
  WriteFile(Path("in/N.ST6"), st6);
  WriteFile(Path("in/N.st6"), st6);
  WriteFile(Path("other/N.ST6"), st6);
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    RemoveTree(Path("out"));
    Mkdir("out");
    // The first in input order is exported; the others are refused, naming it, whichever
    // worker would have taken them.
    RunResult r = Export({"-j", jobs, "-o", "out", "in", "./other/", "in/N.ST6"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out,
              "in/M51.ST4 -> out/M51.fits, out/M51.png\nin/N.ST6 -> out/N.fits, out/N.png\n");
    EXPECT_EQ(r.err,
              "pelkar-export: in/M51.ST6: out/M51.fits is also the output of in/M51.ST4, which "
              "comes first\n"
              "pelkar-export: in/N.st6: out/N.fits is also the output of in/N.ST6, which comes "
              "first\n"
              "pelkar-export: ./other/N.ST6: out/N.fits is also the output of in/N.ST6, which "
              "comes first\n"
              "pelkar-export: in/N.ST6: out/N.fits is also the output of in/N.ST6, which comes "
              "first\n" +
                  Summary(2, 0, 4));
    EXPECT_EQ(ListDir(Path("out")), (Names{"M51.fits", "M51.png", "N.fits", "N.png"}));
  }
  // The same output folder however it is spelled; beside the inputs, each its own folder.
  RunResult spelled = Export({"--force", "-o", "out/../out", "in/N.ST6", "-j2", "other"});
  EXPECT_EQ(spelled.err,
            "pelkar-export: other/N.ST6: out/../out/N.fits is also the output of in/N.ST6, which "
            "comes first\n" +
                Summary(1, 0, 1));
  RunResult beside = Export({"in/N.ST6", "other/N.ST6", "--png-only"});
  EXPECT_EQ(beside.exitCode, 0) << beside.err;
}

TEST_F(ArchiveTest, SkipExistingResumesAndChangesNothing) {
  Mkdir("in");
  Mkdir("in/sub");
  Mkdir("out");
  std::vector<std::string> names;
  for (int k = 0; k < 12; ++k) {
    names.push_back((k < 6 ? "in/" : "in/sub/") + std::string("I") + std::to_string(k) + ".ST6");
    WriteFile(Path(names.back()),
              MakeSt6(5, 7, "frame " + std::to_string(k), 7 + 2u * static_cast<unsigned>(k)));
  }
  // A first run that ends early: some inputs done, the rest not.
  RunResult first = Export({"-o", "out", "in/I0.ST6", "in/I3.ST6"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  for (const char* index : {"", "--index"}) {
    SCOPED_TRACE(index);
    std::vector<std::string> args = {"-r", "-o", "out", "--skip-existing", "in"};
    if (*index) args.push_back(index);
    RunResult resumed = Export(args);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
    if (!*index) {
      EXPECT_EQ(resumed.err, Summary(10, 2, 0));
      EXPECT_EQ(std::count(resumed.out.begin(), resumed.out.end(), '\n'), 10) << resumed.out;
      EXPECT_EQ(resumed.out.find("in/I0.ST6"), std::string::npos) << "I0 was skipped";
    }
    // Every output there: a second rerun converts nothing and changes no file at all.
    Export(args);
    const auto before = Snapshot(dir_);
    RunResult again = Export(args);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, Summary(0, 12, 0));
    EXPECT_EQ(Snapshot(dir_), before);
  }
  EXPECT_TRUE(FileExists(Path("out/index.html")));
  EXPECT_TRUE(FileExists(Path("out/sub/index.html")));
  // An input with only some of its outputs (a run killed between its renames) gets the ones
  // it lacks and keeps the others; without --skip-existing its existing output is refused.
  unlink(Path("out/sub/I7.png").c_str());
  const std::string fits = ReadFile(Path("out/sub/I7.fits"));
  RunResult refused = Export({"-o", "out/sub", "in/sub/I7.ST6"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "pelkar-export: in/sub/I7.ST6: out/sub/I7.fits exists (use --force to replace it)\n" +
                Summary(0, 0, 1));
  RunResult partial = Export({"-r", "-o", "out", "--skip-existing", "in"});
  EXPECT_EQ(partial.exitCode, 0) << partial.err;
  EXPECT_EQ(partial.out, "in/sub/I7.ST6 -> out/sub/I7.png\n");
  EXPECT_EQ(partial.err, Summary(1, 11, 0));
  EXPECT_EQ(ReadFile(Path("out/sub/I7.fits")), fits);
  EXPECT_TRUE(FileExists(Path("out/sub/I7.png")));
}

TEST_F(ArchiveTest, ReportLinesInInputOrderWithWorkers) {
  Mkdir("in");
  // Large images first and small ones after, so that workers finish out of order; some
  // inputs fail.
  std::vector<std::string> expectedOut;
  std::vector<std::string> expectedErr;
  const std::string big = MakeSt6(700, 700);
  const std::string small = MakeSt6(2, 3);
  for (int k = 0; k < 40; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "in/F%02d.ST6", k);
    const std::string stem = std::string(name).substr(0, 6);
    if (k % 9 == 4) {
      WriteFile(Path(name), small.substr(0, 2055));
      expectedErr.push_back(std::string("pelkar-export: ") + name +
                            ": the file is 2055 bytes, shorter than the 2060 its header gives "
                            "(2048 + 2 x 2 x 3)");
      continue;
    }
    WriteFile(Path(name), k < 4 ? big : small);
    expectedOut.push_back(std::string(name) + " -> " + stem + ".fits, " + stem + ".png");
  }
  std::string out;
  for (const std::string& line : expectedOut) out += line + "\n";
  std::string err;
  for (const std::string& line : expectedErr) err += line + "\n";
  for (const char* jobs : {"1", "8"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    for (const std::string& name : ListDir(Path("in")))
      if (!name.ends_with(".ST6")) unlink(Path("in/" + name).c_str());
    RunResult r = Export({"--jobs", jobs, "in"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err + Summary(static_cast<int>(expectedOut.size()), 0,
                                   static_cast<int>(expectedErr.size())));
  }
}

TEST_F(ArchiveTest, SummaryAndExitCodes) {
  Mkdir("in");
  WriteFile(Path("in/a.ST6"), MakeSt6(2, 2));
  WriteFile(Path("in/b.ST6"), MakeSt6(2, 2));
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string lastLine;
  };
  const Case cases[] = {
      {{"in"}, 0, Summary(2, 0, 0)},
      {{"in", "--skip-existing"}, 0, Summary(0, 2, 0)},
      {{"in"}, 1, Summary(0, 0, 2)},  // the outputs exist
      {{"in", "--force", "in/missing.ST6"}, 1, Summary(2, 0, 1)},
      {{"--skip-existing", "in", "in/a.ST6"}, 1, Summary(0, 2, 1)},  // a.ST6 twice
      // Not skipped: an input that is gone, an input that is its own output.
      {{"--skip-existing", "in/gone.ST6"}, 1, Summary(0, 0, 1)},
      {{"--skip-existing", "--fits-only", "in/a.fits"}, 1, Summary(0, 0, 1)},
      {{"in", "--jobs=0"}, 2, "Try 'pelkar-export --help' for more information.\n"},
  };
  WriteFile(Path("in/gone.fits"), "left from an earlier run");
  WriteFile(Path("in/gone.png"), "left from an earlier run");
  for (const Case& c : cases) {
    RunResult r = Export(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(r.err.ends_with(c.lastLine)) << r.err;
  }
}

TEST_F(ArchiveTest, AProgressLineOnATerminalOnly) {
  Mkdir("in");
  const std::string st6 = MakeSt6(300, 300);
  for (int k = 0; k < 30; ++k) WriteFile(Path("in/P" + std::to_string(k) + ".ST6"), st6);
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 60;
  size.ws_row = 24;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  testsupport::Process s(Started({"-j", "2", "in"}, dir_, false, slave));
  close(slave);
  std::string terminal;
  // The terminal's side ends (EIO) when the program and its workers have closed it.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    pollfd fd = {master, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    terminal.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  RunResult r = s.Finish();
  EXPECT_EQ(r.exitCode, 0) << terminal;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 30) << "the report lines stay clean";
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // Drawn in place: "0/30, in/P0.ST6" first, each drawing erased first and narrower than
  // the terminal, and erased before the summary.
  EXPECT_TRUE(terminal.starts_with("\r\x1b[K0/30, in/P0.ST6\r\x1b[K")) << terminal;
  std::string summary = Summary(30, 0, 0);
  summary.insert(summary.size() - 1, "\r");
  EXPECT_TRUE(terminal.ends_with("\r\x1b[K" + summary)) << terminal;
  for (std::size_t at = 0; (at = terminal.find("\r\x1b[K", at)) != std::string::npos;) {
    at += 4;
    const std::string line = terminal.substr(at, terminal.find('\r', at) - at);
    if (line == summary.substr(0, summary.size() - 2)) continue;
    EXPECT_LT(line.size(), 60u) << "wider than the terminal: " << line;
    EXPECT_NE(line.find("/30"), std::string::npos) << line;
  }
  // Not a terminal: no progress line, nothing but the summary.
  for (const std::string& name : ListDir(Path("in")))
    if (!name.ends_with(".ST6")) unlink(Path("in/" + name).c_str());
  RunResult piped = Export({"-j", "2", "in"});
  EXPECT_EQ(piped.err, Summary(30, 0, 0));
}

TEST_F(ArchiveTest, ASignalEndsTheWorkersAndLeavesEachInputWholeOrEmpty) {
  Mkdir("in");
  const std::string st6 = MakeSt6(512, 512);
  WriteFile(Path("in/S000.ST6"), st6);
  for (int k = 1; k < 300; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "in/S%03d.ST6", k);
    ASSERT_EQ(link(Path("in/S000.ST6").c_str(), Path(name).c_str()), 0);
  }
  // SIGTERM and SIGHUP to the program alone, SIGINT to its process group as a terminal's
  // break sends it.
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    RemoveTree(Path("out"));
    Mkdir("out");
    testsupport::Process s(Started({"-j", "4", "-o", "out", "in"}, dir_, true));
    // The first line says the workers are under way.
    ASSERT_TRUE(s.WaitFor("the first line",
                          [&] { return s.OutputSoFar().find('\n') != std::string::npos; }));
    const std::vector<pid_t> workers = ChildrenOf(s.Pid());
    EXPECT_EQ(workers.size(), 4u);
    kill(signo == SIGINT ? -s.Pid() : s.Pid(), signo);
    RunResult r = s.Finish();
    EXPECT_EQ(r.signal, signo) << "the export ended before the signal came: " << r.err;
    for (pid_t worker : workers) {
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (kill(worker, 0) == 0 && Clock::now() < deadline) usleep(10000);
      EXPECT_NE(kill(worker, 0), 0)
          << "worker " << worker
          << " outlived the program: " << ReadFile("/proc/" + std::to_string(worker) + "/stat");
    }
    // No temporary; each input has both outputs, whole, or none; every input reported has both.
    const std::string fits = ReadFile(Path("out/S000.fits"));
    std::set<std::string> stems;
    for (const std::string& name : ListDir(Path("out"))) {
      EXPECT_NE(name[0], '.') << "a temporary is left: " << name;
      stems.insert(name.substr(0, 4));
      if (name.ends_with(".fits")) {
        EXPECT_EQ(ReadFile(Path("out/" + name)).size(), fits.size());
      }
    }
    for (const std::string& stem : stems) {
      EXPECT_TRUE(FileExists(Path("out/" + stem + ".fits"))) << stem;
      EXPECT_TRUE(FileExists(Path("out/" + stem + ".png"))) << stem;
    }
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = r.out.find("in/S", at)) != std::string::npos; at += 4, ++lines)
      EXPECT_EQ(stems.count(r.out.substr(at + 3, 4)), 1u) << r.out.substr(at, 40);
    EXPECT_GE(lines, 1u);
    EXPECT_LT(stems.size(), 300u);
  }
}

TEST_F(ArchiveTest, AnInterruptedRunKeepsThePagesOfTheFoldersItFinished) {
  Mkdir("in");
  Mkdir("in/a");
  Mkdir("in/b");
  Mkdir("out");
  for (int k = 0; k < 3; ++k) WriteFile(Path("in/a/A" + std::to_string(k) + ".ST6"), MakeSt6(4, 4));
  WriteFile(Path("in/b/B000.ST6"), MakeSt6(512, 512));
  for (int k = 1; k < 300; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "in/b/B%03d.ST6", k);
    ASSERT_EQ(link(Path("in/b/B000.ST6").c_str(), Path(name).c_str()), 0);
  }
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    RemoveTree(Path("out"));
    Mkdir("out");
    testsupport::Process s(Started({"-r", "--index", "-j", jobs, "-o", "out", "in"}, dir_, false));
    // The page of a is written when its last input is reported, before b's first line.
    ASSERT_TRUE(s.WaitFor("the first line of in/b",
                          [&] { return s.OutputSoFar().find("in/b/") != std::string::npos; }));
    kill(s.Pid(), SIGTERM);
    RunResult r = s.Finish();
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    const std::string page = ReadFile(Path("out/a/index.html"));
    EXPECT_TRUE(page.ends_with("</html>\n")) << page;
    for (int k = 0; k < 3; ++k)
      EXPECT_NE(page.find("<h2>A" + std::to_string(k) + ".ST6</h2>"), std::string::npos) << k;
    for (const std::string& name : ListDir(Path("out/b"))) {
      EXPECT_NE(name, "index.html") << "a page of a folder left unfinished";
      EXPECT_NE(name[0], '.') << "a temporary is left: " << name;
    }
  }
}

// The pages from the top down: the -o folder, or without it the deepest folder that holds
// every input when that folder was given or lies under the working folder. A rerun refused
// for existing outputs, or another archive into the same -o, never shrinks a page.
TEST_F(ArchiveTest, PagesFromTheTopDownThatRerunsNeverShrink) {
  for (const char* folder : {"in", "in/a", "in/b", "in/b/c", "out", "work", "x", "x/p", "x/q"})
    Mkdir(folder);
  for (const char* name : {"in/a/A1.ST6", "in/a/A2.ST6", "in/b/c/C1.ST6", "x/p/P.ST6", "x/q/Q.ST6"})
    WriteFile(Path(name), MakeSt6(3, 4, name));
  RunResult first = Export({"-r", "--index", "-o", "out", "in"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const auto page = [&](const std::string& folder) {
    return FileExists(Path(folder + "/index.html")) ? ReadFile(Path(folder + "/index.html")) : "";
  };
  // Each folder's card: its cover (one of its pictures), its name and its count.
  for (const char* card :
       {"<a href=\"a/index.html\"><img src=\"a/A1.png\"", "<b>a</b><span>2 images",
        "<a href=\"b/index.html\"><img src=\"b/c/C1.png\"", "<b>b</b><span>1 image"})
    EXPECT_NE(page("out").find(card), std::string::npos) << card << page("out");
  EXPECT_NE(page("out/b").find("<a href=\"c/index.html\">"), std::string::npos);
  EXPECT_NE(page("out/b/c").find("<title>out / b / c</title>"), std::string::npos);
  EXPECT_NE(page("out/b/c").find("<a href=\"../../index.html\">out</a>"), std::string::npos);

  // Refused because their outputs exist, the images stay on their page.
  const std::string before = page("out/a");
  RunResult refused = Export({"-r", "--index", "-o", "out", "in"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(page("out/a"), before);
  for (const char* name : {"A1", "A2"})
    EXPECT_NE(page("out/a").find(std::string("<h2>") + name + ".ST6</h2>"), std::string::npos);
  // Another archive into the same -o: its folder joins the top page, the others stay.
  RunResult other = Export({"-r", "--index", "-o", "out", "x"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  for (const char* folder : {"a", "b", "p", "q"})
    EXPECT_NE(page("out").find(std::string("<a href=\"") + folder + "/index.html\">"),
              std::string::npos)
        << folder << page("out");
  EXPECT_NE(page("out").find("<p class=\"sum\">5 images"), std::string::npos) << page("out");

  // Without -o: the top is the given folder, or the inputs' common folder under the working
  // folder; elsewhere the pages stand alone and a note says how to gather them.
  RunResult beside = Export({"-r", "--index", "in"});
  EXPECT_EQ(beside.exitCode, 0) << beside.err;
  EXPECT_NE(page("in").find("<a href=\"b/index.html\">"), std::string::npos);
  EXPECT_NE(page("in/b").find("<a href=\"c/index.html\">"), std::string::npos);
  RunResult files = Export({"--index", "x/p/P.ST6", "x/q/Q.ST6"});
  EXPECT_EQ(files.exitCode, 0) << files.err;
  EXPECT_NE(page("x").find("<a href=\"p/index.html\">"), std::string::npos);
  RemoveTree(Path("x/index.html"));
  for (const char* name :
       {"x/p/P.fits", "x/p/P.png", "x/p/index.html", "x/q/Q.fits", "x/q/Q.png", "x/q/index.html"})
    unlink(Path(name).c_str());
  RunResult outside =
      RunExport({"--index", "../x/p/P.ST6", "../x/q/Q.ST6"}, {Path("work"), -1, ""});
  EXPECT_EQ(outside.exitCode, 0) << outside.err;
  EXPECT_NE(outside.err.find("pelkar-export: note: no top page: the folders of the inputs meet "
                             "only in "),
            std::string::npos)
      << outside.err;
  EXPECT_NE(outside.err.find("add -o DIR to gather the pages under DIR\n"), std::string::npos);
  EXPECT_FALSE(FileExists(Path("x/index.html")));
  EXPECT_NE(page("x/p").find("<title>p</title>"), std::string::npos);
  EXPECT_NE(page("x/q").find("<h2>Q.ST6</h2>"), std::string::npos);
}

TEST_F(ArchiveTest, AnOutputFolderInsideTheTreeIsNeverAnInput) {
  Mkdir("in");
  Mkdir("in/night");
  const std::string sample = ReadFile(PELKAR_SAMPLE);
  WriteFile(Path("in/M51.ST4"), sample);
  WriteFile(Path("in/night/M27.ST4"), sample);
  const std::vector<std::string> args = {"--st6", "-r", "--skip-existing", "-o", "in/out", "in"};
  RunResult first = Export(args);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, Summary(2, 0, 0));
  const auto before = Snapshot(dir_);
  RunResult rerun = Export(args);
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  EXPECT_EQ(rerun.out, "");
  EXPECT_EQ(rerun.err, Summary(0, 2, 0)) << "the outputs are not taken for inputs";
  EXPECT_EQ(Snapshot(dir_), before);
  EXPECT_FALSE(FileExists(Path("in/out/out")));
  // Given as a folder to read, the output folder is passed over with a note.
  RunResult itself = Export({"--st6", "-o", "in/out", "in/out"});
  EXPECT_EQ(itself.exitCode, 0) << itself.err;
  EXPECT_EQ(itself.err, "pelkar-export: in/out: the output folder (-o) is not read as input\n" +
                            Summary(0, 0, 0));
}

TEST_F(ArchiveTest, NamesWithControlCharactersAreOneQuotedLine) {
  Mkdir("in");
  const std::string st6 = MakeSt6(4, 6, "names");
  WriteFile(Path("in/two\nlines.ST6"), st6);
  WriteFile(Path("in/S\x81"
                 "d.ST6"),
            st6);  // a DOS-era byte, not UTF-8
  WriteFile(Path("in/bad\x1b[31m.ST6"), "not an image");
  RunResult r = Export({"-j", "1", "in"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "'in/S'$'\\201''d.ST6' -> 'in/S'$'\\201''d.fits', 'in/S'$'\\201''d.png'\n"
            "'in/two'$'\\n''lines.ST6' -> 'in/two'$'\\n''lines.fits', "
            "'in/two'$'\\n''lines.png'\n");
  EXPECT_EQ(r.err,
            "pelkar-export: 'in/bad'$'\\033''[31m.ST6': not an ST-6 image (it does not begin with "
            "the line \"ST-6 Image\")\n" +
                Summary(2, 0, 1));
}

// ---- Workers that die, runs that are killed, few descriptors --------------------------------

// True when a FITS file of one HDU sums to negative zero in ones' complement, as a right
// CHECKSUM card makes it.
bool ChecksumHolds(const std::string& fits) {
  if (fits.empty() || fits.size() % 2880 != 0) return false;
  std::uint64_t sum = 0;
  for (std::size_t at = 0; at < fits.size(); at += 4) {
    const auto byte = [&](std::size_t k) {
      return std::uint64_t{static_cast<unsigned char>(fits[at + k])};
    };
    sum += byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    sum = (sum & 0xffffffffu) + (sum >> 32);
  }
  return sum == 0xffffffffu;
}

// n ST-4 inputs, in/F1.ST4 and on, and pelkar's own ST-6 image of them.
struct St4Archive {
  std::set<std::string> stems;
  std::string st6;
};

class WorkerDeathTest : public ArchiveTest {
 protected:
  St4Archive MakeInputs(int n) {
    Mkdir("in");
    Mkdir("pelkar");
    const std::string st4 = ReadFile(PELKAR_SAMPLE);
    WriteFile(Path("pelkar/IMAGE.ST4"), st4);
    const RunResult pelkar = testsupport::RunPelkar({"IMAGE.ST4"}, {Path("pelkar"), -1, ""});
    EXPECT_EQ(pelkar.exitCode, 0) << pelkar.out << pelkar.err;
    St4Archive archive{{}, ReadFile(Path("pelkar/IMAGE.ST6"))};
    for (int k = 1; k <= n; ++k) {
      const std::string stem = "F" + std::to_string(k);
      WriteFile(Path("in/" + stem + ".ST4"), st4);
      archive.stems.insert(stem);
    }
    return archive;
  }

  // What is wrong with out/ after a run: an input with a line lacks an output or has one not
  // whole; with all, an input lacks an output; anything but outputs is there.
  std::string WhatIsWrong(const St4Archive& archive, const std::string& out, bool all) {
    std::ostringstream why;
    std::set<std::string> reported;
    for (std::size_t at = 0; (at = out.find("in/F", at)) != std::string::npos;) {
      const std::size_t end = out.find(".ST4 -> ", at);
      if (end == std::string::npos) break;
      reported.insert(out.substr(at + 3, end - at - 3));
      at = end;
    }
    if (all) reported.insert(archive.stems.begin(), archive.stems.end());
    for (const std::string& name : Tree(Path("out"))) {
      const std::size_t dot = name.find('.');
      const std::string stem = name.substr(0, dot);
      const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
      if (!archive.stems.count(stem) ||
          (extension != ".fits" && extension != ".png" && extension != ".ST6")) {
        why << " left " << name;
        continue;
      }
      const std::string bytes = ReadFile(Path("out/" + name));
      if (extension == ".ST6" && bytes != archive.st6) why << " " << name << " is not pelkar's";
      if (extension == ".fits" && !ChecksumHolds(bytes)) why << " " << name << " is not whole";
      if (extension == ".png" && !bytes.ends_with(std::string("IEND\xae\x42\x60\x82", 8)))
        why << " " << name << " is not whole";
    }
    for (const std::string& stem : reported)
      for (const char* extension : {".fits", ".png", ".ST6"})
        if (!FileExists(Path("out/" + stem + extension)))
          why << " " << stem << extension << " is missing";
    return why.str();
  }
};

// SIGKILL at a random moment of a 400-input run. To one worker: its inputs go to another
// worker, every input is converted and reported once, and nothing else is left. To the whole
// run: every line it gave names an input whose outputs are whole, the workers end with it, and
// what it left staged goes with the next run in the folder, which converts the rest.
TEST_F(WorkerDeathTest, SigkillAtRandomToAWorkerOrToTheWholeRun) {
  const St4Archive archive = MakeInputs(400);
  const unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
  std::mt19937 random(seed);
  for (bool wholeRun : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      const std::size_t after = std::uniform_int_distribution<std::size_t>(0, 300)(random);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " +
                   (wholeRun ? "the run" : "a worker") + " killed after " + std::to_string(after) +
                   " lines");
      RemoveTree(Path("out"));
      testsupport::Process run(Started({"-j", "4", "--st6", "-o", "out", "in"}, dir_, false));
      // The workers as they were when the lines were seen: one of them may end before the kill.
      std::vector<pid_t> workers;
      ASSERT_TRUE(run.WaitFor("the lines before the kill", [&] {
        workers = ChildrenOf(run.Pid());
        if (workers.empty()) return false;
        const std::string& out = run.OutputSoFar();
        const auto lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
        return lines >= after && lines < 400;
      }));
      const pid_t victim =
          wholeRun
              ? run.Pid()
              : workers[std::uniform_int_distribution<std::size_t>(0, workers.size() - 1)(random)];
      // A worker may have answered its last batch and ended by now (ESRCH): the run is then
      // ending whole, as the checks below find.
      if (kill(victim, SIGKILL) != 0) {
        ASSERT_TRUE(!wholeRun && errno == ESRCH) << strerror(errno);
      }
      const RunResult r = run.Finish();
      if (!wholeRun) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.err.ends_with(Summary(400, 0, 0))) << r.err;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 400);
        EXPECT_EQ(WhatIsWrong(archive, r.out, true), "");
        continue;
      }
      if (r.signal == 0 && r.exitCode == 0) {
        // The lines of a batch come at once: the run had written its last ones and ended when
        // the kill came. It is whole.
        EXPECT_EQ(WhatIsWrong(archive, r.out, true), "");
        continue;
      }
      EXPECT_EQ(r.signal, SIGKILL);
      const RunResult& killed = r;
      for (pid_t worker : workers)
        EXPECT_TRUE(testsupport::PollUntil([&] { return kill(worker, 0) != 0; }))
            << "worker " << worker << " outlived the run";
      // The lines given are true; what is left but outputs may only be the run's own staging.
      std::string left = WhatIsWrong(archive, killed.out, false);
      for (std::size_t at = 0; (at = left.find(" left ", at)) != std::string::npos;) {
        const std::size_t end = left.find(' ', at + 6);
        const std::string name = left.substr(at + 6, end == std::string::npos ? end : end - at - 6);
        if (name.rfind(".pelkar-export.", 0) == 0) {
          left.erase(at, 6 + name.size());
        } else {
          at += 6;
        }
      }
      EXPECT_EQ(left, "");
      const RunResult rerun = Export({"-j", "4", "--st6", "--skip-existing", "-o", "out", "in"});
      EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
      EXPECT_EQ(WhatIsWrong(archive, killed.out + rerun.out, true), "");
      EXPECT_NE(rerun.err.find(" skipped, 0 failed\n"), std::string::npos) << rerun.err;
    }
  }
}

// SIGKILL to the run while it publishes (stopped by strace at its N-th call that names an
// output): a run of new outputs links them straight to their names and leaves nothing staged
// under a name; a --force run over old outputs leaves its private folder, with the old outputs
// it exchanged, and the next run in the folder removes it even when it skips every input. Every
// input is left with whole outputs (old or new), and the reruns make what is missing.
TEST_F(WorkerDeathTest, ARunKilledWhilePublishingLeavesWhatTheNextRunRemoves) {
  if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  const St4Archive archive = MakeInputs(6);
  struct Case {
    bool force;        // over old outputs, which a first run made
    const char* call;  // that the run is stopped and killed at
    bool staging;      // the killed run leaves its private folder
  };
  for (const Case& c : {Case{false, "linkat", false}, Case{true, "renameat2", true}}) {
    for (int nth : {1, 2, 4}) {
      SCOPED_TRACE(std::string(c.force ? "--force over old outputs" : "new outputs") +
                   ", killed at " + c.call + " " + std::to_string(nth));
      RemoveTree(Path("out"));
      std::vector<std::string> args = {"-j", "2", "--st6", "-o", "out", "in"};
      if (c.force) {
        ASSERT_EQ(Export(args).exitCode, 0);
        args.insert(args.begin(), "--force");
      }
      const std::string log = Path("strace.log");
      testsupport::Launch launch = Started(args, dir_, false);
      launch.wrapper = testsupport::Strace(
          {"-e", std::string("trace=") + c.call, "-e",
           std::string("inject=") + c.call + ":signal=SIGSTOP:when=" + std::to_string(nth)},
          log);
      testsupport::Process traced(launch);
      const pid_t stopped = testsupport::StoppedByStrace(traced, log);
      ASSERT_GT(stopped, 0);
      ASSERT_EQ(kill(stopped, SIGKILL), 0);
      const RunResult killed = traced.Finish();
      bool staging = false;
      for (const std::string& name : Tree(Path("out")))
        staging = staging || name.rfind(".pelkar-export.", 0) == 0;
      EXPECT_EQ(staging, c.staging) << testsupport::FolderReport(Path("out"));
      if (c.staging) {
        // Every output is there, old or new: the rerun skips every input, and takes the
        // folder that the killed run left.
        const RunResult rerun = Export({"-j", "2", "--st6", "--skip-existing", "-o", "out", "in"});
        EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
        EXPECT_EQ(rerun.err, Summary(0, 6, 0));
        EXPECT_EQ(WhatIsWrong(archive, "", true), "");
        continue;
      }
      EXPECT_EQ(WhatIsWrong(archive, killed.out, false), "");
      const RunResult rerun = Export({"-j", "2", "--st6", "--skip-existing", "-o", "out", "in"});
      EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
      EXPECT_EQ(WhatIsWrong(archive, killed.out + rerun.out, true), "");
    }
  }
}

// Two runs at once into one folder: a --skip-existing run beside a --force run, or beside
// another --skip-existing run. Whatever one puts in place between the other's check and its
// link is never a failure of the --skip-existing run (it stands for the output), nor does the
// --force run fail; every input ends with whole outputs and nothing else is left.
TEST_F(WorkerDeathTest, TwoRunsAtOnceIntoOneFolderFailNoInput) {
  const St4Archive archive = MakeInputs(120);
  const std::vector<std::string> base = {"-j", "2", "--st6", "-o", "out", "in"};
  struct Pair {
    const char* first;
    const char* second;
  };
  for (const Pair& pair :
       {Pair{"--skip-existing", "--force"}, Pair{"--skip-existing", "--skip-existing"}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(pair.first) + " beside " + pair.second + ", round " +
                   std::to_string(round));
      RemoveTree(Path("out"));
      // The second run's outputs of the first inputs are there already: the first run
      // skips them, the second replaces them, and the rest they race for.
      if (round == 2) {
        ASSERT_EQ(Export({"-j", "2", "--st6", "-o", "out", "in/F1.ST4"}).exitCode, 0);
      }
      std::vector<std::string> a = base;
      std::vector<std::string> b = base;
      a.insert(a.begin(), pair.first);
      b.insert(b.begin(), pair.second);
      testsupport::Process first(Started(a, dir_, false));
      testsupport::Process second(Started(b, dir_, false));
      const RunResult one = first.Finish();
      const RunResult two = second.Finish();
      for (const RunResult* r : {&one, &two}) {
        EXPECT_EQ(r->exitCode, 0) << r->err.substr(0, 2000);
        EXPECT_NE(r->err.find(" skipped, 0 failed\n"), std::string::npos) << r->err.substr(0, 2000);
        EXPECT_EQ(r->err.find("exists"), std::string::npos) << r->err.substr(0, 2000);
      }
      EXPECT_EQ(WhatIsWrong(archive, "", true), "");
    }
  }
}

// The program's own calls for a run of new outputs, by strace -c of it alone (not its
// workers): each output costs its link and the close of its descriptor, and a batch of inputs
// one read of its answers, one write of the next jobs, one wait and one flush of the folder; so
// 400 ST-4 inputs into one folder at -j 4 (800 outputs, FITS and PNG) take at most 3 calls an
// output, the program's start included, and no rename. The counts do not depend on the load:
// the jobs go to a worker a batch at a time. And no process looks up an output's name: the
// link tells where it is taken.
TEST_F(WorkerDeathTest, TheProgramMakesAtMostThreeCallsAnOutputAndNoOneLooksUpItsName) {
  if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized program makes calls of its own";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "a sanitized program makes calls of its own";
#endif
#endif
  MakeInputs(400);
  const std::string log = Path("calls.log");
  testsupport::Launch launch = Started({"-j", "4", "-o", "out", "in"}, dir_, false);
  launch.wrapper = {"strace", "-qq", "-c", "-o", log};
  const RunResult r = testsupport::Run(launch);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.err, Summary(400, 0, 0));
  std::map<std::string, long> calls;
  std::ifstream counts(log);
  for (std::string line; std::getline(counts, line);) {
    std::istringstream words(line);
    std::vector<std::string> columns;
    for (std::string word; words >> word;) columns.push_back(word);
    // % time, seconds, usecs/call, calls, [errors,] syscall
    if (columns.size() >= 5 && std::isdigit(static_cast<unsigned char>(columns[3][0])))
      calls[columns.back()] = std::stol(columns[3]);
  }
  ASSERT_GT(calls["total"], 0) << ReadFile(log);
  EXPECT_LE(calls["total"], 3 * 800) << ReadFile(log);
  EXPECT_EQ(calls.count("renameat2") + calls.count("renameat") + calls.count("rename"), 0u)
      << ReadFile(log);
  EXPECT_EQ(calls["linkat"], 800) << ReadFile(log);
  std::printf("the program's calls for 800 new outputs: %ld (%.2f an output)\n", calls["total"],
              static_cast<double>(calls["total"]) / 800);

  // Every process of a run, its workers too: no call that looks at a name is given an output's.
  RemoveTree(Path("out"));
  const std::string looks = Path("looks.log");
  launch = Started({"-j", "2", "--st6", "-o", "out", "in"}, dir_, false);
  launch.wrapper = testsupport::Strace(
      {"-e", "trace=%stat,access,faccessat,faccessat2,readlink,readlinkat,openat,unlinkat"}, looks);
  ASSERT_EQ(testsupport::Run(launch).exitCode, 0);
  std::ifstream traced(looks);
  int named = 0;
  for (std::string line; std::getline(traced, line);) {
    for (const char* extension : {".fits\"", ".png\"", ".ST6\""})
      if (line.find(extension) != std::string::npos && ++named <= 5)
        ADD_FAILURE() << "an output's name looked up: " << line;
  }
  EXPECT_EQ(named, 0);
}

// An input that ends every worker that opens it (strace kills any process at its opening): it
// fails with the signal once its second worker died, and takes no other input with it.
TEST_F(WorkerDeathTest, AnInputThatEndsItsWorkersFailsAloneWithTheSignal) {
  if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  const St4Archive archive = MakeInputs(12);
  testsupport::Launch launch = Started({"-j", "2", "--st6", "-o", "out", "in"}, dir_, false);
  launch.wrapper = testsupport::Strace({"-P", Path("in/F3.ST4"), "-P", "in/F3.ST4", "-e",
                                        "trace=openat", "-e", "inject=openat:signal=SIGKILL"});
  const RunResult r = testsupport::Run(launch);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("pelkar-export: in/F3.ST4: the worker process was ended by signal 9\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(Summary(11, 0, 1))) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 11) << r.out;
  St4Archive others = archive;
  others.stems.erase("F3");
  EXPECT_EQ(WhatIsWrong(others, r.out, true), "");
}

// A descriptor limit far below what batches of eight inputs on four workers hold: the soft
// limit is raised to the hard one, batches and workers are fitted to it, and every input is
// converted.
TEST_F(WorkerDeathTest, FewDescriptorsConvertEveryInput) {
  const St4Archive archive = MakeInputs(60);
  struct Case {
    const char* name;
    long limit;
    bool softOnly;
  };
  for (const Case& c : {Case{"a soft limit of 32", 32, true}, Case{"a hard limit of 32", 32, false},
                        Case{"a hard limit of 16", 16, false}}) {
    SCOPED_TRACE(c.name);
    RemoveTree(Path("out"));
    testsupport::Launch launch = Started({"-j", "4", "--st6", "-o", "out", "in"}, dir_, false);
    launch.descriptorLimit = c.limit;
    launch.softLimitOnly = c.softOnly;
    const RunResult r = testsupport::Run(launch);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.ends_with(Summary(60, 0, 0))) << r.err;
    EXPECT_EQ(WhatIsWrong(archive, r.out, true), "");
  }
}

// However many workers a run asks for, and whatever workers the system refuses, every input is
// converted: -j 256 over 2000 inputs at a limit of 20 000 descriptors (soft and hard), and
// runs whose program may start only some workers, or none (strace fails its fork from the N-th
// on), which go on with those and say so once.
TEST_F(WorkerDeathTest, EveryInputConvertedHoweverManyWorkersThereMayBe) {
  struct Case {
    const char* name;
    int inputs;
    const char* jobs;
    long descriptors;     // the limit, soft and hard; -1: as it is
    const char* refused;  // the program's forks that fail, from this one on; empty: none
    const char* note;     // on standard error before the summary
  };
  const Case cases[] = {
      {"-j 256 at 20 000 descriptors", 2000, "256", 20000, "", ""},
      {"forks refused from the third", 60, "4", -1, "3",
       "pelkar-export: note: cannot start a worker: Resource temporarily unavailable; going on "
       "with 2 workers\n"},
      {"every fork refused", 60, "4", -1, "1",
       "pelkar-export: note: cannot start a worker: Resource temporarily unavailable; going on "
       "in one process\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.refused != '\0' && !testsupport::HaveStrace()) continue;
    RemoveTree(Path("in"));
    RemoveTree(Path("pelkar"));
    RemoveTree(Path("out"));
    const St4Archive archive = MakeInputs(c.inputs);
    testsupport::Launch launch = Started({"-j", c.jobs, "--st6", "-o", "out", "in"}, dir_, false);
    launch.descriptorLimit = c.descriptors;
    if (*c.refused != '\0')
      launch.wrapper =
          testsupport::Strace({"--seccomp-bpf", "-e", "trace=clone", "-e",
                               std::string("inject=clone:error=EAGAIN:when=") + c.refused + "+"});
    const RunResult r = testsupport::Run(launch);
    EXPECT_EQ(r.exitCode, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.err, c.note + Summary(c.inputs, 0, 0)) << r.err.substr(0, 2000);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), c.inputs);
    EXPECT_EQ(WhatIsWrong(archive, r.out, true), "");
  }
}

// A worker killed when the system refuses every worker after the first two (strace fails the
// program's fork from the third on): its inputs go to the worker left, the run says once that
// it goes on with it, and every input is converted.
TEST_F(WorkerDeathTest, AWorkerWhosePlaceIsRefusedLeavesItsInputsToTheOthers) {
  if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace cannot trace here";
  const St4Archive archive = MakeInputs(400);
  testsupport::Launch launch = Started({"-j", "2", "--st6", "-o", "out", "in"}, dir_, false);
  launch.wrapper = testsupport::Strace(
      {"--seccomp-bpf", "-e", "trace=clone", "-e", "inject=clone:error=EAGAIN:when=3+"});
  testsupport::Process run(launch);
  std::vector<pid_t> workers;
  ASSERT_TRUE(run.WaitFor("the first lines, from two workers", [&] {
    const std::vector<pid_t> programs = ChildrenOf(run.Pid());
    if (programs.size() != 1) return false;
    workers = ChildrenOf(programs[0]);
    const std::string& out = run.OutputSoFar();
    return workers.size() == 2 && std::count(out.begin(), out.end(), '\n') >= 10;
  }));
  ASSERT_EQ(kill(workers[0], SIGKILL), 0);
  const RunResult r = run.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.err.ends_with(Summary(400, 0, 0))) << r.err;
  EXPECT_NE(r.err.find("pelkar-export: note: cannot start a worker: Resource temporarily "
                       "unavailable; going on with 1 worker\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 400);
  EXPECT_EQ(WhatIsWrong(archive, r.out, true), "");
}

// A file-size limit below an output's size: each input fails with the system's words, as a
// failing write (SIGXFSZ ignored, EFBIG seen), in one process and on workers alike, no worker
// is lost and no input tried again, and nothing is left.
TEST_F(WorkerDeathTest, AFileSizeLimitFailsTheInputInTheSystemsWords) {
  MakeInputs(3);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    RemoveTree(Path("out"));
    testsupport::Launch launch = Started({"-j", jobs, "--st6", "-o", "out", "in"}, dir_, false);
    launch.fileSizeLimit = 32768;
    const RunResult r = testsupport::Run(launch);
    EXPECT_EQ(r.exitCode, 1) << "signal " << r.signal << ": " << r.err;
    std::string expected;
    for (int k = 1; k <= 3; ++k) {
      const std::string stem = "F" + std::to_string(k);
      expected += "pelkar-export: in/" + stem + ".ST4: cannot write out/" + stem +
                  ".fits: File too large\n";
    }
    EXPECT_EQ(r.err, expected + Summary(0, 0, 3));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(FileExists(Path("out"))) << testsupport::FolderReport(Path("out"));
  }
}

// A reader that stops reading the lines never keeps the run from a termination signal: with
// the lines stuck in a full pipe, SIGTERM ends the workers at once; once the lines are read,
// the run ends by the signal, each line true and each input whole or not there.
TEST_F(ArchiveTest, ASignalIsTakenWhileTheLinesAreNotRead) {
  Mkdir("in");
  Mkdir("out");
  WriteFile(Path("in/S000.ST6"), MakeSt6(512, 512));
  for (int k = 1; k < 300; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "in/S%03d.ST6", k);
    ASSERT_EQ(link(Path("in/S000.ST6").c_str(), Path(name).c_str()), 0);
  }
  const std::string fifo = Path("lines");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int lines = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(lines, 0);
  ASSERT_GT(fcntl(lines, F_SETPIPE_SZ, 4096), 0);
  testsupport::Launch launch = Started({"-j", "4", "-o", "out", "in"}, dir_, false);
  launch.stdoutPath = fifo;
  testsupport::Process run(launch);
  // More inputs in place than a page of lines can name: the rest of their lines wait.
  const auto fitsFiles = [&] {
    const Names names = ListDir(Path("out"));
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& name) { return name.ends_with(".fits"); });
  };
  ASSERT_TRUE(run.WaitFor("more inputs in place than the pipe holds lines", [&] {
    int queued = 0;
    return ioctl(lines, FIONREAD, &queued) == 0 && queued > 0 && fitsFiles() >= 120;
  }));
  const std::vector<pid_t> workers = ChildrenOf(run.Pid());
  EXPECT_EQ(workers.size(), 4u);
  ASSERT_EQ(kill(run.Pid(), SIGTERM), 0);
  EXPECT_TRUE(run.WaitFor("the workers are gone while the lines are not read", [&] {
    return std::none_of(workers.begin(), workers.end(),
                        [](pid_t worker) { return kill(worker, 0) == 0; });
  }));
  std::string out;
  ASSERT_TRUE(testsupport::PollUntil([&] {
    char buffer[4096];
    const ssize_t got = read(lines, buffer, sizeof buffer);
    if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    return got == 0 && run.Ended();
  })) << out;
  close(lines);
  const RunResult r = run.Finish();
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  const std::size_t reported = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  EXPECT_GE(reported, 120u) << "the lines of the inputs in place are written";
  EXPECT_LT(reported, 300u);
  std::set<std::string> stems;
  for (const std::string& name : ListDir(Path("out"))) {
    EXPECT_NE(name[0], '.') << "left " << name;
    stems.insert(name.substr(0, 4));
  }
  for (const std::string& stem : stems) {
    EXPECT_TRUE(FileExists(Path("out/" + stem + ".fits"))) << stem;
    EXPECT_TRUE(FileExists(Path("out/" + stem + ".png"))) << stem;
    EXPECT_NE(out.find("in/" + stem + ".ST6 -> out/" + stem + ".fits, out/" + stem + ".png\n"),
              std::string::npos)
        << stem << " is in place without its line";
  }
  EXPECT_EQ(stems.size(), reported);
}

}  // namespace
}  // namespace pelkar::exporter
