// End to end: outputs that know their input. Each FITS file and PNG picture carries the SHA-256
// of its input (as sha256sum prints it) and what shaped it; --skip-existing skips only current
// outputs, makes stale ones of pelkar-export's again as one group (a mixed input after a kill,
// an input changed since, other options, other dates) and says why, never replaces a file
// without a fingerprint, compares the ST-6 file by its bytes; and its rerun over current inputs
// costs a small part of their conversion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "export/common/sha256.h"
#include "export/formats/exporter.h"
#include "export/formats/fits_export.h"
#include "export/formats/output_facts.h"
#include "export/formats/st4_input.h"
#include "export/run_export.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testing::RunExport;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RemoveTree;
using testsupport::RunResult;
using testsupport::WriteFile;

std::string Summary(int converted, int skipped, int failed) {
  return "pelkar-export: " + std::to_string(converted) + " converted, " + std::to_string(skipped) +
         " skipped, " + std::to_string(failed) + " failed\n";
}

std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string Sha256Hex(const std::string& bytes) {
  return HexDigest(Sha256Of(Bytes(bytes)));
}

// The sample with pixel k one brighter: another input of the same kind.
std::string Variant(std::string st4, std::size_t k) {
  st4[k] = static_cast<char>(st4[k] + 1);
  return st4;
}

// An ST-6 file of 6 x 4 pixels and a note.
std::string SmallSt6(unsigned seed) {
  std::string text =
      "ST-6 Image\n\rHeight = 4\n\rWidth = 6\n\rExposure = 3000\n\rBackground = 100\n\rRange = "
      "6000\n\rNote = M 27\n\rEnd\n\r\x1a";
  text.resize(2048, '\0');
  for (unsigned k = 0; k < 24; ++k) {
    const unsigned value = (k * seed) % 65536u;
    text += static_cast<char>(value & 255);
    text += static_cast<char>(value >> 8);
  }
  return text;
}

class FingerprintTest : public testsupport::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    for (const char* folder : {"in", "out"}) ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0);
  }
  RunResult Export(const std::vector<std::string>& args) { return RunExport(args, {dir_, -1, ""}); }
  // The fingerprints of an output: FITS cards, PNG texts.
  std::optional<Fingerprint> FingerprintOf(const std::string& name) {
    const std::string bytes = ReadFile(Path(name));
    return name.ends_with(".fits") ? ReadFitsFingerprint(bytes) : ReadPngFingerprint(bytes);
  }
  // What a rerun that changes a file changes: its inode, size and times.
  std::string Stamp(const std::string& name) {
    struct stat st {};
    if (lstat(Path(name).c_str(), &st) != 0) return "gone";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  std::string Stamps(const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& name : names) all += name + ": " + Stamp(name) + "\n";
    return all;
  }
  // The FITS file that pelkar-export 1.3 wrote of an ST-4 file: no fingerprint.
  std::string OldFits(const std::string& st4) {
    Expected<St4Conversion> converted = St6FromSt4("M51.ST4", Bytes(st4));
    EXPECT_TRUE(converted) << converted.reason();
    Expected<St6Image> image = ReadImageFile(converted->st6);
    EXPECT_TRUE(image) << image.reason();
    Expected<std::vector<unsigned char>> fits = MakeFits(
        *image, {"M51.ST4", "pelkar-export 1.3", {}, {true, converted->trailerExposure, {}}});
    EXPECT_TRUE(fits) << fits.reason();
    return {fits->begin(), fits->end()};
  }
  const std::string sample_ = ReadFile(PELKAR_SAMPLE);
  const std::vector<std::string> outputs_ = {"out/M51.fits", "out/M51.png"};
};

