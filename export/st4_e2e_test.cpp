// End to end: ST-4 inputs of pelkar-export against the built pelkar itself. Many generated
// ST-4 files (short ones, exactly the pixels, odd trailers): where pelkar writes an ST-6 file,
// pelkar-export --st6 writes the same bytes, and the same FITS and PNG as it makes of pelkar's
// file; where pelkar refuses, pelkar-export refuses with pelkar's report and leaves nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "export/common/sha256.h"
#include "export/formats/exporter.h"
#include "export/formats/st4_input.h"
#include "export/run_export.h"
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

constexpr std::size_t Pixels = 165 * 192;

std::string Summary(int converted, int skipped, int failed) {
  return "pelkar-export: " + std::to_string(converted) + " converted, " + std::to_string(skipped) +
         " skipped, " + std::to_string(failed) + " failed\n";
}

// The FITS file's 80-character cards but DATE, HISTORY, INPUTSHA and CHECKSUM (which covers
// them), and DATASUM without its dated comment, then its data: what an export of the same image
// gives whatever the run, the source's name and its bytes.
std::string FitsWithoutDateAndHistory(const std::string& fits, bool withoutExposure = false) {
  std::string kept;
  std::size_t at = 0;
  for (; at + 80 <= fits.size(); at += 80) {
    const std::string card = fits.substr(at, 80);
    if (card.rfind("DATE    =", 0) == 0 || card.rfind("HISTORY ", 0) == 0 ||
        card.rfind("INPUTSHA=", 0) == 0 || card.rfind("CHECKSUM=", 0) == 0 ||
        (withoutExposure && card.rfind("EXPTIME =", 0) == 0))
      continue;
    kept += card.rfind("DATASUM =", 0) == 0 ? card.substr(0, 30) : card;
    if (card.rfind("END ", 0) == 0) break;
  }
  at = (at / 2880 + 1) * 2880;  // the header's blocks end
  return at <= fits.size() ? kept + fits.substr(at) : kept;
}

// The PNG file's chunks but the texts that name the input ("Source file") and give its bytes'
// SHA-256.
std::string PngWithoutSource(const std::string& png) {
  std::string kept = png.substr(0, 8);
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto byte = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + k]));
    };
    const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    const std::string chunk = png.substr(at, 12 + length);
    if (chunk.compare(4, 4, "tEXt") != 0 ||
        (chunk.compare(8, 12, std::string_view("Source file\0", 12)) != 0 &&
         chunk.compare(8, 14, std::string_view("Input SHA-256\0", 14)) != 0))
      kept += chunk;
    at += 12 + length;
  }
  return kept;
}

// A generated ST-4 file: pixels (all of them or fewer), a separator, and a trailer made of
// note and number lines in the forms that a real trailer and a damaged one take.
std::string RandomSt4(std::mt19937& random) {
  const auto pick = [&](std::size_t n) {
    return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(random));
  };
  std::string bytes;
  const std::size_t shape = pick(10);
  const std::size_t pixels = shape == 0   ? pick(Pixels)      // short
                             : shape == 1 ? Pixels - pick(3)  // just short
                                          : Pixels;
  for (std::size_t k = 0; k < pixels; ++k) bytes += static_cast<char>(pick(256));
  if (pixels < Pixels) return bytes;
  if (shape == 2) return bytes;           // exactly the pixels
  bytes += static_cast<char>(pick(256));  // the separator
  if (shape == 3) return bytes;
  static const char* const LongNote =
      "a note that runs on well past the width of a FITS card and the line of a header, to be "
      "cut somewhere along the way";
  static const char* const Notes[] = {
      "M51 in Canes Venatici",      "",       "  leading blanks and 'quotes'",
      "caf\xc3\xa9 \xff\x01 bytes", LongNote, "ends in a control\x1a"};
  static const char* const Numbers[] = {"30",     "-2",     "+7",    "0",    "32767",       "32768",
                                        "-32769", "1e3",    "1.5",   "-.5",  "2.5e-3",      "12abc",
                                        "",       "   9  ", "0x1F",  "$1F",  "99999999999", "-0",
                                        "3.",     ".",      "1E+38", "1e39", "nan"};
  const char* const Ends[] = {"\r\n", "\n", "\r", "\n\r"};
  const char* end = Ends[pick(4)];
  if (pick(3) == 0) {
    // A note of any bytes: pelkar takes it up to the first CR or mark, NULs and all.
    const std::size_t length = pick(100);
    for (std::size_t k = 0; k < length; ++k) bytes += static_cast<char>(pick(256));
  } else {
    bytes += Notes[pick(std::size(Notes))];
  }
  bytes += end;
  const std::size_t lines = pick(6);
  for (std::size_t k = 0; k < lines; ++k) {
    bytes += Numbers[pick(std::size(Numbers))];
    if (pick(4) == 0) bytes += std::string(" ") + Numbers[pick(std::size(Numbers))];
    bytes += pick(8) == 0 ? Ends[pick(4)] : end;
  }
  if (pick(3) == 0) bytes += '\x1a';
  if (pick(5) == 0) bytes += std::string(pick(3000), static_cast<char>(pick(256)));
  return bytes;
}

