// What a rerun finds at an output's name, how a fingerprint found compares with the one made
// now, what it does with an input's outputs, and the check of a name taken meanwhile (by the
// mark, and by the file staged for it).
#include "export/batch/output_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "export/batch/output_file.h"
#include "export/formats/exporter.h"
#include "export/formats/fits_export.h"
#include "export/formats/png_export.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using Kind = FoundOutput::Kind;
using testsupport::WriteFile;

// The fingerprint that stands for this run's output in the tests below. Its digest is 32
// characters: the first 16, all 1, are the half for the options and the last 16, all 2, the half
// for the values, so a case can change one half and keep the other.
const Fingerprint Made{std::string(64, 'a'), std::string(16, '1') + std::string(16, '2'), 1};

// Builds a fingerprint that departs from Made in chosen parts: a case passes Made.input or
// Made.digest for what is to agree and something else for what is to differ.
Fingerprint With(std::string input, std::string digest, int generation) {
  return {std::move(input), std::move(digest), generation};
}

// Each case departs from Made in one part, but for the one that departs in all of them and must
// still be told as InputChanged: other bytes of the input come before every other reason.
TEST(OutputState, AFingerprintFoundComparedWithTheOneMadeNow) {
  struct Case {
    Fingerprint found;
    bool valuesToo;
    Staleness expected;
  };
  const std::string other(64, 'b');
  // The options' case changes characters 0 to 15 of the digest and the values' case characters 16
  // to 31. The last case has the same fingerprint as the values' case and differs only in
  // valuesToo, which turns OtherValues into Current.
  const Case cases[] = {
      {Made, true, Staleness::Current},
      {With(other, Made.digest, 1), true, Staleness::InputChanged},
      {With(other, std::string(32, '0'), 2), true, Staleness::InputChanged},  // the first reason
      {With(Made.input, Made.digest, 2), true, Staleness::OtherGeneration},
      {With(Made.input, std::string(16, '0') + std::string(16, '2'), 1), true,
       Staleness::OtherOptions},
      {With(Made.input, std::string(16, '1') + std::string(16, '0'), 1), true,
       Staleness::OtherValues},
      // Where the bytes and the options settle the values, the values' half is not looked at.
      {With(Made.input, std::string(16, '1') + std::string(16, '0'), 1), false, Staleness::Current},
  };
  // The cases have no names, so a failure prints the text of the fingerprint found to tell which
  // one it was.
  for (const Case& c : cases)
    EXPECT_EQ(Compare(c.found, Made, c.valuesToo), c.expected) << c.found.Text();
}

// The shown name is the name with out/ before it, as the expected reasons and notes below spell
// it. The staleness can be left out where the output is current or its kind has none.
OutputCheck Check(const char* name, Kind kind, Staleness staleness = Staleness::Current) {
  return {name, std::string("out/") + name, kind, staleness};
}