// The state a kill between the renames of a --force run leaves, where the input changed since
// the outputs before: the new FITS file beside the old picture. The rerun makes the input again
// whole, in one process and on workers (the group's replacing crosses with its outputs).
TEST_F(FingerprintTest, AMixedInputAfterAKillIsMadeAgainWhole) {
  struct Case {
    const char* input;
    std::string before, after;
  };
  const Case cases[] = {{"in/M51.ST4", sample_, Variant(sample_, 500)},
                        {"in/M51.ST6", SmallSt6(7), SmallSt6(11)}};
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.input) + ", -j " + jobs);
      RemoveTree(Path("in"));
      RemoveTree(Path("out"));
      ASSERT_EQ(mkdir(Path("in").c_str(), 0755), 0);
      WriteFile(Path(c.input), c.before);
      WriteFile(Path("in/other.ST6"), SmallSt6(5));  // so that -j 3 starts workers
      ASSERT_EQ(Export({"-j", jobs, "-o", "out", "in"}).exitCode, 0);
      WriteFile(Path(c.input), c.after);
      ASSERT_EQ(Export({"-j", jobs, "--force", "--fits-only", "-o", "out", "in"}).exitCode, 0);
      EXPECT_EQ(FingerprintOf("out/M51.png")->input, Sha256Hex(c.before));

      RunResult rerun = Export({"-j", jobs, "--skip-existing", "-o", "out", "in"});
      EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
      EXPECT_EQ(rerun.out, std::string(c.input) +
                               " -> out/M51.fits, out/M51.png (remade: out/M51.png: the input "
                               "changed since)\n");
      EXPECT_EQ(rerun.err, Summary(1, 1, 0));
      // Both outputs now name the input's present bytes, as sha256sum gives their SHA-256.
      const testsupport::RunResult sum = testsupport::RunProgram({"sha256sum", Path(c.input)});
      ASSERT_EQ(sum.exitCode, 0) << sum.err;
      for (const std::string& output : outputs_) {
        ASSERT_TRUE(FingerprintOf(output)) << output;
        EXPECT_EQ(FingerprintOf(output)->input, sum.out.substr(0, 64)) << output;
        EXPECT_EQ(FingerprintOf(output)->input, Sha256Hex(c.after)) << output;
      }
      // Current now: the next rerun changes nothing.
      const std::string before = Stamps(outputs_);
      RunResult again = Export({"-j", jobs, "--skip-existing", "-o", "out", "in"});
      EXPECT_EQ(again.out, "");
      EXPECT_EQ(again.err, Summary(0, 2, 0));
      EXPECT_EQ(Stamps(outputs_), before);
    }
  }
}

TEST_F(FingerprintTest, AnInputChangedSinceIsMadeAgain) {
  for (const bool st6 : {false, true}) {
    SCOPED_TRACE(st6 ? "--st6" : "FITS and PNG");
    RemoveTree(Path("out"));
    WriteFile(Path("in/M51.ST4"), sample_);
    std::vector<std::string> args = {"-o", "out", "in"};
    if (st6) args.push_back("--st6");
    ASSERT_EQ(Export(args).exitCode, 0);
    const std::string oldSt6 = st6 ? ReadFile(Path("out/M51.ST6")) : "";
    WriteFile(Path("in/M51.ST4"), Variant(sample_, 31000));
    args.push_back("--skip-existing");
    RunResult rerun = Export(args);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    EXPECT_EQ(rerun.out, std::string("in/M51.ST4 -> out/M51.fits, out/M51.png") +
                             (st6 ? ", out/M51.ST6" : "") + " (remade: the input changed since)\n");
    EXPECT_EQ(rerun.err, Summary(1, 0, 0));
    for (const std::string& output : outputs_)
      EXPECT_EQ(FingerprintOf(output)->input, Sha256Hex(Variant(sample_, 31000))) << output;
    if (st6) {
      EXPECT_NE(ReadFile(Path("out/M51.ST6")), oldSt6);
    }
    EXPECT_EQ(Export(args).err, Summary(0, 1, 0));
  }
}