// The card of a keyword in a FITS file's header, or "" when it has none.
std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string Card(const std::string& fits, const std::string& key) {
  const std::string start = (key + "        ").substr(0, 8);
  for (std::size_t at = 0; at + 80 <= fits.size(); at += 80) {
    const std::string card = fits.substr(at, 80);
    if (card.starts_with(start)) return card;
    if (card.starts_with("END ")) break;
  }
  return "";
}

class St4InputTest : public testsupport::ScratchDir {};

TEST_F(St4InputTest, TheSameBytesAsThePelkarBinaryOnRandomInputs) {
  const unsigned seed = static_cast<unsigned>(::testing::UnitTest::GetInstance()->random_seed());
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (const char* sub : {"pelkar", "export", "fromSt6"})
    ASSERT_EQ(mkdir(Path(sub).c_str(), 0755), 0);
  // Each input converted by pelkar alone in its folder, all of them by one pelkar-export run.
  std::map<std::string, std::string> inputs;  // name -> bytes
  for (int k = 0; k < 300; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "R%03d.ST4", k);
    inputs[name] = RandomSt4(random);
  }
  inputs["SAMPLE.ST4"] = ReadFile(PELKAR_SAMPLE);
  inputs["lower.st4"] = ReadFile(PELKAR_SAMPLE);
  inputs["LONGNAME1.ST4"] = ReadFile(PELKAR_SAMPLE);  // pelkar's name is cut, ours is not
  inputs["EMPTY.ST4"] = "";
  inputs["ONE.ST4"] = "x";
  std::set<std::string> converted;
  std::map<std::string, std::string> refusals;  // name -> the error line expected
  for (const auto& [name, bytes] : inputs) {
    const std::string alone = Path("pelkar/" + name);
    ASSERT_EQ(mkdir(alone.c_str(), 0755), 0);
    // pelkar opens the name cut to eight characters and the extension; the image is that file.
    const std::string stem = name.substr(0, std::min<std::size_t>(8, name.find('.')));
    WriteFile(alone + "/" + name, bytes);
    WriteFile(alone + "/" + stem + name.substr(name.find('.')), bytes);
    RunResult r = testsupport::RunPelkar({name}, {alone, -1, ""});
    const std::string st6 = alone + "/" + stem + ".ST6";
    WriteFile(Path("export/" + name), bytes);
    if (r.exitCode == 0 && FileExists(st6)) {
      converted.insert(name);
      WriteFile(Path("fromSt6/" + ReplaceExtension(name, ".ST6")), ReadFile(st6));
    } else {
      refusals[name] =
          "pelkar-export: export/" + name + ": pelkar refuses it: " + PelkarReport(r.out) + "\n";
    }
  }
  ASSERT_GE(converted.size(), 20u);
  ASSERT_GE(refusals.size(), 5u);
  EXPECT_EQ(
      refusals["EMPTY.ST4"],
      "pelkar-export: export/EMPTY.ST4: pelkar refuses it: File \"EMPTY.ST4\" is too short.\n");

  RunResult fromSt4 = RunExport({"--st6", "-j", "3", "export"}, {dir_, -1, ""});
  EXPECT_EQ(fromSt4.exitCode, 1);
  std::string expectedErr;
  for (const auto& [name, line] : refusals) expectedErr += line;
  // A trailer's exposure that the ST-6 field cannot hold: a negative one has its note, those
  // above 655.35 s one note for the run with their count; checked below against the FITS
  // file and the ST-6 header, input by input.
  std::map<std::string, std::string> exposureNotes;  // name -> its note
  std::size_t longExposures = 0;                     // as the run's note counts them
  std::string otherErr;
  for (std::size_t at = 0; at < fromSt4.err.size();) {
    const std::size_t end = fromSt4.err.find('\n', at) + 1;
    const std::string line = fromSt4.err.substr(at, end - at);
    const std::size_t note = line.find(": note: the trailer's exposure ");
    if (line.starts_with("pelkar-export: export/") && note != std::string::npos) {
      exposureNotes[line.substr(22, note - 22)] = line;
    } else if (line.starts_with("pelkar-export: note: ") &&
               line.find(" over 655.35 s, which the ST-6 header holds cut to 16 bits") !=
                   std::string::npos) {
      longExposures = std::stoul(line.substr(21));
    } else {
      otherErr += line;
    }
    at = end;
  }
  RunResult fromSt6 = RunExport({"fromSt6"}, {dir_, -1, ""});
  EXPECT_EQ(fromSt6.exitCode, 0) << fromSt6.err;

  std::size_t countedLong = 0;
  Names expectedNames;
  for (const auto& [name, bytes] : inputs) {
    expectedNames.push_back(name);
    if (converted.count(name) == 0) continue;
    for (const char* extension : {".ST6", ".fits", ".png"})
      expectedNames.push_back(ReplaceExtension(name, extension));
  }
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(ListDir(Path("export")), expectedNames) << "a refused input leaves nothing";
  for (const std::string& name : converted) {
    SCOPED_TRACE(name);
    const std::string st6 = ReplaceExtension(name, ".ST6");
    EXPECT_TRUE(
        testsupport::SameBytes(ReadFile(Path("export/" + st6)), ReadFile(Path("fromSt6/" + st6))));
    const std::string fits = ReplaceExtension(name, ".fits");
    const std::string png = ReplaceExtension(name, ".png");
    const auto note = exposureNotes.find(name);
    const std::string ourFits = ReadFile(Path("export/" + fits));
    const std::string exptime = Card(ourFits, "EXPTIME");
    const bool longExposure = exptime.find("from the ST-4 trailer") != std::string::npos;
    const bool ownExposure = note != exposureNotes.end() || longExposure;
    if (ownExposure) {
      const std::string header = ReadFile(Path("export/" + st6)).substr(0, 2048);
      const std::size_t at = header.find("Exposure = ") + 11;
      const std::string field = header.substr(at, header.find('\n', at) - at);
      if (!longExposure) {
        // A negative one: the note tells the 16 bits that the ST-6 header holds.
        ASSERT_NE(note, exposureNotes.end()) << exptime;
        EXPECT_NE(note->second.find(" is negative: no EXPTIME"), std::string::npos) << note->second;
        EXPECT_NE(note->second.find("(the ST-6 header holds " + field + ", its 16 bits)"),
                  std::string::npos)
            << note->second << field;
        EXPECT_EQ(exptime, "") << note->second;
      } else {
        // EXPTIME is the trailer's own, of which the ST-6 field holds the low 16 bits.
        ++countedLong;
        const long long hundredths = std::llround(std::stod(exptime.substr(10, 20)) * 100);
        EXPECT_GT(hundredths, 65535) << exptime;
        EXPECT_EQ(hundredths % 65536, std::stoll(field)) << exptime << field;
      }
    }
    const std::string ours =
        FitsWithoutDateAndHistory(ReadFile(Path("export/" + fits)), ownExposure);
    const std::string theirs =
        FitsWithoutDateAndHistory(ReadFile(Path("fromSt6/" + fits)), ownExposure);
    const auto differ = static_cast<std::size_t>(
        std::mismatch(ours.begin(), ours.end(), theirs.begin(), theirs.end()).first - ours.begin());
    EXPECT_TRUE(ours == theirs) << "the FITS files differ at " << differ << ": "
                                << ours.substr(differ / 80 * 80, 80) << " / "
                                << theirs.substr(differ / 80 * 80, 80);
    // Whatever the note held, the cards are printable ASCII (the bytes escaped).
    const std::string header = ours.substr(0, ours.find("END     "));
    EXPECT_EQ(std::count_if(header.begin(), header.end(), [](char c) { return c < 32 || c > 126; }),
              0)
        << header;
    EXPECT_TRUE(PngWithoutSource(ReadFile(Path("export/" + png))) ==
                PngWithoutSource(ReadFile(Path("fromSt6/" + png))))
        << "the pictures differ";
    // Each fingerprint names the bytes of its own input: the ST-4 file, the ST-6 file.
    const std::string st4Sha = HexDigest(Sha256Of(Bytes(inputs[name])));
    const std::string st6Sha = HexDigest(Sha256Of(Bytes(ReadFile(Path("fromSt6/" + st6)))));
    EXPECT_EQ(Card(ourFits, "INPUTSHA").substr(11, 64), st4Sha);
    EXPECT_EQ(Card(ReadFile(Path("fromSt6/" + fits)), "INPUTSHA").substr(11, 64), st6Sha);
  }
  EXPECT_EQ(countedLong, longExposures) << "the run's note counts the frames over 655.35 s";
  const std::string line =
      "export/SAMPLE.ST4 -> export/SAMPLE.fits, export/SAMPLE.png, "
      "export/SAMPLE.ST6\n";
  EXPECT_NE(fromSt4.out.find(line), std::string::npos) << fromSt4.out;
  EXPECT_TRUE(testing::FitsClean(Path("export/SAMPLE.fits")));
}

