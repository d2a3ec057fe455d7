// End to end: the built pelkar converts the bundled sample, the built pelkar-export exports
// it, in a scratch folder; reports, exit codes, refusals, full and read-only disks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "export/run_export.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testing::FitsverifyClean;
using testing::RunExport;
using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::WriteFile;

using Names = std::vector<std::string>;

class ExportTest : public testsupport::ScratchDir {
 protected:
  // The bundled sample converted by pelkar into dir: the ST-6 file's bytes.
  std::string Convert(const std::string& dir) {
    WriteFile(dir + "/M51.ST4", ReadFile(PELKAR_SAMPLE));
    RunResult r = testsupport::RunPelkar({"M51.ST4"}, {dir, -1, ""});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    unlink((dir + "/M51.ST4").c_str());
    return ReadFile(dir + "/M51.ST6");
  }
  RunResult Export(const std::vector<std::string>& args) { return RunExport(args, {dir_, -1, ""}); }
};

// The last line of a run on standard error.
std::string Summary(int converted, int skipped, int failed) {
  return "pelkar-export: " + std::to_string(converted) + " converted, " + std::to_string(skipped) +
         " skipped, " + std::to_string(failed) + " failed\n";
}

// An ST-6 file of the given size with pixel k = k x 7 mod 65536 and the given extra lines.
std::string MakeSt6(int height, int width, const std::vector<std::string>& extra = {}) {
  std::string text = "ST-6 Image\n\rHeight = " + std::to_string(height) +
                     "\n\rWidth = " + std::to_string(width) +
                     "\n\rBackground = 0\n\rRange = 65535\n\r";
  for (const std::string& line : extra) text += line + "\n\r";
  text += "End\n\r\x1a";
  text.resize(2048, '\0');
  for (int k = 0; k < height * width; ++k) {
    const unsigned value = static_cast<unsigned>(k) * 7u % 65536u;
    text += static_cast<char>(value & 255);
    text += static_cast<char>(value >> 8);
  }
  return text;
}