// Each option makes again the outputs it shapes, and no other; an option that shapes none
// leaves the input skipped.
TEST_F(FingerprintTest, OtherOptionsMakeAgainWhatTheyShape) {
  WriteFile(Path("in/M51.ST4"), sample_);
  const std::string fits = " (remade: out/M51.fits: made with other options)";
  const std::string png = " (remade: out/M51.png: made with other options)";
  struct Case {
    std::vector<std::string> options;
    std::string remade;  // empty: skipped
  };
  const Case cases[] = {
      {{"--stretch", "auto"}, png},
      {{"--stretch=header"}, png},
      {{"--no-aspect"}, png},
      {{"--depth", "16"}, png},
      {{"--note-encoding", "Latin-1"}, png},
      {{"--utc-offset", "+02:00"}, ""},  // an ST-4 file has no date of its own
      {{"--date-from-file-time", "--utc-offset", "+02:00"}, fits},
      {{"--imagetyp", "dark"}, fits},
      {{"--object", "NGC 5194"}, fits},
      {{"--date-from-file-time"}, fits},
      {{"--png-compression", "small"}, ""},
      {{"-j", "2"}, ""},
      {{"--fits-only"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.front());
    RemoveTree(Path("out"));
    ASSERT_EQ(Export({"-o", "out", "in"}).exitCode, 0);
    std::vector<std::string> args = {"--skip-existing", "-o", "out", "in"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string before = Stamps(outputs_);
    RunResult rerun = Export(args);
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
    if (c.remade.empty()) {
      EXPECT_EQ(rerun.out, "");
      EXPECT_TRUE(rerun.err.ends_with(Summary(0, 1, 0))) << rerun.err;
      EXPECT_EQ(Stamps(outputs_), before);
      continue;
    }
    EXPECT_EQ(rerun.out, "in/M51.ST4 -> out/M51.fits, out/M51.png" + c.remade + "\n");
    EXPECT_TRUE(rerun.err.ends_with(Summary(1, 0, 0))) << rerun.err;
    EXPECT_NE(Stamps(outputs_), before) << "both are made again, as one group";
    RunResult again = Export(args);
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(again.err.ends_with(Summary(0, 1, 0))) << again.err;
  }
}

// The dates that a file time or the zone's rules settle are settled again: another zone (which
// the dates' comment names), a touched input, each make the FITS file again, and the picture
// with it.
TEST_F(FingerprintTest, DatesSettledOtherwiseMakeTheFitsFileAgain) {
  WriteFile(Path("in/M51.ST4"), sample_);
  const auto at = [&](const char* zone, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"env", std::string("TZ=") + zone};
    for (const std::string& part : testing::ExportCommand(args)) command.push_back(part);
    return testsupport::RunProgram(command, {dir_, -1, ""});
  };
  const std::vector<std::string> args = {
      "--skip-existing", "--date-from-file-time", "--utc-offset", "auto", "-o", "out", "in"};
  const std::string remade =
      "in/M51.ST4 -> out/M51.fits, out/M51.png (remade: out/M51.fits: made with other dates, "
      "type or object)\n";
  utimbuf times{1700000000, 1700000000};
  ASSERT_EQ(utime(Path("in/M51.ST4").c_str(), &times), 0);
  ASSERT_EQ(at("UTC", args).err, Summary(1, 0, 0));
  EXPECT_EQ(at("UTC", args).err, Summary(0, 1, 0));
  const std::string fitsBefore = ReadFile(Path("out/M51.fits"));
  RunResult zone = at("Europe/Berlin", args);
  EXPECT_EQ(zone.out, remade);
  EXPECT_EQ(zone.err, Summary(1, 0, 0));
  times = {1700003600, 1700003600};
  ASSERT_EQ(utime(Path("in/M51.ST4").c_str(), &times), 0);
  RunResult touched = at("Europe/Berlin", args);
  EXPECT_EQ(touched.out, remade);
  EXPECT_EQ(at("Europe/Berlin", args).err, Summary(0, 1, 0));
  EXPECT_NE(ReadFile(Path("out/M51.fits")), fitsBefore);
}

// A file without a fingerprint (another program's, or an older pelkar-export's) is skipped as
// it is, also beside a stale output of pelkar-export's, whose note says so; only --force
// replaces it.
TEST_F(FingerprintTest, AFileWithoutAFingerprintIsNeverReplacedWithoutForce) {
  struct Case {
    const char* what;
    std::string fits;
  };
  const Case cases[] = {{"another program's file", "SIMPLE  = T / made by hand"},
                        {"pelkar-export 1.3's FITS file", OldFits(sample_)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(Path("out"));
    WriteFile(Path("in/M51.ST4"), sample_);
    ASSERT_EQ(Export({"-o", "out", "in"}).exitCode, 0);
    WriteFile(Path("out/M51.fits"), c.fits);
    const std::string before = Stamps(outputs_);
    RunResult current = Export({"--skip-existing", "-o", "out", "in"});
    EXPECT_EQ(current.out, "");
    EXPECT_EQ(current.err, Summary(0, 1, 0));
    WriteFile(Path("in/M51.ST4"), Variant(sample_, 9));
    RunResult stale = Export({"--skip-existing", "-o", "out", "in"});
    EXPECT_EQ(stale.exitCode, 0);
    EXPECT_EQ(stale.out, "");
    EXPECT_EQ(stale.err,
              "pelkar-export: in/M51.ST4: note: out/M51.png is stale (the input changed since) "
              "but left as it is, as out/M51.fits beside it carries no fingerprint (made by "
              "another program, or by an older pelkar-export); --force replaces them\n" +
                  Summary(0, 1, 0));
    EXPECT_EQ(Stamps(outputs_), before);
    EXPECT_EQ(ReadFile(Path("out/M51.fits")), c.fits);
    RunResult forced = Export({"--force", "-o", "out", "in"});
    EXPECT_EQ(forced.err, Summary(1, 0, 0));
    for (const std::string& output : outputs_)
      EXPECT_EQ(FingerprintOf(output)->input, Sha256Hex(Variant(sample_, 9))) << output;
  }
}

// What is at an output's name but no file (a link to nothing) is refused as it is, and a run
// that skips existing outputs is not told to.
TEST_F(FingerprintTest, ANameThatHoldsNoFileIsRefusedWithoutAdviceToSkip) {
  WriteFile(Path("in/M51.ST4"), sample_);
  for (const std::string& output : outputs_) ASSERT_EQ(symlink("nowhere", Path(output).c_str()), 0);
  RunResult skipping = Export({"--skip-existing", "-o", "out", "in"});
  EXPECT_EQ(skipping.exitCode, 1);
  EXPECT_EQ(skipping.err,
            "pelkar-export: in/M51.ST4: out/M51.fits exists (use --force to replace it)\n" +
                Summary(0, 0, 1));
  RunResult plain = Export({"-o", "out", "in"});
  EXPECT_NE(plain.err.find("(use --skip-existing to skip inputs already exported"),
            std::string::npos)
      << plain.err;
}

// The ST-6 file carries no fingerprint: it is compared by its bytes with the conversion's, and
// made again only where the input's other outputs are pelkar-export's.
TEST_F(FingerprintTest, TheSt6FileIsComparedByItsBytes) {
  WriteFile(Path("in/M51.ST4"), sample_);
  const std::vector<std::string> args = {"--st6", "--skip-existing", "-o", "out", "in"};
  ASSERT_EQ(Export(args).exitCode, 0);
  const std::string st6 = ReadFile(Path("out/M51.ST6"));
  const std::string other = Variant(st6, 3000);
  const std::string left =
      "pelkar-export: in/M51.ST4: note: out/M51.ST6 is not the ST-6 file that pelkar makes of "
      "the input but left as it is, as ";

  WriteFile(Path("out/M51.ST6"), other);
  RunResult remade = Export(args);
  EXPECT_EQ(remade.out,
            "in/M51.ST4 -> out/M51.fits, out/M51.png, out/M51.ST6 (remade: out/M51.ST6: not the "
            "ST-6 file that pelkar makes of the input)\n");
  EXPECT_EQ(remade.err, Summary(1, 0, 0));
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("out/M51.ST6")), st6));

  WriteFile(Path("out/M51.ST6"), other);
  WriteFile(Path("out/M51.fits"), "not pelkar-export's");
  RunResult beside = Export(args);
  EXPECT_EQ(beside.out, "");
  EXPECT_EQ(beside.err, left +
                            "out/M51.fits beside it carries no fingerprint; --force replaces it\n" +
                            Summary(0, 1, 0));
  EXPECT_EQ(ReadFile(Path("out/M51.ST6")), other);

  ASSERT_EQ(unlink(Path("out/M51.fits").c_str()), 0);
  ASSERT_EQ(unlink(Path("out/M51.png").c_str()), 0);
  RunResult alone = Export(args);
  EXPECT_EQ(alone.out, "in/M51.ST4 -> out/M51.fits, out/M51.png\n");
  EXPECT_EQ(alone.err, left +
                           "no other output beside it tells that pelkar-export made it; --force "
                           "replaces it\n" +
                           Summary(1, 0, 0));
  EXPECT_EQ(ReadFile(Path("out/M51.ST6")), other);
  EXPECT_TRUE(FileExists(Path("out/M51.png")));
}