// A 900 s frame: the trailer's own exposure in FITS (the ST-6 file stays pelkar's, with its
// field cut to 16 bits), the file's time as its date, and what stackers filter on.
TEST_F(St4InputTest, TheTrailersExposureTheFileTimeAndWhatStackersFilterOn) {
  const std::string st4 = testsupport::MakeST4(
      testsupport::PatternPixels(), "M51 Whirlpool 900s\r\n90000\r\n19.685\r\n7.791\r\n1\r\n");
  WriteFile(Path("LONG.ST4"), st4);
  ASSERT_EQ(testsupport::RunPelkar({"LONG.ST4"}, {dir_, -1, ""}).exitCode, 0);
  const std::string pelkars = ReadFile(Path("LONG.ST6"));
  ASSERT_NE(pelkars.find("Exposure = 24464\n\r"), std::string::npos);
  ASSERT_EQ(mkdir(Path("in").c_str(), 0755), 0);
  WriteFile(Path("in/LONG.ST4"), st4);
  // 1994-03-12 20:10:00 UTC, which is 22:10:00 on a machine two hours east (TZ is POSIX: UTC-2).
  std::tm utc{};
  utc.tm_year = 94;
  utc.tm_mon = 2;
  utc.tm_mday = 12;
  utc.tm_hour = 20;
  utc.tm_min = 10;
  const timespec times[2] = {{timegm(&utc), 0}, {timegm(&utc), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("in/LONG.ST4").c_str(), times, 0), 0);
  ASSERT_EQ(setenv("TZ", "UTC-2", 1), 0);

  const std::string exposureNote =
      "pelkar-export: note: 1 image has an exposure over 655.35 s, which the ST-6 header holds "
      "cut to 16 bits; EXPTIME is the ST-4 trailer's own (in/LONG.ST4)\n";
  const std::string localNote =
      "pelkar-export: note: 1 image is dated by DATE-LOC (local time) alone, which tools such as "
      "Siril do not read; --utc-offset auto (the rules of TZ) or +HH:MM (the local time minus "
      "UTC) gives DATE-OBS\n";
  const std::string undatedNote =
      "pelkar-export: note: --utc-offset: 1 image has no date to give DATE-OBS (an ST-4 file "
      "carries none: --date-from-file-time takes its modification time)\n";
  const std::string untypedNote =
      "pelkar-export: note: --imagetyp auto: no folder name up to the folder given holds a type "
      "word (dark, flat, bias, offset, light) for the images of 1 folder: they are LIGHT (in)\n";
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> cards;  // key -> the value and comment, "" for none
    std::string notes;
  };
  // The file was saved at the end of its 900 s: DATE-OBS is 15 minutes before the file time.
  const Case cases[] = {
      {{"--date-from-file-time", "--utc-offset", "+02:00", "--imagetyp", "dark", "--object",
        "M 51"},
       {{"DATE-OBS", "'1994-03-12T19:55:00' / [UTC] from the file time at UTC+02:00"},
        {"DATE-END", "'1994-03-12T20:10:00' / [UTC] End, from the file time"},
        {"MJD-OBS", "      49423.82986111 / [d] Modified Julian Date of DATE-OBS"},
        {"MJD-END", "      49423.84027778 / [d] Modified Julian Date of DATE-END"},
        {"DATE-LOC", ""},
        {"IMAGETYP", "'DARK    '           / Type of image, as the export was told"},
        {"OBJECT", "'M 51    '           / Object, as the export was told"},
        {"NOTE", "'M51 Whirlpool 900s' / Note of the image"}},
       ""},
      {{"--file-time", "start", "--utc-offset", "+2"},
       {{"DATE-OBS", "'1994-03-12T20:10:00' / [UTC] from the file time at UTC+02:00"},
        {"DATE-END", "'1994-03-12T20:25:00' / [UTC] DATE-OBS + EXPTIME"}},
       ""},
      // TZ is a rule here (UTC-2), not a zone's name: the offset names it, and its name.
      {{"--date-from-file-time", "--utc-offset", "auto"},
       {{"DATE-OBS", "'1994-03-12T19:55:00' / [UTC] from the file time, UTC+02:00 UTC"},
        {"DATE-END", "'1994-03-12T20:10:00' / [UTC] End, from the file time"}},
       ""},
      {{"--date-from-file-time"},
       {{"DATE-OBS", ""},
        {"DATE-END", ""},
        {"MJD-OBS", ""},
        {"DATE-LOC", "'1994-03-12T21:55:00' / Local time of the start, from the file time"}},
       localNote},
      {{"--utc-offset", "+02:00"}, {{"DATE-OBS", ""}, {"DATE-LOC", ""}}, undatedNote},
      {{"--imagetyp", "auto"},
       {{"IMAGETYP", "'LIGHT   '           / Type of image: no folder name tells another"}},
       untypedNote},
      {{},
       {{"DATE-OBS", ""},
        {"IMAGETYP", ""},
        {"NOTE", "'M51 Whirlpool 900s' / Note of the image"},
        {"OBJECT", "'M 51    '           / Object, the designation the Note begins with"}},
       ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& option : c.options) shown += option + " ";
    SCOPED_TRACE(shown);
    RemoveTree(Path("out"));
    ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
    std::vector<std::string> args = {"--st6", "-o", "out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("in/LONG.ST4");
    RunResult r = RunExport(args, {dir_, -1, ""});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.notes == untypedNote ? exposureNote + c.notes + Summary(1, 0, 0)
                                            : c.notes + exposureNote + Summary(1, 0, 0));
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("out/LONG.ST6")), pelkars));
    const std::string fits = ReadFile(Path("out/LONG.fits"));
    EXPECT_TRUE(
        Card(fits, "EXPTIME")
            .starts_with(
                "EXPTIME =               900.00 / [s] Exposure time, from the ST-4 trailer"))
        << Card(fits, "EXPTIME");
    for (const auto& [key, value] : c.cards) {
      const std::string card = Card(fits, key);
      EXPECT_EQ(card.empty() ? "" : card.substr(10, value.size()), value) << card;
    }
    EXPECT_TRUE(testing::FitsClean(Path("out/LONG.fits")));
  }
  unsetenv("TZ");
}