// Runs PlanOutputs on lists of checks built by hand, so no file is touched. The cases cover the
// three ways a plan can go: make only what is absent, make the whole group again with a reason, or
// leave outputs as they are with a note.
TEST(OutputState, ThePlanForAnInputsOutputs) {
  // The fields make, replace and remade are compared whole. Notes are compared by their start, and
  // the loop checks their ending on its own.
  struct Case {
    const char* what;
    std::vector<OutputCheck> checks;
    std::vector<std::string> make;
    bool replace;
    std::string remade;
    std::vector<std::string> notesStart;
  };
  // The names in the order of the checks, which is also the order in which the plan must give
  // them. It serves the cases with three outputs that are all made again, whether or not one of
  // them was absent.
  const std::vector<std::string> all = {"a.fits", "a.png", "a.ST6"};
  const Case cases[] = {
      {"all current: skipped",
       {Check("a.fits", Kind::Ours), Check("a.png", Kind::Ours)},
       {},
       false,
       "",
       {}},
      {"one missing: made alone, the other kept",
       {Check("a.fits", Kind::Ours), Check("a.png", Kind::Absent)},
       {"a.png"},
       false,
       "",
       {}},
      {"a mixed input: all made again",
       {Check("a.fits", Kind::Ours), Check("a.png", Kind::Ours, Staleness::InputChanged)},
       {"a.fits", "a.png"},
       true,
       "out/a.png: the input changed since",
       {}},
      {"every one stale for one reason: the reason alone",
       {Check("a.fits", Kind::Ours, Staleness::OtherOptions),
        Check("a.png", Kind::Ours, Staleness::OtherOptions)},
       {"a.fits", "a.png"},
       true,
       "made with other options",
       {}},
      {"stale for several reasons, one missing",
       {Check("a.fits", Kind::Ours, Staleness::OtherValues),
        Check("a.png", Kind::Ours, Staleness::OtherGeneration), Check("a.ST6", Kind::Absent)},
       all,
       true,
       "out/a.fits: made with other dates, type or object; out/a.png: made by another version "
       "of pelkar-export",
       {}},
      {"not ours: skipped as it is",
       {Check("a.fits", Kind::NotOurs), Check("a.png", Kind::NotOurs)},
       {},
       false,
       "",
       {}},
      {"not ours beside a stale one of ours: both left, with a note",
       {Check("a.fits", Kind::NotOurs), Check("a.png", Kind::Ours, Staleness::InputChanged)},
       {},
       false,
       "",
       {"out/a.png is stale (the input changed since) but left as it is, as out/a.fits beside "
        "it carries no fingerprint"}},
      {"not ours beside a missing one: that one made",
       {Check("a.fits", Kind::NotOurs), Check("a.png", Kind::Absent)},
       {"a.png"},
       false,
       "",
       {}},
      {"an ST-6 file that differs beside outputs of ours: all made again",
       {Check("a.fits", Kind::Ours), Check("a.png", Kind::Ours),
        Check("a.ST6", Kind::St6, Staleness::OtherBytes)},
       all,
       true,
       "out/a.ST6: not the ST-6 file that pelkar makes of the input",
       {}},
      {"an ST-6 file that differs beside one not ours: left, with a note",
       {Check("a.fits", Kind::NotOurs), Check("a.png", Kind::Ours),
        Check("a.ST6", Kind::St6, Staleness::OtherBytes)},
       {},
       false,
       "",
       {"out/a.ST6 is not the ST-6 file that pelkar makes of the input but left as it is, as "
        "out/a.fits beside it carries no fingerprint"}},
      {"an ST-6 file that differs alone: left, with a note, the others made",
       {Check("a.fits", Kind::Absent), Check("a.png", Kind::Absent),
        Check("a.ST6", Kind::St6, Staleness::OtherBytes)},
       {"a.fits", "a.png"},
       false,
       "",
       {"out/a.ST6 is not the ST-6 file that pelkar makes of the input but left as it is, as no "
        "other output beside it tells that pelkar-export made it"}},
      {"an input changed since: its ST-6 file differs for that",
       {Check("a.fits", Kind::Ours, Staleness::InputChanged),
        Check("a.png", Kind::Ours, Staleness::InputChanged),
        Check("a.ST6", Kind::St6, Staleness::OtherBytes)},
       all,
       true,
       "the input changed since",
       {}},
      {"the ST-6 file as the conversion gives it beside a stale one: all made again",
       {Check("a.fits", Kind::Ours, Staleness::InputChanged), Check("a.png", Kind::Ours),
        Check("a.ST6", Kind::St6)},
       all,
       true,
       "out/a.fits: the input changed since",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OutputPlan plan = PlanOutputs(c.checks);
    EXPECT_EQ(plan.make, c.make);
    EXPECT_EQ(plan.replace, c.replace);
    EXPECT_EQ(plan.remade, c.remade);
    // An assertion that ends the test, since the loop below uses the index of a note for
    // notesStart too and would run past its end if the plan gave more notes than expected.
    ASSERT_EQ(plan.notes.size(), c.notesStart.size());
    for (std::size_t k = 0; k < plan.notes.size(); ++k) {
      EXPECT_TRUE(plan.notes[k].starts_with(c.notesStart[k])) << plan.notes[k];
      // A note ends in one of two ways, for several outputs or for one. Either is accepted here,
      // so the choice between them is not tested.
      EXPECT_TRUE(plan.notes[k].ends_with("--force replaces them") ||
                  plan.notes[k].ends_with("--force replaces it"))
          << plan.notes[k];
    }
  }
}

// Makes real outputs in a scratch folder with the exporter's own functions, so the tests read
// fingerprints where MakeFits and MakePng put them and not from bytes written by hand.
class OutputFiles : public testsupport::ScratchDir {
 protected:
  // A small ST-6 file of 2060 bytes: the header text filled up to 2048 bytes, then 2 rows of 3
  // pixels of 2 bytes, which are 12. The one resize fills both the rest of the header and the
  // pixels with the byte 7, so each pixel is 0x0707, or 1799, in either byte order.
  std::string Image() {
    std::string file = "ST-6 Image\n\rHeight = 2\n\rWidth = 3\n\rNote = M 51\n\rEnd\n\r\x1a";
    file.resize(2048 + 12, '\x07');
    return file;
  }
  // The bytes of a FITS file made of Image(), with the fingerprint given or, for nullopt, with
  // none. The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a
  // function that returns a string cannot do.
  std::string Fits(const std::optional<Fingerprint>& fingerprint) {
    const std::string file = Image();
    Expected<St6Image> image =
        ReadSt6({reinterpret_cast<const unsigned char*>(file.data()), file.size()});
    EXPECT_TRUE(image);
    FitsInfo info{"x.ST6", "pelkar-export 1.3", {}, {}, fingerprint};
    Expected<std::vector<unsigned char>> fits = MakeFits(*image, info);
    EXPECT_TRUE(fits);
    return {fits->begin(), fits->end()};
  }
  // The bytes of a picture of 2 by 1 pixels, with or without a fingerprint. One of its texts is
  // 9000 characters long, so that finding the fingerprint is tried on a picture with more than a
  // few short texts.
  std::string Png(const std::optional<Fingerprint>& fingerprint) {
    PngInfo info{0, 0, std::string(9000, 'n'), "x.ST6", "pelkar-export 1.3"};
    info.fingerprint = fingerprint;
    Expected<std::vector<unsigned char>> png = MakePng(GreyImage{2, 1, {0, 255}}, info);
    EXPECT_TRUE(png);
    return {png->begin(), png->end()};
  }
  // Looks at a name as a rerun for the input x.ST6 would. That file must be written first, as its
  // facts are what lets FindOutput know the input under another name.
  FoundOutput Find(const std::string& name) {
    FileFacts input;
    EXPECT_EQ(StatOf(Path("x.ST6"), input), 0);
    return FindOutput(Path(name), name, input);
  }
};

// Puts one thing after another at an output's name and checks the kind that FindOutput gives it.
// What is no regular file counts as Absent, while a regular file that is empty or unreadable as
// FITS counts as NotOurs and so would be kept.
TEST_F(OutputFiles, WhatIsAtAnOutputsName) {
  WriteFile(Path("x.ST6"), Image());
  struct Case {
    const char* what;
    std::string name;
    // Called with the full path to fill. An ASSERT that fails inside it leaves only this function
    // and not the test, which then goes on to look at the name.
    std::function<void(const std::string& path)> make;
    Kind kind;
  };
  // The input itself is put there as a hard link, so its name differs while the file is the same.
  // The ST-6 case needs a name other than x.ST6, which is the input and would count as Absent.
  const Case cases[] = {
      {"nothing", "x.fits", [](const std::string&) {}, Kind::Absent},
      {"a link to nothing", "x.fits",
       [](const std::string& path) { ASSERT_EQ(symlink("gone", path.c_str()), 0); }, Kind::Absent},
      {"a folder", "x.fits",
       [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, Kind::Absent},
      {"the input itself", "x.png",
       [this](const std::string& path) { ASSERT_EQ(link(Path("x.ST6").c_str(), path.c_str()), 0); },
       Kind::Absent},
      {"a FITS file with a fingerprint", "x.fits",
       [this](const std::string& path) { WriteFile(path, Fits(Made)); }, Kind::Ours},
      {"a FITS file without one", "x.fits",
       [this](const std::string& path) { WriteFile(path, Fits(std::nullopt)); }, Kind::NotOurs},
      {"another program's file", "x.fits",
       [](const std::string& path) { WriteFile(path, "SIMPLE  = not a header"); }, Kind::NotOurs},
      {"an empty file", "x.png", [](const std::string& path) { WriteFile(path, ""); },
       Kind::NotOurs},
      {"a picture with a fingerprint, its texts long", "x.png",
       [this](const std::string& path) { WriteFile(path, Png(Made)); }, Kind::Ours},
      {"a picture without one", "x.png",
       [this](const std::string& path) { WriteFile(path, Png(std::nullopt)); }, Kind::NotOurs},
      {"a link to a picture with one", "x.png",
       [this](const std::string& path) {
         // The link's target is a relative name, which is resolved from the folder the link is in,
         // so the picture has to lie beside it.
         WriteFile(Path("elsewhere.png"), Png(Made));
         ASSERT_EQ(symlink("elsewhere.png", path.c_str()), 0);
       },
       Kind::Ours},
      {"an ST-6 file", "x.ST6.out.ST6",
       [](const std::string& path) { WriteFile(path, "st6 bytes"); }, Kind::St6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases use the same name, and symlink, mkdir and link fail where something is there
    // already, so the name is cleared before each case as well as after it.
    testsupport::RemoveTree(Path(c.name));
    c.make(Path(c.name));
    const FoundOutput found = Find(c.name);
    EXPECT_EQ(found.kind, c.kind);
    // The fingerprint has a meaning only for Ours, as the bytes have only for St6, so each is
    // compared under its own kind.
    if (found.kind == Kind::Ours) {
      EXPECT_EQ(found.fingerprint, Made);
    }
    if (found.kind == Kind::St6) {
      EXPECT_EQ(std::string(found.bytes.begin(), found.bytes.end()), "st6 bytes");
    }
    testsupport::RemoveTree(Path(c.name));
  }
}

// Checks both ways of knowing an output: FITS files and pictures by the fingerprint they carry,
// ST-6 files by comparing all their bytes with the staged file.
TEST_F(OutputFiles, ANameTakenMeanwhileIsThisOutputWhenItsMarkOrBytesAreThese) {
  WriteFile(Path("x.fits"), Fits(Made));
  WriteFile(Path("x.png"), Png(Made));
  EXPECT_TRUE(MadeFromThisInput(Path("x.fits"), Made.Text()));
  EXPECT_TRUE(MadeFromThisInput(Path("x.png"), Made.Text()));
  // Only the generation differs, so the same input and digest are not enough: the whole text of
  // the fingerprint must agree.
  const Fingerprint other = With(Made.input, Made.digest, 2);
  EXPECT_FALSE(MadeFromThisInput(Path("x.fits"), other.Text()));
  EXPECT_FALSE(MadeFromThisInput(Path("gone.fits"), Made.Text()));
  WriteFile(Path("old.fits"), Fits(std::nullopt));
  EXPECT_FALSE(MadeFromThisInput(Path("old.fits"), Made.Text()));
  // An ST-6 file against the staged one, read from its start whatever its offset.
  WriteFile(Path("x.ST6"), Image());
  WriteFile(Path("staged"), Image());
  // The test owns this descriptor. It serves several calls and is closed at the end, so
  // MadeFromThisInput must leave it open and must not depend on where the last call left its
  // offset.
  const int staged = open(Path("staged").c_str(), O_RDONLY);
  ASSERT_GE(staged, 0);
  // Moves the offset away from the start. A comparison that read on from byte 100 would miss the
  // first 100 bytes and find the two files different.
  ASSERT_EQ(lseek(staged, 100, SEEK_SET), 100);
  EXPECT_TRUE(MadeFromThisInput(Path("x.ST6"), St6Mark, staged));
  // One byte more after the same 2060 bytes: a file that merely begins with the staged bytes is
  // not the same output.
  WriteFile(Path("x.ST6"), Image() + "x");
  EXPECT_FALSE(MadeFromThisInput(Path("x.ST6"), St6Mark, staged));
  // The first byte dropped, so the file is one byte shorter and its bytes are shifted against the
  // staged ones.
  WriteFile(Path("x.ST6"), Image().substr(1));
  EXPECT_FALSE(MadeFromThisInput(Path("x.ST6"), St6Mark, staged));
  // With a fingerprint's text as the mark the file itself must carry that fingerprint, which an
  // ST-6 file does not, so a staged descriptor given along with it changes nothing.
  EXPECT_FALSE(MadeFromThisInput(Path("x.ST6"), Made.Text(), staged));
  close(staged);
}

// A name taken at its link in a --skip-existing run: a FITS file or picture is this input's
// where it carries the staged file's fingerprint, another input's where it carries another.
TEST_F(OutputFiles, ANameTakenMeanwhileIsToldByTheStagedFilesFingerprint) {
  WriteFile(Path("staged.fits"), Fits(Made));
  WriteFile(Path("staged.png"), Png(Made));
  // Only the input's part differs from Made, which is what makes the taker another input.
  const Fingerprint other = With(std::string(64, 'b'), Made.digest, 1);
  struct Case {
    const char* name;
    std::string there;
    TakenBy taken;
  };
  // The three answers for each of the two formats: the same fingerprint, one of another input, and
  // none.
  const Case cases[] = {
      {"a.fits", Fits(Made), TakenBy::ThisInput},
      {"b.fits", Fits(other), TakenBy::AnotherInput},
      {"c.fits", Fits(std::nullopt), TakenBy::NotOurs},
      {"a.png", Png(Made), TakenBy::ThisInput},
      {"b.png", Png(other), TakenBy::AnotherInput},
      {"c.png", Png(std::nullopt), TakenBy::NotOurs},
  };
  for (const Case& c : cases) {
    WriteFile(Path(c.name), c.there);
    // The staged file has to be of the same format as the one at the name: staged.png for a.png,
    // staged.fits for a.fits.
    const std::string own =
        std::string("staged") + (std::string(c.name).ends_with(".png") ? ".png" : ".fits");
    const int staged = open(Path(own).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(staged, 0);
    EXPECT_EQ(WhoTookTheName(Path(c.name), staged), c.taken) << c.name;
    close(staged);
  }
}

}  // namespace
}  // namespace pelkar::exporter