// A rerun over current inputs reads each input and the heads of its outputs: a small part of
// their conversion at the same -j. The quickest of each so far, in rounds of one conversion and
// three reruns, until the bound holds or a minute and a half has gone (a busy machine slows
// both, but not always alike).
TEST_F(FingerprintTest, ARerunOverCurrentInputsCostsLittleBesideTheirConversion) {
  constexpr int Count = 2000;
  for (int k = 0; k < Count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "in/S%05d.ST4", k);
    WriteFile(Path(name), Variant(sample_, static_cast<std::size_t>(k % 31680)));
  }
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> args = {"-j", "4", "-o", "out", "in"};
  const auto timed = [&](const std::vector<std::string>& run, const std::string& summary) {
    const Clock::time_point start = Clock::now();
    const RunResult r = Export(run);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.err, summary);
    return seconds;
  };
  std::vector<std::string> skipping = args;
  skipping.push_back("--skip-existing");
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(90);
  double conversion = 1e9, rerun = 1e9;
  int rounds = 0;
  do {
    RemoveTree(Path("out"));
    conversion = std::min(conversion, timed(args, Summary(Count, 0, 0)));
    for (int k = 0; k < 3; ++k) rerun = std::min(rerun, timed(skipping, Summary(0, Count, 0)));
    ++rounds;
  } while (rerun > 0.1 * conversion && Clock::now() < deadline);
  EXPECT_EQ(FingerprintOf("out/S00007.fits")->input, Sha256Hex(Variant(sample_, 7)));
  std::printf(
      "%d ST-4 inputs at -j 4, the quickest of %d rounds: the conversion %.3f s, the rerun %.3f s "
      "(%.3f x)\n",
      Count, rounds, conversion, rerun, rerun / conversion);
  EXPECT_LE(rerun, 0.1 * conversion) << "the conversion " << conversion << " s, the rerun " << rerun
                                     << " s, the quickest of " << rounds << " rounds";
}

}  // namespace
}  // namespace pelkar::exporter