// What would repeat for every frame is told once for the run, with a count, summed over the
// workers; --imagetyp auto types each folder's frames.
TEST_F(St4InputTest, NotesThatWouldRepeatAreToldOnceARun) {
  const std::string st4 =
      testsupport::MakeST4(testsupport::PatternPixels(), "M51 900s\r\n90000\r\n19.685\r\n");
  for (const char* folder : {"night", "night/Darks-300s", "night/M51"})
    ASSERT_EQ(mkdir(Path(folder).c_str(), 0755), 0);
  for (int k = 0; k < 8; ++k)
    WriteFile(Path(std::string(k < 2 ? "night/Darks-300s" : "night/M51") + "/L" +
                   std::to_string(k) + ".ST4"),
              st4);
  RunResult r = RunExport({"-rj3", "--fits-only", "--imagetyp", "auto", "night"}, {dir_, -1, ""});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err,
            "pelkar-export: note: 8 images have exposures over 655.35 s, which the ST-6 header "
            "holds cut to 16 bits; EXPTIME is the ST-4 trailer's own (the first: "
            "night/Darks-300s/L0.ST4)\n"
            "pelkar-export: note: --imagetyp auto: no folder name up to the folder given holds a "
            "type word (dark, flat, bias, offset, light) for the images of 1 folder: they are "
            "LIGHT (night/M51)\n" +
                Summary(8, 0, 0));
  for (int k = 0; k < 8; ++k) {
    const std::string fits = ReadFile(Path(std::string(k < 2 ? "night/Darks-300s" : "night/M51") +
                                           "/L" + std::to_string(k) + ".fits"));
    EXPECT_EQ(Card(fits, "IMAGETYP").substr(10, 10), k < 2 ? "'DARK    '" : "'LIGHT   '") << k;
    EXPECT_EQ(Card(fits, "OBJECT").substr(10, 10), "'M 51    '") << k;
  }
}

