// End to end: the built pelkar converts the bundled sample, the built pelkar-export exports
// it, in a scratch folder; reports, exit codes, refusals, full and read-only disks.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "export/run_export.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testing::FitsClean;
using testing::RunExport;
using testsupport::FileExists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::SameBytes;
using testsupport::WriteFile;

using Names = std::vector<std::string>;

// Fixture whose tests run the built programs as separate processes inside the scratch folder dir_.
// Convert makes an input there and Export runs pelkar-export with dir_ as its working directory,
// so relative names on a command line and in the expected reports are relative to dir_. Where one
// test needs a size limit or a closed standard output it calls RunExport itself.
class ExportTest : public testsupport::ScratchDir {
 protected:
  // The bundled sample converted by pelkar into dir: the ST-6 file's bytes.
  std::string Convert(const std::string& dir) {
    WriteFile(dir + "/M51.ST4", ReadFile(PELKAR_SAMPLE));
    // The second field is the size limit that TheOutputStoppedAtEveryPoint sets; 0 is a real limit
    // there, so -1 is what stands for none. The check below is an EXPECT because an ASSERT returns
    // without a value, which a function returning a string cannot do.
    RunResult r = testsupport::RunPelkar({"M51.ST4"}, {dir, -1, ""});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    // The ST-4 file goes once it is converted, so that the folder listings the tests compare hold
    // only the ST-6 file and what the export made of it.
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
  // Header lines end in a line feed and then a carriage return, in that order. Height and Width
  // are written as given, even out of range, so that a test can build a header that must be
  // refused.
  std::string text = "ST-6 Image\n\rHeight = " + std::to_string(height) +
                     "\n\rWidth = " + std::to_string(width) +
                     "\n\rBackground = 0\n\rRange = 65535\n\r";
  for (const std::string& line : extra) text += line + "\n\r";
  text += "End\n\r\x1a";
  // Pads the header with zero bytes to 2048, where the pixels begin. A header already longer would
  // be cut here, so the extra lines together have to stay well below that.
  text.resize(2048, '\0');
  for (int k = 0; k < height * width; ++k) {
    // Pixels are two bytes each, low byte first. Pixel 40 is 280, written as 0x18 0x01; pixel 9363
    // would be 65541 and wraps to 5. The unsigned arithmetic keeps the wrap well defined.
    const unsigned value = static_cast<unsigned>(k) * 7u % 65536u;
    text += static_cast<char>(value & 255);
    text += static_cast<char>(value >> 8);
  }
  return text;
}

TEST_F(ExportTest, TheSample) {
  const std::string st6 = Convert(dir_);
  // The header's 2048 bytes and 165 rows of 192 two-byte pixels: 2048 + 63360 = 65408. The export
  // checks after this line rest on that input, so a wrong size ends the test.
  ASSERT_EQ(st6.size(), 65408u);
  RunResult r = Export({"M51.ST6"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "M51.ST6 -> M51.fits, M51.png\n");
  EXPECT_EQ(r.err, Summary(1, 0, 0));
  // Listings are compared as ordered lists in byte order, where capitals come before small
  // letters: M51.ST6 stands before M51.fits.
  EXPECT_EQ(ListDir(dir_), (Names{"M51.ST6", "M51.fits", "M51.png"}));
  EXPECT_TRUE(SameBytes(ReadFile(Path("M51.ST6")), st6));
  EXPECT_TRUE(FitsClean(Path("M51.fits")));
  // A PNG file begins with the byte 0x89 and then the letters PNG, hence the three characters from
  // position 1.
  EXPECT_EQ(ReadFile(Path("M51.png")).substr(1, 3), "PNG");
}

TEST_F(ExportTest, ExistingOutputRefusedUnlessForced) {
  Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  // A marker text in place of the real picture shows whether a later run touched the file: it must
  // outlive both refusals and be gone after --force.
  WriteFile(Path("M51.png"), "old picture");
  const std::string fits = ReadFile(Path("M51.fits"));
  RunResult again = Export({"M51.ST6"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  // Both outputs exist here and the refusal names the FITS file, the first of the two. The hint
  // offers --skip-existing because all that was asked for is there already; below, where only the
  // picture exists, the expected hint offers --force alone.
  EXPECT_EQ(again.err,
            "pelkar-export: M51.ST6: M51.fits exists (use --skip-existing to skip inputs already "
            "exported, or --force to replace it)\n" +
                Summary(0, 0, 1));
  EXPECT_EQ(ReadFile(Path("M51.png")), "old picture");
  EXPECT_EQ(ReadFile(Path("M51.fits")), fits);
  // With the FITS file gone its name is free, so the refusal can come only from the picture. The
  // check that M51.fits is still absent afterwards shows that the names of both outputs are
  // examined before either is written.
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
  EXPECT_TRUE(FitsClean(Path("M51.fits")));
}

// The three runs also vary how the command line is written: options before and after the input, -o
// with a separate value and --output-dir= with a trailing slash, which must not turn into a double
// slash in the report. The input is reported as it was typed, relative or absolute.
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
  EXPECT_TRUE(FitsClean(Path("in/M51.fits")));
  EXPECT_TRUE(FitsClean(Path("out/M51.fits")));
  // An output folder that is not there is made, with the folders above it; one that cannot be
  // made fails each input, and the run still ends with its summary.
  RunResult made = Export({"-o", "new/deeper", "in/M51.ST6"});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.out, "in/M51.ST6 -> new/deeper/M51.fits, new/deeper/M51.png\n");
  EXPECT_EQ(made.err, Summary(1, 0, 0));
  // A plain file where a folder is needed makes the folder plain/out impossible for any user, root
  // included, which a folder without write permission would not.
  WriteFile(Path("plain"), "a file");
  RunResult unusable = Export({"-o", "plain/out", "in/M51.ST6"});
  EXPECT_EQ(unusable.exitCode, 1);
  EXPECT_EQ(unusable.err,
            "pelkar-export: in/M51.ST6: cannot make the folder plain/out: Not a directory\n" +
                Summary(0, 0, 1));
}

TEST_F(ExportTest, EveryFileGoesOnAfterAFailure) {
  const std::string st6 = Convert(dir_);
  // B.ST6 keeps its whole header but loses 5408 bytes of pixels, so the refusal has to come from
  // comparing the file's size with what the header gives.
  WriteFile(Path("B.ST6"), st6.substr(0, 60000));
  WriteFile(Path("C.st6"), st6);
  RunResult r = Export({"M51.ST6", "B.ST6", "missing.ST6", "C.st6"});
  // One failed input is enough for exit code 1, although two others were converted. The good
  // inputs stand first and last, around the two bad ones, to show that the run goes on past both
  // kinds of failure.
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
  // The replacement has the same length, so the file stays at its proper 2056 bytes (2048 + 2 x 2
  // x 2) and the missing End line is its only flaw.
  noEnd.replace(noEnd.find("End"), 3, "Enx");
  const Case cases[] = {
      {"empty.ST6", "", "not an ST-6 image"},
      {"st4.ST6", ReadFile(PELKAR_SAMPLE), "not an ST-6 image"},
      {"noend.ST6", noEnd, "the header has no End line within its 2048 bytes"},
      {"long.ST6", MakeSt6(2, 2) + "x", "the file is 2057 bytes, longer than the 2056"},
      {"wide.ST6", MakeSt6(1, 4097), "Width 4097 is out of range (1 to 4096)"},
      {"exposure.ST6", MakeSt6(1, 1, {"Exposure = 3s"}), "Exposure \"3s\" is not a whole"},
  };
  // All the bad files are written before the first run, so the listing at the end covers what all
  // the runs together left behind.
  for (const Case& c : cases) WriteFile(Path(c.name), c.bytes);
  for (const Case& c : cases) {
    RunResult r = Export({c.name});
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, so this tests a prefix. The reasons
    // in the table may therefore stop before the message ends, as "is not a whole" does.
    EXPECT_EQ(r.err.rfind("pelkar-export: " + c.name + ": " + c.reason, 0), 0u) << r.err;
  }
  // A folder is an archive: this one holds no image.
  RunResult folder = Export({"folder.ST6"});
  // A folder with nothing to export is told on standard error but is not a failure: exit code 0
  // and a summary of zeros. Its name ending in .ST6 does not make it an image.
  EXPECT_EQ(folder.exitCode, 0);
  EXPECT_EQ(folder.err,
            "pelkar-export: folder.ST6: no ST-4 or ST-6 file found\n" + Summary(0, 0, 0));
  // The set puts the names in the order the listing has, so the table above can be written in any
  // order and extended without touching the check.
  std::set<std::string> names;
  for (const Case& c : cases) {
    names.insert(c.name);
    EXPECT_EQ(ReadFile(Path(c.name)), c.bytes) << c.name;
  }
  names.insert("folder.ST6");
  EXPECT_EQ(ListDir(dir_), Names(names.begin(), names.end()));
}

TEST_F(ExportTest, OtherSizesNotesAndStretches) {
  // The smallest image there is: its one pixel is 0, so the automatic stretch meets an image
  // without any spread of values.
  WriteFile(Path("one.ST6"), MakeSt6(1, 1));
  WriteFile(Path("row.ST6"),
            MakeSt6(1, 4096, {"Note = Converted ST-4 Image. " + std::string(80, 'n')}));
  // Two awkward things in one file: a tab in the Note, which a FITS header card cannot hold as it
  // is, and pixel sizes of 0.01 and 0.02, which make a pixel twice as tall as wide. The first run
  // passes --no-aspect, so the shape shows only in the later run.
  WriteFile(Path("col.ST6"), MakeSt6(300, 2,
                                     {"Note = tab\there", "Filter = Ha", "X_pixel_size = 0.0100",
                                      "Y_pixel_size = 0.0200"}));
  // Built by hand because MakeSt6 writes Background and Range lines, and their absence is the
  // point. The four bytes of 0x10 added below are the two pixels, each 0x1010 = 4112.
  std::string bareFile = "ST-6 Image\n\rHeight = 1\n\rWidth = 2\n\rEnd\n\r";
  bareFile.resize(2048, '\0');
  WriteFile(Path("bare.ST6"), bareFile + std::string(4, '\x10'));
  RunResult r = Export({"one.ST6", "row.ST6", "col.ST6", "--stretch", "auto", "--no-aspect"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Without Background and Range only an explicit --stretch header fails; the same file with no
  // --stretch option converts in the next run.
  RunResult bare = Export({"bare.ST6", "--stretch", "header"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.err,
            "pelkar-export: bare.ST6: the header has no Background and Range for --stretch "
            "header (try --stretch asinh)\n" +
                Summary(0, 0, 1));
  RunResult bareAuto = Export({"bare.ST6"});
  EXPECT_EQ(bareAuto.exitCode, 0) << bareAuto.err;
  // The first run has already written col.png with the rows as they are, so --force is needed to
  // make the picture again with the pixel shape applied.
  RunResult shaped = Export({"col.ST6", "--force", "--png-only"});
  EXPECT_EQ(shaped.exitCode, 0) << shaped.err;
  for (const char* name : {"one", "row", "col", "bare"})
    EXPECT_TRUE(FitsClean(Path(std::string(name) + ".fits")));
  // 300 rows of pixels twice as tall as wide: 600 picture rows (IHDR height at byte 20).
  const std::string png = ReadFile(Path("col.png"));
  ASSERT_GT(png.size(), 24u);
  // The height is a four-byte number, high byte first, at bytes 20 to 23; the last two are enough
  // up to 65535. 600 is 2 x 256 + 88.
  EXPECT_EQ((static_cast<unsigned char>(png[22]) << 8) | static_cast<unsigned char>(png[23]), 600);
}

TEST_F(ExportTest, AnInvalidDateIsANoteNotAFailure) {
  // The three inputs cover the three outcomes: no usable date at all, a good date with an
  // impossible time, and both good. 24:00:00 is one second past the last time accepted on a day
  // here.
  WriteFile(Path("bad.ST6"), MakeSt6(2, 2, {"Date = 02/31/93", "Time = 21:30:00"}));
  WriteFile(Path("time.ST6"), MakeSt6(2, 2, {"Date = 02/28/93", "Time = 24:00:00"}));
  WriteFile(Path("good.ST6"), MakeSt6(2, 2, {"Date = 02/28/93", "Time = 21:30:00"}));
  RunResult r = Export({"bad.ST6", "time.ST6", "good.ST6", "--utc-offset=+01:00"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "bad.ST6 -> bad.fits, bad.png\ntime.ST6 -> time.fits, time.png\n"
            "good.ST6 -> good.fits, good.png\n");
  // The closing note counts one image, not two: time.ST6 has a valid date, only no time to go with
  // it, so it is left out of the images with no date.
  EXPECT_EQ(r.err,
            "pelkar-export: bad.ST6: note: Date \"02/31/93\" is not a valid date (mm/dd/yy); no "
            "DATE-OBS or DATE-LOC written\n"
            "pelkar-export: time.ST6: note: Time \"24:00:00\" is not a valid time (hh:mm:ss); only "
            "the date is written, as DATE-LOC\n"
            "pelkar-export: note: --utc-offset: 1 image has no date to give DATE-OBS\n" +
                Summary(3, 0, 0));
  for (const char* name : {"bad", "time", "good"})
    EXPECT_TRUE(FitsClean(Path(std::string(name) + ".fits")));
  const std::string good = ReadFile(Path("good.fits"));
  // The header's 21:30:00 is local time at +01:00, so an hour is taken off to give 20:30:00 in
  // UTC. time.fits below gets DATE-LOC alone: without a time of day the offset cannot be applied.
  EXPECT_NE(good.find("DATE-OBS= '1993-02-28T20:30:00'"), std::string::npos);
  EXPECT_NE(ReadFile(Path("time.fits")).find("DATE-LOC= '1993-02-28'"), std::string::npos);
  // No FITS file, no note.
  RunResult png = Export({"bad.ST6", "--png-only", "-o", "."});
  // The picture from the first run is still there, so this run is refused. The name reads
  // ./bad.png because the given output folder is put before it as typed.
  EXPECT_EQ(png.err,
            "pelkar-export: bad.ST6: ./bad.png exists (use --skip-existing to skip inputs already "
            "exported, or --force to replace it)\n" +
                Summary(0, 0, 1));
  // Once the old picture is gone the run converts, and its standard error must be the summary
  // alone: the note about the date belongs to the FITS file, which --png-only does not write.
  unlink(Path("bad.png").c_str());
  png = Export({"bad.ST6", "--png-only"});
  EXPECT_EQ(png.exitCode, 0);
  EXPECT_EQ(png.err, Summary(1, 0, 0));
}

// The numbers of a PNG file's pHYs chunk: across, down, unit; none when it has none.
std::optional<std::array<std::uint32_t, 3>> Phys(const std::string& png) {
  // From the chunk's name the layout is four letters, four bytes across, four bytes down and one
  // byte of unit, 13 in all. The size check covers all 13, so a file cut short gives none instead
  // of a read past its end.
  const std::size_t at = png.find("pHYs");
  if (at == std::string::npos || at + 13 > png.size()) return std::nullopt;
  // PNG numbers have their high byte first: each step shifts what is there by eight bits and adds
  // the next byte, so 0, 0, 17, 48 gives 17 x 256 + 48 = 4400.
  const auto word = [&](std::size_t from) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k)
      value = value << 8 | static_cast<unsigned char>(png[from + k]);
    return value;
  };
  return std::array<std::uint32_t, 3>{word(at + 4), word(at + 8),
                                      static_cast<unsigned char>(png[at + 12])};
}

TEST_F(ExportTest, SixteenBitPictureKeepsTheRowsAndTellsTheirShape) {
  Convert(dir_);
  // The 16-bit picture has the rows as the FITS file has them, with or without --no-aspect;
  // pHYs without a unit gives the ST-4 pixel's shape, 13.8 x 16 um: 80 across to 69 down.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--depth", "16"}, {"--depth=16", "--no-aspect"}}) {
    std::vector<std::string> all = args;
    // --force lets the second round replace the picture of the first. Both rounds must give the
    // same shape and depth, so --no-aspect has no effect on a 16-bit picture.
    all.insert(all.end(), {"--png-only", "--force", "M51.ST6"});
    RunResult r = Export(all);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string png = ReadFile(Path("M51.png"));
    ASSERT_GT(png.size(), 26u);
    // IHDR: the height at byte 20, the bit depth at 24, the colour type (0: grey) at 25.
    EXPECT_EQ((static_cast<unsigned char>(png[22]) << 8) | static_cast<unsigned char>(png[23]),
              165);
    EXPECT_EQ(png[24], 16);
    EXPECT_EQ(png[25], 0);
    // pHYs counts pixels per length, so the narrower direction has the larger number: 16 to 13.8
    // is 80 to 69. The last number, 0, says that only the ratio is meant and no real length.
    EXPECT_EQ(Phys(png), (std::array<std::uint32_t, 3>{80, 69, 0}));
  }
  // The 8-bit picture: square pixels by default, the CCD's own rows with --no-aspect.
  RunResult square = Export({"--png-only", "--force", "M51.ST6"});
  EXPECT_EQ(square.exitCode, 0) << square.err;
  // Square pixels need 165 x 16 / 13.8 = 191.3 rows, and a picture has whole ones: 191. The small
  // remainder goes into pHYs: 165 x 16 = 2640 to 191 x 13.8 = 2635.8, which in smallest whole
  // numbers is 4400 to 4393.
  const std::string squarePng = ReadFile(Path("M51.png"));
  EXPECT_EQ(
      (static_cast<unsigned char>(squarePng[22]) << 8) | static_cast<unsigned char>(squarePng[23]),
      191);
  EXPECT_EQ(Phys(squarePng), (std::array<std::uint32_t, 3>{4400, 4393, 0}));
  RunResult flat = Export({"--png-only", "--force", "--no-aspect", "M51.ST6"});
  EXPECT_EQ(flat.exitCode, 0) << flat.err;
  EXPECT_EQ(Phys(ReadFile(Path("M51.png"))), (std::array<std::uint32_t, 3>{80, 69, 0}));
}

TEST_F(ExportTest, SameOutputTwiceInOneRunAndTheInputNeverReplaced) {
  mkdir(Path("a").c_str(), 0755);
  mkdir(Path("b").c_str(), 0755);
  mkdir(Path("out").c_str(), 0755);
  const std::string st6 = Convert(Path("a"));
  WriteFile(Path("b/M51.ST6"), st6);
  // The two inputs differ only in their folder, so with -o both would become out/M51.fits. --force
  // is given to show that it allows replacing files from before the run but not an output of the
  // same run.
  RunResult r = Export({"--force", "-o", "out", "a/M51.ST6", "b/M51.ST6"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "a/M51.ST6 -> out/M51.fits, out/M51.png\n");
  EXPECT_EQ(r.err,
            "pelkar-export: b/M51.ST6: out/M51.fits is also the output of a/M51.ST6, which comes "
            "first\n" +
                Summary(1, 0, 1));
  // An ST-6 image under a .fits name: its FITS output would have the input's own name. Even
  // --force must refuse that, and the input's bytes are compared afterwards.
  WriteFile(Path("x.fits"), st6);
  RunResult self = Export({"--force", "--fits-only", "x.fits"});
  EXPECT_EQ(self.exitCode, 1);
  EXPECT_EQ(self.err, "pelkar-export: x.fits: x.fits would replace the input\n" + Summary(0, 0, 1));
  EXPECT_EQ(ReadFile(Path("x.fits")), st6);
}

TEST_F(ExportTest, CommandLineHelpAndVersion) {
  RunResult none = Export({});
  // Exit code 2 means that the command line itself was refused; 1, as in the other tests, means
  // that the run took place and something in it failed.
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "pelkar-export: no file or folder given\n"
            "Try 'pelkar-export --help' for more information.\n");
  // M51.ST6 does not exist in this test. The complaint about --stretch must still be the first
  // thing said, so the options are judged before the input is looked at.
  RunResult bad = Export({"--stretch=log", "M51.ST6"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(
      bad.err.rfind("pelkar-export: --stretch takes 'asinh', 'auto' or 'header', not 'log'\n", 0),
      0u);
  RunResult help = Export({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: pelkar-export [OPTION]... FILE...\n", 0), 0u);
  EXPECT_EQ(help.err, "");
  RunResult shortHelp = Export({"-h"});
  EXPECT_EQ(shortHelp.exitCode, 0);
  EXPECT_EQ(shortHelp.out, help.out);
  EXPECT_EQ(shortHelp.err, "");
  RunResult version = Export({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')), "pelkar-export (Pelkar) 1.4");
  EXPECT_NE(version.out.find("\nLicense MIT: "), std::string::npos) << version.out;
  // Nothing was converted into the folder beforehand, so an empty listing shows that none of these
  // runs wrote a file.
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(ExportTest, TheOutputStoppedAtEveryPoint) {
  Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  const long fits = static_cast<long>(ReadFile(Path("M51.fits")).size());
  const long png = static_cast<long>(ReadFile(Path("M51.png")).size());
  const std::string fitsBytes = ReadFile(Path("M51.fits"));
  const std::string pngBytes = ReadFile(Path("M51.png"));
  // The clean run's outputs served only for their sizes and bytes. They must go, or the limited
  // runs would be refused for existing outputs before any write could fail.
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
    // Under the limits png and png + 1 the picture alone would have fitted. It must not stay
    // either: an input gets both of its outputs or none, and no temporary file is left.
    EXPECT_EQ(ListDir(dir_), Names{"M51.ST6"}) << limit;
  }
  // A limit of exactly the larger file's size is enough, which together with fits - 1 above fixes
  // the boundary to the byte.
  RunResult whole = RunExport({"M51.ST6"}, {dir_, fits, ""});
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_TRUE(SameBytes(ReadFile(Path("M51.png")), pngBytes));
  // The picture is compared byte for byte, the FITS file only by where DATE first stands in its
  // first two blocks of 2880 bytes. The standard's DATE card tells when a file was written, so two
  // runs may differ there.
  EXPECT_EQ(ReadFile(Path("M51.fits")).substr(0, 2880 * 2).find("DATE"), fitsBytes.find("DATE"));
}

TEST_F(ExportTest, FullDiskLeavesNothing) {
  mkdir(Path("in").c_str(), 0755);
  Convert(Path("in"));
  const std::string mount = Path("small");
  // The outputs' sizes in 4 KiB pages, as a tmpfs counts them.
  ASSERT_EQ(Export({"in/M51.ST6", "-o", "."}).exitCode, 0);
  // Rounds a file up to whole pages and gives the result in KiB: 5000 bytes take two pages, so
  // (5000 + 4095) / 4096 * 4 is 8.
  auto kib = [&](const char* name) {
    return std::to_string((ReadFile(Path(name)).size() + 4095) / 4096 * 4);
  };
  const std::string png = kib("M51.png"), fits = kib("M51.fits");
  // One page of 4 KiB less than both files need together: each fits alone, and the second must
  // fail near its end.
  const std::string allButAPage = std::to_string(std::stoul(png) + std::stoul(fits) - 4);
  // Sizes where no output fits, where only the PNG would, where the FITS file would but not
  // both, and a disk filled to the last byte.
  for (const std::string& size :
       std::vector<std::string>{"4k", png + "k", fits + "k", allButAPage + "k", "full"}) {
    // The word full is not a size but picks the other case: a disk of 256 KiB, large enough for
    // both outputs, that is filled before the run. The file that fills it then belongs in the
    // expected listing.
    const bool fill = size == "full";
    if (!testsupport::MountTmpfs(mount, fill ? "256k" : size))
      GTEST_SKIP() << "this host cannot mount a tmpfs";
    if (fill) testsupport::FillUp(mount);
    RunResult r = Export({"in/M51.ST6", "-o", "small"});
    EXPECT_EQ(r.exitCode, 1) << size;
    EXPECT_EQ(r.out, "") << size;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << size << ": " << r.err;
    EXPECT_EQ(ListDir(mount), fill ? Names{"filler"} : Names{}) << size;
    // Unmounted in each round because the next size is mounted on the same folder; the mount also
    // takes the round's files with it.
    testsupport::Unmount(mount);
  }
  // The counterpart to the failures above: with room for both files the same command succeeds, so
  // those runs failed for lack of space and not because the output is a tmpfs.
  ASSERT_TRUE(testsupport::MountTmpfs(mount, "128k"));
  RunResult r = Export({"in/M51.ST6", "-o", "small"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ListDir(mount), (Names{"M51.fits", "M51.png"}));
  EXPECT_TRUE(FitsClean(mount + "/M51.fits"));
  testsupport::Unmount(mount);
  EXPECT_EQ(ListDir(Path("in")), Names{"M51.ST6"});
}

TEST_F(ExportTest, ReadOnlyFolder) {
  const std::string mount = Path("ro");
  if (!testsupport::MountTmpfs(mount, "256k")) GTEST_SKIP() << "this host cannot mount a tmpfs";
  // The sample has to be converted while the disk can still be written; only then is it made
  // read-only.
  const std::string st6 = Convert(mount);
  ASSERT_TRUE(testsupport::RemountReadOnly(mount));
  RunResult r = Export({"ro/M51.ST6"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // The failure comes from making the temporary file, which goes into the output's own folder. A
  // rename or a link works only within one file system, so the file cannot be prepared elsewhere
  // and then given its name.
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

// The lines a run printed, one an element.
std::vector<std::string> LinesOf(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    // Text after the last line feed counts as a line too, so "a\nb" gives two and "a\n" one. A
    // report cut off in the middle would thus show up as a line that matches no exported input.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(ExportTest, ASignalLeavesEveryReportedInputWholeAndNoTemporary) {
  const std::string st6 = Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  // The clean export of M51.ST6 is the yardstick for the outputs of all the copies, which hold the
  // same image under other names. Its files stay in the folder, which is why the checks below pass
  // over M51.
  const std::size_t fitsSize = ReadFile(Path("M51.fits")).size();
  const std::string png = ReadFile(Path("M51.png"));
  std::vector<std::string> names;
  // Enough inputs that the run is still busy when the signal arrives shortly after the third
  // report line.
  for (int k = 0; k < 400; ++k) {
    names.push_back("S" + std::to_string(k) + ".ST6");
    WriteFile(Path(names.back()), st6);
  }
  // One run ended by the signal: what it left is checked; the count of inputs exported.
  const auto signalled = [&](int signo) {
    const std::string what = strsignal(signo);
    const std::string out = Path("out.txt");
    // The wait below counts lines in this file, so the lines of the run before would satisfy it
    // before the new run had done anything.
    unlink(out.c_str());
    testsupport::Launch l;
    l.command = testing::ExportCommand(names);
    l.cwd = dir_;
    l.stdoutPath = out;  // a file: a buffered line would be lost with the process
    l.watched = {dir_};
    testsupport::Process run(l);
    // The signal comes once some inputs are done and reported, while the others are under way.
    EXPECT_TRUE(run.WaitFor("the first inputs are reported",
                            [&] { return LinesOf(ReadFile(out)).size() >= 3; }));
    kill(run.Pid(), signo);
    RunResult r = run.Finish();
    // A run that ended before the signal came is one that finished: it is run again below.
    if (r.signal != signo) {
      EXPECT_EQ(r.exitCode, 0) << what << ": neither the signal nor the run's own end ended it";
    }
    // What was reported and what is in the folder are gathered separately and compared as sets,
    // since the order in which inputs finish is not the point here. An exported input is turned
    // into the very line that its report would have.
    std::set<std::string> reported;
    for (const std::string& line : LinesOf(ReadFile(out))) reported.insert(line);
    std::set<std::string> exported;
    for (const std::string& name : ListDir(dir_)) {
      if (name == "out.txt") continue;
      EXPECT_NE(name[0], '.') << what << ": a temporary is left: " << name;
      if (name.ends_with(".fits") && name != "M51.fits") {
        const std::string input = name.substr(0, name.size() - 5) + ".ST6";
        const std::string picture = name.substr(0, name.size() - 5) + ".png";
        exported.insert(input + " -> " + name + ", " + picture);
        EXPECT_EQ(ReadFile(Path(name)).size(), fitsSize) << what << ": " << name;
        EXPECT_TRUE(FileExists(Path(picture))) << what << ": " << name << " without its picture";
      }
      if (name.ends_with(".png") && name != "M51.png") {
        // The same picture; only the Source file text differs in length with the name.
        const std::string picture = ReadFile(Path(name));
        // M51.png has 7 characters. The text in the picture names the input, so S5.png, with 6,
        // must be one byte shorter than the reference, and S123.png, with 8, one byte longer.
        EXPECT_EQ(picture.size() + 7, png.size() + name.size()) << what << ": " << name;
        // The end of the file is compared byte for byte. Taken with the size above, this tells a
        // whole picture from one that was cut short or is of another image.
        EXPECT_TRUE(picture.ends_with(png.substr(png.size() - 2000))) << what << ": " << name;
        EXPECT_TRUE(FileExists(Path(name.substr(0, name.size() - 4) + ".fits")))
            << what << ": " << name << " without its FITS file";
      }
    }
    EXPECT_EQ(reported, exported) << what << ": every input in place is reported, and only those";
    // Without --force the next run would refuse inputs whose outputs exist, so the copies' outputs
    // go. The inputs, the reference files and out.txt stay.
    for (const std::string& name : ListDir(dir_))
      if (name[0] == 'S' && !name.ends_with(".ST6")) unlink(Path(name).c_str());
    return exported.size();
  };
  // Where a busy machine lets the run finish before the signal comes, it runs again, for up to
  // a minute and a half, until the signal ends one in mid-run.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    // Each signal has a deadline of its own. The loop runs at least once and repeats only while a
    // run exported all 400 inputs, that is, ended before the signal could interrupt it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::size_t> seen;
    do seen.push_back(signalled(signo));
    while (seen.back() == names.size() && std::chrono::steady_clock::now() < deadline);
    EXPECT_LT(seen.back(), names.size())
        << strsignal(signo) << ": every run finished before the signal; inputs exported by the "
        << seen.size() << " runs: " << ::testing::PrintToString(seen);
  }
}

// The first call of a clean run (under strace -y -e trace=rename,renameat,renameat2,linkat) that
// gives name a file: a rename onto it, or the link of a new output to it (a link into or out of
// a private folder is none); its system call and its number among the calls of that name; ""
// when none does.
std::pair<std::string, int> NamedOnto(const std::string& log, const std::string& name) {
  std::ifstream f(log);
  std::map<std::string, int> counts;
  for (std::string line; std::getline(f, line);) {
    for (const char* call : {"renameat2(", "renameat(", "rename(", "linkat("}) {
      const std::size_t at = line.find(call);
      // The call's name must follow a blank, as it does after the process number at the start of a
      // trace line. The same letters inside a path or a longer name are passed over.
      if (at == std::string::npos || line.compare(at - 1, 1, " ") != 0) continue;
      const std::string syscall(call, std::strlen(call) - 1);
      // Counted before the private folder is looked at. The number is handed to strace's when=,
      // which counts calls without regard to their arguments, so skipping a call here would make a
      // later run fail at the wrong one.
      const int nth = ++counts[syscall];
      if (syscall == "linkat" && line.find("/.pelkar-export.", at) != std::string::npos) break;
      // The name must fill a whole quoted path or its last part, so M51.png is not found in
      // "xM51.png".
      if (line.find("\"" + name + "\"", at) != std::string::npos ||
          line.find("/" + name + "\"", at) != std::string::npos)
        return {syscall, nth};
      break;
    }
  }
  return {"", 0};
}

class ExportStraceTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    // A skip in SetUp keeps the test's body from running, so the tests of this class need not ask
    // for strace themselves.
    if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace is missing or may not trace here";
    logs_ = dir_ + "-logs";  // beside the folder, whose listing is checked
    mkdir(logs_.c_str(), 0755);
  }
  void TearDown() override {
    // The logs lie beside the scratch folder and not in it, so they need a removal of their own.
    testsupport::RemoveTree(logs_);
    ExportTest::TearDown();
  }
  std::string Log(const std::string& name) const { return logs_ + "/" + name; }
  std::string logs_;
  testsupport::Launch Traced(const std::vector<std::string>& args,
                             const std::vector<std::string>& options, const std::string& log) {
    testsupport::Launch l;
    l.command = testing::ExportCommand(args);
    l.wrapper = testsupport::Strace(options, log);
    l.cwd = dir_;
    l.watched = {dir_};
    return l;
  }
  // Where a clean forced run of M51.ST6 gives name its file: the call and its number (see
  // NamedOnto), for a failing run to meet at the same point.
  std::pair<std::string, int> ForcedRunNamesOnto(const std::string& name) {
    const std::string log = Log("renames");
    // With -y strace prints the path behind each file descriptor. NamedOnto looks for the private
    // folder's name in the line, and that name may stand only there.
    RunResult r = testsupport::Run(Traced(
        {"--force", "M51.ST6"}, {"-y", "-e", "trace=rename,renameat,renameat2,linkat"}, log));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::pair<std::string, int> found = NamedOnto(log, name);
    // A call that was not found can only be an EXPECT here, as the function returns a value.
    // Callers therefore check HasFailure before they inject anything, or they would go on with an
    // empty call name.
    EXPECT_NE(found.first, "") << ReadFile(log);
    return found;
  }
};

TEST_F(ExportStraceTest, ASignalAtAnyCallFromTheFirstNameToTheReportLine) {
  Convert(dir_);
  ASSERT_EQ(Export({"M51.ST6"}).exitCode, 0);
  const std::string fits = ReadFile(Path("M51.fits"));
  const std::string png = ReadFile(Path("M51.png"));
  const std::string line = "M51.ST6 -> M51.fits, M51.png\n";
  for (bool force : {false, true}) {
    // Every call of a clean run from its first link or rename to the exit.
    if (!force) {
      // A run without --force needs its output names free, while the forced one is recorded over
      // existing outputs. The calls and their numbers differ between the two, so each has a
      // recording of its own.
      unlink(Path("M51.fits").c_str());
      unlink(Path("M51.png").c_str());
    }
    const std::vector<std::string> args = force ? std::vector<std::string>{"--force", "M51.ST6"}
                                                : std::vector<std::string>{"M51.ST6"};
    const std::string log = Log(force ? "all-forced" : "all");
    ASSERT_EQ(testsupport::Run(Traced(args, {}, log)).exitCode, 0);
    std::vector<std::pair<std::string, int>> calls;
    std::map<std::string, int> counts;
    bool renaming = false;
    std::ifstream trace(log);
    for (std::string traced; std::getline(trace, traced);) {
      // A trace line is a process number, blanks and the call: "12345 linkat(" has the name from
      // position 6 up to the parenthesis at 12. Lines about signals, exits and resumed calls carry
      // one of the characters rejected below and are passed over.
      std::size_t at = traced.find_first_not_of("0123456789");
      at = traced.find_first_not_of(' ', at);
      const std::size_t paren = traced.find('(', at);
      if (at == std::string::npos || paren == std::string::npos) continue;
      const std::string call = traced.substr(at, paren - at);
      if (call.empty() || call.find_first_of(" -+<") != std::string::npos) continue;
      // Counting starts with the run's first call, although only calls from the first link or
      // rename on are kept. An earlier write makes the first one kept number 2, and that is the
      // number the injection needs.
      const int nth = ++counts[call];
      renaming = renaming || call.rfind("rename", 0) == 0 || call == "linkat";
      if (renaming) calls.push_back({call, nth});
    }
    ASSERT_GT(calls.size(), 2u) << "no link or rename in the run";
    for (const auto& [call, nth] : calls) {
      for (int signo : {SIGINT, SIGTERM}) {
        const std::string what = std::string(strsignal(signo)) + " at " + call + " #" +
                                 std::to_string(nth) + (force ? ", --force" : "");
        // Every injected run begins from the same state: no outputs, or with --force two old ones
        // with known text. Otherwise what one run left would change the calls of the next and move
        // the numbers.
        unlink(Path("M51.fits").c_str());
        unlink(Path("M51.png").c_str());
        if (force) {
          WriteFile(Path("M51.fits"), "old FITS");
          WriteFile(Path("M51.png"), "old PNG");
        }
        RunResult r =
            testsupport::Run(Traced(args,
                                    {"-e", "trace=" + call, "-e",
                                     "inject=" + call + ":signal=" + std::to_string(signo) +
                                         ":when=" + std::to_string(nth)},
                                    "/dev/null"));
        // The report line decides what must be in the folder. With it both new outputs are there;
        // without it the folder is as before the run. A part of the line would be neither, so the
        // next check rejects it.
        const bool published = r.out == line;
        EXPECT_TRUE(r.out == line || r.out.empty()) << what << ": " << r.out;
        // A signal that comes late, when the line is already out, may find the run on its way to a
        // normal end, so exit code 0 is accepted then. Without the line the run must have been
        // ended by the signal.
        EXPECT_TRUE(r.signal == signo || (published && r.exitCode == 0)) << what;
        if (published) {
          EXPECT_TRUE(SameBytes(ReadFile(Path("M51.png")), png)) << what;
          EXPECT_EQ(ReadFile(Path("M51.fits")).size(), fits.size()) << what;
        } else if (force) {
          EXPECT_EQ(ReadFile(Path("M51.fits")), "old FITS") << what;
          EXPECT_EQ(ReadFile(Path("M51.png")), "old PNG") << what;
        }
        EXPECT_EQ(ListDir(dir_),
                  published || force ? (Names{"M51.ST6", "M51.fits", "M51.png"}) : Names{"M51.ST6"})
            << what;
      }
    }
  }
}

TEST_F(ExportStraceTest, AFailingRunRemovesNothingThatAConcurrentForcedRunReported) {
  Convert(dir_);
  // Where a clean forced run over no outputs links M51.png: there the first run is stopped, and
  // fails.
  const auto [call, nth] = ForcedRunNamesOnto("M51.png");
  ASSERT_FALSE(HasFailure());
  // Removing the outputs brings back the state in which the call was recorded, so its number still
  // points at the picture's link.
  unlink(Path("M51.fits").c_str());
  unlink(Path("M51.png").c_str());

  const std::string log = Log("stop");
  // The injection does two things at one call: it stops the process there, and makes the call fail
  // with EIO once it goes on. That holds the first run between its two outputs for as long as the
  // second needs.
  testsupport::Process first(
      Traced({"--force", "M51.ST6"},
             {"-e", "trace=" + call, "-e",
              "inject=" + call + ":error=EIO:signal=SIGSTOP:when=" + std::to_string(nth)},
             log));
  // The process to continue is pelkar-export itself, whose number comes from the trace; the one
  // started here is strace, its wrapper.
  pid_t stopped = testsupport::StoppedByStrace(first, log);
  ASSERT_GT(stopped, 0);
  EXPECT_TRUE(FileExists(Path("M51.fits"))) << "the first run has put its FITS file in place";
  RunResult second = Export({"--force", "M51.ST6"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "M51.ST6 -> M51.fits, M51.png\n");
  struct stat fits {
  }, png{};
  ASSERT_EQ(stat(Path("M51.fits").c_str(), &fits), 0);
  ASSERT_EQ(stat(Path("M51.png").c_str(), &png), 0);
  ASSERT_EQ(kill(stopped, SIGCONT), 0);
  RunResult failed = first.Finish();
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("M51.png"), std::string::npos) << failed.err;
  // What the second run reported is what stands: neither removed nor put back.
  struct stat fitsAfter {
  }, pngAfter{};
  ASSERT_EQ(stat(Path("M51.fits").c_str(), &fitsAfter), 0) << "the reported FITS file is gone";
  ASSERT_EQ(stat(Path("M51.png").c_str(), &pngAfter), 0) << "the reported picture is gone";
  // The inode identifies the file itself, not only its name or contents. An equal number shows
  // that the first run, while cleaning up, neither removed the second run's file nor put another
  // in its place.
  EXPECT_EQ(fitsAfter.st_ino, fits.st_ino);
  EXPECT_EQ(pngAfter.st_ino, png.st_ino);
  EXPECT_TRUE(FitsClean(Path("M51.fits")));
  EXPECT_EQ(ListDir(dir_), (Names{"M51.ST6", "M51.fits", "M51.png"}));
}

TEST_F(ExportStraceTest, AFailureBetweenForcedRenamesPutsTheOldOutputsBack) {
  Convert(dir_);
  // The renames of a clean run over old outputs, as the failing run meets them.
  WriteFile(Path("M51.fits"), "old FITS");
  WriteFile(Path("M51.png"), "old PNG");
  const auto [call, nth] = ForcedRunNamesOnto("M51.png");
  ASSERT_FALSE(HasFailure());
  // The recording run has replaced both files with real outputs. The old texts are written again
  // so that the failing run starts as that one did and the checks can recognise them.
  WriteFile(Path("M51.fits"), "old FITS");
  WriteFile(Path("M51.png"), "old PNG");
  RunResult r = testsupport::Run(Traced(
      {"--force", "M51.ST6"},
      {"-e", "trace=" + call, "-e", "inject=" + call + ":error=EIO:when=" + std::to_string(nth)},
      "/dev/null"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "pelkar-export: M51.ST6: cannot rename the temporary file to M51.png: Input/output "
            "error\n" +
                Summary(0, 0, 1));
  // The failing call is the one that names the picture, after the FITS file has taken its place.
  // The old FITS file must therefore have been kept somewhere until both outputs were in, and that
  // copy must be gone from the listing too.
  EXPECT_TRUE(SameBytes(ReadFile(Path("M51.fits")), "old FITS")) << "the old one is put back";
  EXPECT_TRUE(SameBytes(ReadFile(Path("M51.png")), "old PNG"));
  EXPECT_EQ(ListDir(dir_), (Names{"M51.ST6", "M51.fits", "M51.png"}));
}

// --st6 --force over three old outputs where the file system refuses hard links (every linkat
// fails with EPERM): the run succeeds, each output keeps its old mode, and a failure at each
// rename of such a run in turn puts every old output back, byte for byte, and leaves nothing.
TEST_F(ExportStraceTest, ForceOverThreeOldOutputsWithHardLinksRefused) {
  WriteFile(Path("M51.ST4"), ReadFile(PELKAR_SAMPLE));
  // Three different modes, so a mix-up between the files would show. 0444 has no write permission
  // at all: replacing by name needs that permission on the folder, not on the file.
  const std::map<std::string, std::pair<std::string, mode_t>> old = {
      {"M51.fits", {"old FITS", 0600}},
      {"M51.png", {"old PNG", 0444}},
      {"M51.ST6", {"old ST-6 file", 0640}}};
  const auto putOld = [&] {
    for (const auto& [name, file] : old) {
      // Removed first because the picture is read-only and a user other than root could not open
      // it for writing. The mode is set afterwards with chmod, which the umask does not narrow.
      unlink(Path(name).c_str());
      WriteFile(Path(name), file.first);
      chmod(Path(name).c_str(), file.second);
    }
  };
  const Names all = {"M51.ST4", "M51.ST6", "M51.fits", "M51.png"};
  const std::vector<std::string> args = {"--st6", "--force", "M51.ST4"};
  // Without when= the error meets every linkat of the run, as on a file system that has no hard
  // links.
  const std::vector<std::string> refused = {"-e", "inject=linkat:error=EPERM"};
  putOld();
  const std::string log = Log("renames");
  std::vector<std::string> options = {"-e", "trace=linkat,rename,renameat,renameat2"};
  options.insert(options.end(), refused.begin(), refused.end());
  RunResult r = testsupport::Run(Traced(args, options, log));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "M51.ST4 -> M51.fits, M51.png, M51.ST6\n");
  EXPECT_EQ(ListDir(dir_), all);
  for (const auto& [name, file] : old) {
    struct stat st {};
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, file.second) << name << " keeps its mode";
    EXPECT_NE(ReadFile(Path(name)), file.first) << name;
  }
  EXPECT_TRUE(FitsClean(Path("M51.fits")));
  std::vector<testsupport::TracedCall> renames;
  for (const testsupport::TracedCall& call : testsupport::TracedCalls(log))
    if (call.name.rfind("rename", 0) == 0) renames.push_back(call);
  // At least one rename for each of the three outputs. The traced lines are the list of points to
  // fail at, so too short a list would let the loop below pass without testing much.
  ASSERT_GE(renames.size(), 3u) << ReadFile(log);
  // The recorded list is walked one rename at a time, with linkat refused as before so that the
  // program takes the same path. Whichever rename fails, contents, modes and listing must all be
  // the old ones.
  for (const testsupport::TracedCall& call : renames) {
    putOld();
    std::vector<std::string> failing = {
        "-e", "trace=" + call.name, "-e",
        "inject=" + call.name + ":error=EIO:when=" + std::to_string(call.nth)};
    failing.insert(failing.end(), refused.begin(), refused.end());
    RunResult f = testsupport::Run(Traced(args, failing, "/dev/null"));
    EXPECT_EQ(f.exitCode, 1) << call.line;
    EXPECT_EQ(f.out, "") << call.line;
    EXPECT_NE(f.err.find("Input/output error"), std::string::npos) << call.line << ": " << f.err;
    for (const auto& [name, file] : old) {
      struct stat st {};
      ASSERT_EQ(stat(Path(name).c_str(), &st), 0) << call.line;
      EXPECT_TRUE(SameBytes(ReadFile(Path(name)), file.first)) << call.line << ": " << name;
      EXPECT_EQ(st.st_mode & 07777, file.second) << call.line << ": " << name;
    }
    EXPECT_EQ(ListDir(dir_), all) << call.line;
  }
}

// The inputs of a batch in this process: S0.ST6 ... S3.ST6, and their report lines.
class ExportBatchTest : public ExportStraceTest {
 protected:
  void SetUp() override {
    ExportStraceTest::SetUp();
    // A skip in the base class only returns from its own SetUp, so without this check the inputs
    // would be prepared for a test that will not run.
    if (IsSkipped()) return;
    const std::string st6 = Convert(dir_);
    unlink(Path("M51.ST6").c_str());
    for (int k = 0; k < 4; ++k) {
      inputs_.push_back("S" + std::to_string(k) + ".ST6");
      WriteFile(Path(inputs_.back()), st6);
      lines_.push_back(inputs_.back() + " -> S" + std::to_string(k) + ".fits, S" +
                       std::to_string(k) + ".png");
    }
  }
  std::vector<std::string> Args() const {
    // With -j 1 the order of the calls is the same in each run, which the tests below rely on when
    // they compare that order or name a link by its number.
    std::vector<std::string> args = {"-j", "1"};
    args.insert(args.end(), inputs_.begin(), inputs_.end());
    return args;
  }
  void RemoveOutputs() {
    for (const std::string& name : ListDir(dir_))
      if (!name.ends_with(".ST6")) unlink(Path(name).c_str());
  }
  std::vector<std::string> inputs_;
  std::vector<std::string> lines_;
};

TEST_F(ExportBatchTest, EveryFileFlushedBeforeTheLinksAndTheFolderOnce) {
  const std::string log = Log("flushes");
  ASSERT_EQ(testsupport::Run(Traced(Args(),
                                    {"-y", "-e",
                                     "trace=sync_file_range,fsync,fdatasync,"
                                     "rename,renameat,renameat2,linkat"},
                                    log))
                .exitCode,
            0);
  // The calls in order: w (write-back started), f (a file flushed), n (a name given: the link
  // of a new output; no rename), d (the folder flushed).
  std::string order;
  std::ifstream trace(log);
  for (std::string line; std::getline(trace, line);) {
    if (line.find(" sync_file_range(") != std::string::npos) order += 'w';
    if (line.find(" rename") != std::string::npos) order += 'r';
    if (line.find(" linkat(") != std::string::npos) order += 'n';
    // The trace shows the path behind the descriptor. When dir_ is directly followed by the
    // closing bracket the folder itself was flushed; a file in it has more path after dir_.
    if (line.find(" fsync(") != std::string::npos || line.find(" fdatasync(") != std::string::npos)
      order += line.find("<" + dir_ + ">)") != std::string::npos ? 'd' : 'f';
  }
  // Four inputs with two outputs each make eight of every file step. No file gets its name before
  // all are flushed, so a crash cannot leave a name on contents that never reached the disk, and
  // one flush of the folder then covers all eight names. A rename would put an r in the string and
  // fail the test.
  EXPECT_EQ(order, std::string(8, 'w') + std::string(8, 'f') + std::string(8, 'n') + "d")
      << ReadFile(log);
}

TEST_F(ExportBatchTest, ASignalAtAnyLinkOfTheBatchLetsTheWholeBatchIn) {
  // Eight links, two for each of four inputs. Wherever the signal falls, the run must first finish
  // the batch and report it, and still end by that signal; 12 entries are the four inputs and
  // eight outputs.
  for (int nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE("SIGTERM at link #" + std::to_string(nth));
    RemoveOutputs();
    RunResult r = testsupport::Run(Traced(
        Args(),
        {"-e", "trace=linkat", "-e", "inject=linkat:signal=SIGTERM:when=" + std::to_string(nth)},
        "/dev/null"));
    EXPECT_EQ(r.signal, SIGTERM);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    EXPECT_EQ(r.out, all) << "the signal waits for the batch's last line";
    EXPECT_EQ(ListDir(dir_).size(), 12u) << testsupport::FolderReport(dir_);
  }
}

TEST_F(ExportBatchTest, AFailureInTheBatchIsItsInputsAlone) {
  // The third input's picture (the sixth link) fails: its FITS file goes again, the others are
  // in place, and the reports keep their order.
  RunResult r = testsupport::Run(
      Traced(Args(), {"-e", "trace=linkat", "-e", "inject=linkat:error=EIO:when=6"}, "/dev/null"));
  EXPECT_EQ(r.exitCode, 1);
  // Links go FITS file then picture for each input in turn: S2.fits is the fifth and S2.png the
  // sixth. The reports of S0, S1 and S3 must come out as if S2 had not been among them.
  EXPECT_EQ(r.out, lines_[0] + "\n" + lines_[1] + "\n" + lines_[3] + "\n");
  EXPECT_EQ(r.err,
            "pelkar-export: S2.ST6: cannot rename the temporary file to S2.png: Input/output "
            "error\n" +
                Summary(3, 0, 1));
  EXPECT_EQ(ListDir(dir_), (Names{"S0.ST6", "S0.fits", "S0.png", "S1.ST6", "S1.fits", "S1.png",
                                  "S2.ST6", "S3.ST6", "S3.fits", "S3.png"}));
}

TEST_F(ExportTest, AFolderThatMayBeWrittenButNotReadTakesTheOutputs) {
  // The entry belongs to the C library and a later lookup may overwrite it. It is read again
  // further down for the owner of the drop folder, so no other user lookup should come in between.
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "this host has no user nobody";
  if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  // Opens the scratch folder for others to enter and read, since nobody has to reach the program,
  // the input and the drop folder through it.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  Convert(dir_);
  // The build folder may be one that nobody cannot reach: nobody runs a copy in the scratch one.
  const std::string program = Path("pelkar-export");
  WriteFile(program, ReadFile(PELKAR_EXPORT_BINARY));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const std::string drop = Path("drop");
  ASSERT_EQ(mkdir(drop.c_str(), 0755), 0);
  ASSERT_EQ(chown(drop.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Set with chmod because mkdir's mode is narrowed by the umask. Files can be created and renamed
  // in such a folder, but opening it for reading fails, so the export must do without that or bear
  // the failure.
  ASSERT_EQ(chmod(drop.c_str(), 0333), 0);  // write and search, no reading
  testsupport::Launch l;
  l.command = {program, "-o", "drop", "M51.ST6"};
  l.cwd = dir_;
  l.asNobody = true;
  l.watched = {dir_, drop};
  RunResult r = testsupport::Run(l);
  ASSERT_EQ(chmod(drop.c_str(), 0755), 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "M51.ST6 -> drop/M51.fits, drop/M51.png\n");
  // The summary must be all there is on standard error: the unreadable folder may not even cause a
  // warning.
  EXPECT_EQ(r.err, Summary(1, 0, 0));
  EXPECT_EQ(ListDir(drop), (Names{"M51.fits", "M51.png"}));
  EXPECT_TRUE(FitsClean(drop + "/M51.fits"));
}

TEST_F(ExportTest, ClosedStandardOutputIsAFailure) {
  Convert(dir_);
  // The last argument runs the program with its standard output closed. The report line then has
  // nowhere to go, and a run whose report is lost must not end with exit code 0.
  RunResult r = RunExport({"M51.ST6"}, {dir_, -1, ""}, true);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("pelkar-export: standard output:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pelkar::exporter