TEST_F(ExportTest, TheSample) {
  const std::string st6 = Convert(dir_);
  ASSERT_EQ(st6.size(), 65408u);
  RunResult r = Export({"M51.ST6"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "M51.ST6 -> M51.fits, M51.png\n");
  EXPECT_EQ(r.err, Summary(1, 0, 0));
  EXPECT_EQ(ListDir(dir_), (Names{"M51.ST6", "M51.fits", "M51.png"}));
  EXPECT_TRUE(SameBytes(ReadFile(Path("M51.ST6")), st6));
  EXPECT_TRUE(FitsverifyClean(Path("M51.fits")));
  EXPECT_EQ(ReadFile(Path("M51.png")).substr(1, 3), "PNG");
}

TEST_F(ExportTest, ExistingOutputRefusedUnlessForced) {
  Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  WriteFile(Path("M51.png"), "old picture");
  const std::string fits = ReadFile(Path("M51.fits"));
  RunResult again = Export({"M51.ST6"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "pelkar-export: M51.ST6: M51.fits exists (use --force to replace it)\n" +
                           Summary(0, 0, 1));
  EXPECT_EQ(ReadFile(Path("M51.png")), "old picture");
  EXPECT_EQ(ReadFile(Path("M51.fits")), fits);
  unlink(Path("M51.fits").c_str());
  RunResult png = Export({"M51.ST6"});
  EXPECT_EQ(png.err, "pelkar-export: M51.ST6: M51.png exists (use --force to replace it)\n" +
                         Summary(0, 0, 1));
  EXPECT_FALSE(FileExists(Path("M51.fits"))) << "nothing is written for a refused file";
  RunResult forced = Export({"--force", "M51.ST6"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(forced.out, "M51.ST6 -> M51.fits, M51.png\n");
  EXPECT_NE(ReadFile(Path("M51.png")), "old picture");
  EXPECT_EQ(ListDir(dir_), (Names{"M51.ST6", "M51.fits", "M51.png"}));
  EXPECT_TRUE(FitsverifyClean(Path("M51.fits")));
}

TEST_F(ExportTest, OnlyOneKindAndAnOutputFolder) {
  mkdir(Path("in").c_str(), 0755);
  mkdir(Path("out").c_str(), 0755);
  Convert(Path("in"));
  RunResult fits = Export({"--fits-only", "in/M51.ST6"});
  EXPECT_EQ(fits.out, "in/M51.ST6 -> in/M51.fits\n");
  RunResult png = Export({"in/M51.ST6", "--png-only", "-o", "out"});
  EXPECT_EQ(png.out, "in/M51.ST6 -> out/M51.png\n");
  RunResult both = Export({"--output-dir=out/", "--fits-only", Path("in/M51.ST6")});
  EXPECT_EQ(both.out, Path("in/M51.ST6") + " -> out/M51.fits\n");
  EXPECT_EQ(ListDir(Path("in")), (Names{"M51.ST6", "M51.fits"}));
  EXPECT_EQ(ListDir(Path("out")), (Names{"M51.fits", "M51.png"}));
  EXPECT_TRUE(FitsverifyClean(Path("in/M51.fits")));
  EXPECT_TRUE(FitsverifyClean(Path("out/M51.fits")));
  RunResult missing = Export({"-o", "nowhere", "in/M51.ST6"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "pelkar-export: nowhere: No such file or directory\n");
}

TEST_F(ExportTest, EveryFileGoesOnAfterAFailure) {
  const std::string st6 = Convert(dir_);
  WriteFile(Path("B.ST6"), st6.substr(0, 60000));
  WriteFile(Path("C.st6"), st6);
  RunResult r = Export({"M51.ST6", "B.ST6", "missing.ST6", "C.st6"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "M51.ST6 -> M51.fits, M51.png\nC.st6 -> C.fits, C.png\n");
  EXPECT_EQ(r.err,
            "pelkar-export: B.ST6: the file is 60000 bytes, shorter than the 65408 its header "
            "gives (2048 + 2 x 165 x 192)\n"
            "pelkar-export: missing.ST6: No such file or directory\n" +
                Summary(2, 0, 2));
  EXPECT_EQ(ListDir(dir_),
            (Names{"B.ST6", "C.fits", "C.png", "C.st6", "M51.ST6", "M51.fits", "M51.png"}));
}

TEST_F(ExportTest, BadInputsLeaveNothing) {
  mkdir(Path("folder.ST6").c_str(), 0755);
  struct Case {
    std::string name, bytes, reason;
  };
  std::string noEnd = MakeSt6(2, 2);
  noEnd.replace(noEnd.find("End"), 3, "Enx");
  const Case cases[] = {
      {"empty.ST6", "", "not an ST-6 image"},
      {"st4.ST6", ReadFile(PELKAR_SAMPLE), "not an ST-6 image"},
      {"noend.ST6", noEnd, "the header has no End line within its 2048 bytes"},
      {"long.ST6", MakeSt6(2, 2) + "x", "the file is 2057 bytes, longer than the 2056"},
      {"wide.ST6", MakeSt6(1, 4097), "Width 4097 is out of range (1 to 4096)"},
      {"exposure.ST6", MakeSt6(1, 1, {"Exposure = 3s"}), "Exposure \"3s\" is not a whole"},
  };
  for (const Case& c : cases) WriteFile(Path(c.name), c.bytes);
  for (const Case& c : cases) {
    RunResult r = Export({c.name});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("pelkar-export: " + c.name + ": " + c.reason, 0), 0u) << r.err;
  }
  // A folder is an archive: this one holds no image.
  RunResult folder = Export({"folder.ST6"});
  EXPECT_EQ(folder.exitCode, 0);
  EXPECT_EQ(folder.err,
            "pelkar-export: folder.ST6: no ST-4 or ST-6 file found\n" + Summary(0, 0, 0));
  std::set<std::string> names;
  for (const Case& c : cases) {
    names.insert(c.name);
    EXPECT_EQ(ReadFile(Path(c.name)), c.bytes) << c.name;
  }
  names.insert("folder.ST6");
  EXPECT_EQ(ListDir(dir_), Names(names.begin(), names.end()));
}

TEST_F(ExportTest, OtherSizesNotesAndStretches) {
  WriteFile(Path("one.ST6"), MakeSt6(1, 1));
  WriteFile(Path("row.ST6"),
            MakeSt6(1, 4096, {"Note = Converted ST-4 Image. " + std::string(80, 'n')}));
  WriteFile(Path("col.ST6"), MakeSt6(300, 2,
                                     {"Note = tab\there", "Filter = Ha", "X_pixel_size = 0.0100",
                                      "Y_pixel_size = 0.0200"}));
  std::string bareFile = "ST-6 Image\n\rHeight = 1\n\rWidth = 2\n\rEnd\n\r";
  bareFile.resize(2048, '\0');
  WriteFile(Path("bare.ST6"), bareFile + std::string(4, '\x10'));
  RunResult r = Export({"one.ST6", "row.ST6", "col.ST6", "--stretch", "auto", "--no-aspect"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  RunResult bare = Export({"bare.ST6"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.err,
            "pelkar-export: bare.ST6: the header has no Background and Range for --stretch "
            "header (try --stretch auto)\n" +
                Summary(0, 0, 1));
  RunResult bareAuto = Export({"bare.ST6", "--stretch=auto"});
  EXPECT_EQ(bareAuto.exitCode, 0) << bareAuto.err;
  RunResult shaped = Export({"col.ST6", "--force", "--png-only"});
  EXPECT_EQ(shaped.exitCode, 0) << shaped.err;
  for (const char* name : {"one", "row", "col", "bare"})
    EXPECT_TRUE(FitsverifyClean(Path(std::string(name) + ".fits")));
  // 300 rows of pixels twice as tall as wide: 600 picture rows (IHDR height at byte 20).
  const std::string png = ReadFile(Path("col.png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ((static_cast<unsigned char>(png[22]) << 8) | static_cast<unsigned char>(png[23]), 600);
}

TEST_F(ExportTest, SameOutputTwiceInOneRunAndTheInputNeverReplaced) {
  mkdir(Path("a").c_str(), 0755);
  mkdir(Path("b").c_str(), 0755);
  mkdir(Path("out").c_str(), 0755);
  const std::string st6 = Convert(Path("a"));
  WriteFile(Path("b/M51.ST6"), st6);
  RunResult r = Export({"--force", "-o", "out", "a/M51.ST6", "b/M51.ST6"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "a/M51.ST6 -> out/M51.fits, out/M51.png\n");
  EXPECT_EQ(r.err,
            "pelkar-export: b/M51.ST6: out/M51.fits is also the output of a/M51.ST6, which comes "
            "first\n" +
                Summary(1, 0, 1));
  WriteFile(Path("x.fits"), st6);
  RunResult self = Export({"--force", "--fits-only", "x.fits"});
  EXPECT_EQ(self.exitCode, 1);
  EXPECT_EQ(self.err, "pelkar-export: x.fits: x.fits would replace the input\n" + Summary(0, 0, 1));
  EXPECT_EQ(ReadFile(Path("x.fits")), st6);
}

TEST_F(ExportTest, CommandLineHelpAndVersion) {
  RunResult none = Export({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "pelkar-export: no file or folder given\n"
            "Try 'pelkar-export --help' for more information.\n");
  RunResult bad = Export({"--stretch=log", "M51.ST6"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err.rfind("pelkar-export: --stretch takes 'header' or 'auto', not 'log'\n", 0), 0u);
  RunResult help = Export({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: pelkar-export [OPTION]... FILE...\n", 0), 0u);
  EXPECT_EQ(help.err, "");
  RunResult version = Export({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "pelkar-export 1.3\n");
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(ExportTest, TheOutputStoppedAtEveryPoint) {
  Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  const long fits = static_cast<long>(ReadFile(Path("M51.fits")).size());
  const long png = static_cast<long>(ReadFile(Path("M51.png")).size());
  const std::string fitsBytes = ReadFile(Path("M51.fits"));
  const std::string pngBytes = ReadFile(Path("M51.png"));
  unlink(Path("M51.fits").c_str());
  unlink(Path("M51.png").c_str());
  // The size limit stops every write past it (EFBIG): the FITS file is the larger.
  for (long limit : {0L, 1L, 2880L, png - 1, png, png + 1, fits - 1}) {
    RunResult r = RunExport({"M51.ST6"}, {dir_, limit, ""});
    EXPECT_EQ(r.exitCode, 1) << limit;
    EXPECT_EQ(r.out, "") << limit;
    EXPECT_NE(r.err.find("pelkar-export: M51.ST6: cannot write M51.fits: File too large"),
              std::string::npos)
        << limit << ": " << r.err;
    EXPECT_EQ(ListDir(dir_), Names{"M51.ST6"}) << limit;
  }
  RunResult whole = RunExport({"M51.ST6"}, {dir_, fits, ""});
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_TRUE(SameBytes(ReadFile(Path("M51.png")), pngBytes));
  EXPECT_EQ(ReadFile(Path("M51.fits")).substr(0, 2880 * 2).find("DATE"), fitsBytes.find("DATE"));
}

TEST_F(ExportTest, FullDiskLeavesNothing) {
  mkdir(Path("in").c_str(), 0755);
  Convert(Path("in"));
  const std::string mount = Path("small");
  // Sizes where no output fits, where only the PNG would, where the FITS file would but not
  // both, and a disk filled to the last byte.
  for (const char* size : {"4k", "40k", "72k", "96k", "full"}) {
    const bool fill = std::string(size) == "full";
    if (!testsupport::MountTmpfs(mount, fill ? "256k" : size))
      GTEST_SKIP() << "this host cannot mount a tmpfs";
    if (fill) testsupport::FillUp(mount);
    RunResult r = Export({"in/M51.ST6", "-o", "small"});
    EXPECT_EQ(r.exitCode, 1) << size;
    EXPECT_EQ(r.out, "") << size;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << size << ": " << r.err;
    EXPECT_EQ(ListDir(mount), fill ? Names{"filler"} : Names{}) << size;
    testsupport::Unmount(mount);
  }
  ASSERT_TRUE(testsupport::MountTmpfs(mount, "128k"));
  RunResult r = Export({"in/M51.ST6", "-o", "small"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ListDir(mount), (Names{"M51.fits", "M51.png"}));
  EXPECT_TRUE(FitsverifyClean(mount + "/M51.fits"));
  testsupport::Unmount(mount);
  EXPECT_EQ(ListDir(Path("in")), Names{"M51.ST6"});
}

TEST_F(ExportTest, ReadOnlyFolder) {
  const std::string mount = Path("ro");
  if (!testsupport::MountTmpfs(mount, "256k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  const std::string st6 = Convert(mount);
  ASSERT_TRUE(testsupport::RemountReadOnly(mount));
  RunResult r = Export({"ro/M51.ST6"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pelkar-export: ro/M51.ST6: cannot create a temporary file in ro: Read-only "
            "file system\n" +
                Summary(0, 0, 1));
  EXPECT_EQ(ListDir(mount), Names{"M51.ST6"});
  // The input on a read-only disk exports into another folder.
  RunResult elsewhere = Export({"ro/M51.ST6", "-o", "."});
  EXPECT_EQ(elsewhere.exitCode, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "ro/M51.ST6 -> ./M51.fits, ./M51.png\n");
  EXPECT_TRUE(SameBytes(ReadFile(mount + "/M51.ST6"), st6));
  testsupport::Unmount(mount);
}

TEST_F(ExportTest, ASignalLeavesNoTemporaryAndNoPartialOutput) {
  const std::string st6 = Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  const std::size_t fitsSize = ReadFile(Path("M51.fits")).size();
  const std::string png = ReadFile(Path("M51.png"));
  std::vector<std::string> names;
  for (int k = 0; k < 400; ++k) {
    names.push_back("S" + std::to_string(k) + ".ST6");
    WriteFile(Path(names.back()), st6);
  }
  for (int signo : {SIGINT, SIGTERM}) {
    pid_t pid = testing::StartExport(names, dir_);
    usleep(50000);
    kill(pid, signo);
    RunResult r;
    testsupport::WaitPelkar(pid, r);
    EXPECT_EQ(r.signal, signo) << "the export ended before the signal came";
    int outputs = 0;
    for (const std::string& name : ListDir(dir_)) {
      EXPECT_NE(name[0], '.') << "a temporary is left: " << name;
      if (name.ends_with(".fits") && name != "M51.fits") {
        ++outputs;
        EXPECT_EQ(ReadFile(Path(name)).size(), fitsSize) << name;
      }
      if (name.ends_with(".png") && name != "M51.png") {
        // The same picture; only the Source file text differs in length with the name.
        const std::string picture = ReadFile(Path(name));
        const std::size_t source = name.size() - 4 + 4;  // "S12.ST6" for "S12.png"
        EXPECT_EQ(picture.size() + 7, png.size() + source) << name;
        EXPECT_TRUE(picture.ends_with(png.substr(png.size() - 2000))) << name;
      }
    }
    for (const std::string& name : ListDir(dir_))
      if (name[0] == 'S' && !name.ends_with(".ST6")) unlink(Path(name).c_str());
    EXPECT_LT(outputs, 400);
  }
}

TEST_F(ExportTest, ClosedStandardOutputIsAFailure) {
  Convert(dir_);
  RunResult r = RunExport({"M51.ST6"}, {dir_, -1, ""}, true);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("pelkar-export: standard output:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pelkar::exporter