TEST_F(St4InputTest, TheSt6OutputFollowsTheRulesOfTheOthers) {
  const std::string sample = ReadFile(PELKAR_SAMPLE);
  WriteFile(Path("M51.ST4"), sample);
  ASSERT_EQ(testsupport::RunPelkar({"M51.ST4"}, {dir_, -1, ""}).exitCode, 0);
  const std::string st6 = ReadFile(Path("M51.ST6"));
  ASSERT_EQ(mkdir(Path("in").c_str(), 0755), 0);
  WriteFile(Path("in/M51.ST4"), sample);

  // Without --st6, no ST-6 file; an existing one is refused unless forced, and the other
  // outputs are not written either.
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  RunResult plain = RunExport({"-o", "out", "in/M51.ST4"}, {dir_, -1, ""});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(ListDir(Path("out")), (Names{"M51.fits", "M51.png"}));
  testsupport::RemoveTree(Path("out"));
  ASSERT_EQ(mkdir(Path("out").c_str(), 0755), 0);
  WriteFile(Path("out/M51.ST6"), "old");
  RunResult refused = RunExport({"--st6", "-o", "out", "in/M51.ST4"}, {dir_, -1, ""});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err,
            "pelkar-export: in/M51.ST4: out/M51.ST6 exists (use --force to replace "
            "it)\n" +
                Summary(0, 0, 1));
  EXPECT_EQ(ListDir(Path("out")), Names{"M51.ST6"});
  RunResult forced = RunExport({"--st6", "--force", "-o", "out", "in/M51.ST4"}, {dir_, -1, ""});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(forced.out, "in/M51.ST4 -> out/M51.fits, out/M51.png, out/M51.ST6\n");
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("out/M51.ST6")), st6));

  // --skip-existing counts the ST-6 file among the outputs: where only it is missing, only it
  // is written.
  unlink(Path("out/M51.ST6").c_str());
  const std::string fits = ReadFile(Path("out/M51.fits"));
  RunResult resumed = RunExport({"--st6", "--skip-existing", "-o", "out", "in"}, {dir_, -1, ""});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "in/M51.ST4 -> out/M51.ST6\n");
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("out/M51.ST6")), st6));
  EXPECT_EQ(ReadFile(Path("out/M51.fits")), fits);
  RunResult skipped = RunExport({"--st6", "--skip-existing", "-o", "out", "in"}, {dir_, -1, ""});
  EXPECT_EQ(skipped.err, Summary(0, 1, 0));

  // An ST-6 file beside its ST-4 file is that input's ST-6 output, not a second input: a rerun
  // in place converts nothing and fails nothing, and only --force replaces it.
  testsupport::RemoveTree(Path("out"));
  RunResult inPlace = RunExport({"--st6", "-r", "in"}, {dir_, -1, ""});
  EXPECT_EQ(inPlace.exitCode, 0) << inPlace.err;
  EXPECT_EQ(inPlace.out, "in/M51.ST4 -> in/M51.fits, in/M51.png, in/M51.ST6\n");
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("in/M51.ST6")), st6));
  RunResult rerun = RunExport({"--st6", "-r", "--skip-existing", "in"}, {dir_, -1, ""});
  EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
  EXPECT_EQ(rerun.out, "");
  EXPECT_EQ(rerun.err, Summary(0, 1, 0));
  WriteFile(Path("in/M51.ST6"), st6 + "x");
  RunResult kept = RunExport({"--st6", "--fits-only", "in"}, {dir_, -1, ""});
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(kept.err,
            "pelkar-export: in/M51.ST4: in/M51.fits exists (use --skip-existing to skip inputs "
            "already exported, or --force to replace it)\n" +
                Summary(0, 0, 1));
  EXPECT_EQ(ReadFile(Path("in/M51.ST6")), st6 + "x");
  RunResult replaced = RunExport({"--st6", "--force", "in"}, {dir_, -1, ""});
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(replaced.err, Summary(1, 0, 0));
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("in/M51.ST6")), st6));
  EXPECT_EQ(ListDir(Path("in")), (Names{"M51.ST4", "M51.ST6", "M51.fits", "M51.png"}));
  // Without --st6 the ST-6 file is an input of its own, which writes what the ST-4 file writes.
  RunResult both = RunExport({"--force", "in"}, {dir_, -1, ""});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_EQ(both.err,
            "pelkar-export: in/M51.ST6: in/M51.fits is also the output of in/M51.ST4, which "
            "comes first\n" +
                Summary(1, 0, 1));

  // A name that pelkar would read as its own output (its first extension .st6) is an ST-4
  // input like any other.
  WriteFile(Path("x.st6.ST4"), sample);
  RunResult dotted = RunExport({"--st6", "x.st6.ST4"}, {dir_, -1, ""});
  EXPECT_EQ(dotted.exitCode, 0) << dotted.err;
  EXPECT_EQ(dotted.out, "x.st6.ST4 -> x.st6.fits, x.st6.png, x.st6.ST6\n");
  EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path("x.st6.ST6")), st6));
  for (const char* made : {"x.st6.ST4", "x.st6.ST6", "x.st6.fits", "x.st6.png"})
    unlink(Path(made).c_str());

  // What is not a readable regular file is refused before pelkar sees it.
  ASSERT_EQ(mkfifo(Path("PIPE.ST4").c_str(), 0644), 0);
  RunResult odd = RunExport({"PIPE.ST4"}, {dir_, -1, ""});
  EXPECT_EQ(odd.err, "pelkar-export: PIPE.ST4: not a regular file\n" + Summary(0, 0, 1));
  EXPECT_EQ(ListDir(dir_), (Names{"M51.ST4", "M51.ST6", "PIPE.ST4", "in"}));
}

}  // namespace
}  // namespace pelkar::exporter
