// End-to-end runs of the built program: its reports, exit codes and names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <vector>

#include "testsupport/testsupport.h"

namespace {

using testsupport::FileExists;
using testsupport::Lines;
using testsupport::ListDir;
using testsupport::MakeST4;
using testsupport::PatternPixels;
using testsupport::ReadFile;
using testsupport::RunPelkar;
using testsupport::RunResult;
using testsupport::WriteFile;

// The report itself supplies only the five lines from "Pelkar" to "Usage:". The two empty entries
// before them and the one after belong to the frame that the driver's error reports share.
const std::string Usage =
    Lines({"", "", "  Pelkar, Version 1.3", "  A converter written by the Pelkar developers.",
           "  Converts ST-4 images to ST-6 format.", "", "  Usage: PELKAR InputFile", ""});

// Takes the argument exactly as typed, because the report quotes it before any cutting of long
// name parts.
std::string NotFound(const std::string& argument) {
  return Lines({"", "", "  Error: File \"" + argument + "\" not found.", ""});
}

// Success is printed line by line without the report frame, so one empty line comes first and none
// follows.
std::string Saved(const std::string& output) {
  return Lines({"", "  Image saved as " + output});
}

// Text that follows the pixel block in an ST-4 file: five CR LF lines closed by 0x1A, the DOS
// end-of-file character.
const std::string Trailer = "M 51\r\n10\r\n500\r\n80\r\n1\r\n\x1a";

class DriverTest : public testsupport::ScratchDir {
 protected:
  // Runs the program inside the scratch folder, so that bare names such as M51.ST4 resolve there,
  // and checks on each run that standard error stays empty.
  RunResult Run(const std::vector<std::string>& args) {
    testsupport::RunOptions options;
    options.cwd = dir_;
    RunResult r = RunPelkar(args, options);
    EXPECT_EQ(r.err, "") << "nothing goes to standard error";
    return r;
  }
  void ExpectNoST6(const std::string& dir) {
    for (const std::string& name : ListDir(dir))
      EXPECT_EQ(name.find(".ST6"), std::string::npos) << name;
  }
};

TEST_F(DriverTest, UsageRequests) {
  // Blank arguments count as no request for a file, and blanks around "/?" do not matter. The
  // first argument decides alone: "?" followed by M51.ST4 still asks for the usage text.
  const std::vector<std::vector<std::string>> requests = {
      {}, {""}, {" "}, {"\t"}, {"?"}, {"/?"}, {"?", "M51.ST4"}, {"/?", "x", "y"}, {" /? "}};
  // A convertible image is present, so a run that wrongly went on to convert it would leave an
  // ST-6 file for the last check to find.
  WriteFile(Path("M51.ST4"), MakeST4(PatternPixels(), Trailer));
  for (const auto& args : requests) {
    RunResult r = Run(args);
    EXPECT_EQ(r.out, Usage) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.exitCode, 1);
  }
  EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"M51.ST4"});
}

TEST_F(DriverTest, OtherFirstArgumentsAreFileNames) {
  // Only an exact "?" or "/?" asks for usage. Everything else is looked up as a file, quotation
  // marks included, and the empty folder holds none of them.
  for (const std::string arg : {"-?", "/h", "??", "/?x", "\"M51.ST4\"", "LONGNAME1.ST4"}) {
    RunResult r = Run({arg});
    EXPECT_EQ(r.out, NotFound(arg)) << arg;
    EXPECT_EQ(r.exitCode, 1);
  }
  // A cut directory part tries a shorter name; the report still shows what was typed.
  std::string longDir = std::string(70, 'd') + "\\M51.ST4";
  RunResult r = Run({longDir});
  EXPECT_EQ(r.out, NotFound(longDir));
  EXPECT_TRUE(ListDir(dir_).empty());
}

TEST_F(DriverTest, AConversionPrintsOnlyTheSavedLine) {
  WriteFile(Path("M51.ST4"), MakeST4(PatternPixels(), Trailer));
  // Arguments after the first are ignored.
  RunResult r = Run({"M51.ST4", "X", "Y"});
  EXPECT_EQ(r.out, Saved("M51.ST6"));
  EXPECT_EQ(r.exitCode, 0);
  // 65408 is a 2048-byte header plus 165 rows of 384 bytes.
  EXPECT_EQ(ReadFile(Path("M51.ST6")).size(), 65408u);
}

TEST_F(DriverTest, CutNamePartsOpenTheShorterName) {
  const std::string image = MakeST4(PatternPixels(), Trailer);
  struct Case {
    std::string argument, existing, output;
  } cases[] = {{"LONGNAME1.ST4", "LONGNAME.ST4", "LONGNAME.ST6"},
               {"M51.ST4X", "M51.ST4", "M51.ST6"},
               {"M51.V2.ST4", "M51.V2.", "M51.ST6"},
               {"m51.st4", "m51.st4", "m51.ST6"}};
  for (const Case& c : cases) {
    WriteFile(Path(c.existing), image);
    RunResult r = Run({c.argument});
    EXPECT_EQ(r.out, Saved(c.output)) << c.argument;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(FileExists(Path(c.output))) << c.argument;
    std::filesystem::remove(Path(c.existing));
    std::filesystem::remove(Path(c.output));
  }
}

// How DOS names map onto POSIX names; on Windows they are the system's own (the Win32 host's
// test and the parity cases).
#ifndef _WIN32
TEST_F(DriverTest, DosNamesReachTheHost) {
  const std::string image = MakeST4(PatternPixels(), Trailer);
  mkdir(Path("Ccd").c_str(), 0755);
  WriteFile(Path("Ccd/m51.st4"), image);

  RunResult r = Run({"C:CCD\\M51.ST4"});
  EXPECT_EQ(r.out, Saved("C:CCD\\M51.ST6"));
  EXPECT_EQ(ListDir(Path("Ccd")), (std::vector<std::string>{"M51.ST6", "m51.st4"}));

  // A second run replaces the file that differs only in case instead of adding one.
  r = Run({"ccd\\m51.st4"});
  EXPECT_EQ(r.out, Saved("ccd\\m51.ST6"));
  EXPECT_EQ(ListDir(Path("Ccd")), (std::vector<std::string>{"M51.ST6", "m51.st4"}));

  // An absolute name: the drive's root is the host's root.
  const std::string absolute = "D:" + testsupport::DosPath(Path("ccd\\M51.st4"));
  r = Run({absolute});
  EXPECT_EQ(r.exitCode, 0) << absolute;

  for (const std::string arg : {"C:", "CCD", "C:CCD\\", "\\"}) {
    r = Run({arg});
    EXPECT_EQ(r.out, NotFound(arg)) << arg;
    EXPECT_EQ(r.exitCode, 1);
  }
}

// Every file under dir by its path, with its bytes or the label of bytes that have one; a
// folder as "(folder)".
std::map<std::string, std::string> TreeOf(const std::string& dir,
                                          const std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    const std::string bytes = e.is_directory() ? "(folder)" : ReadFile(e.path().string());
    const auto label = labels.find(bytes);
    tree[name] = label == labels.end() ? bytes : label->second;
  }
  return tree;
}

// Where a folder holds names that differ only in case, a component of the input's name or the
// output's that is there as written is taken as written, and one that is not is matched: the
// first match in byte order. The folders of each name here need that mapping ("D" for "d").
TEST_F(DriverTest, AComponentThatIsThereAsWrittenIsTakenAsWritten) {
  const std::string image = MakeST4(PatternPixels(), Trailer);
  mkdir(Path("plain").c_str(), 0755);
  WriteFile(Path("plain/IMG.ST4"), image);
  testsupport::RunOptions plain;
  plain.cwd = Path("plain");
  ASSERT_EQ(RunPelkar({"IMG.ST4"}, plain).exitCode, 0);
  const std::map<std::string, std::string> labels = {
      {image, "(ST-4 image)"}, {ReadFile(Path("plain/IMG.ST6")), "(ST-6 image)"}};
  const auto tooShort = [](const std::string& argument) {
    return Lines({"", "", "  Error: File \"" + argument + "\" is too short.", ""});
  };
  const std::string cantWrite = Lines({"", "", " Error: Can't write to disk.", ""});

  struct Case {
    const char* what;
    std::vector<std::string> tree;  // made in order: "x/" a folder, "x=bytes" a file, "x" the image
    std::string argument;
    std::string report;
    const char* written;  // where the ST-6 image is afterwards, or nullptr
  } cases[] = {
      // The input's last component.
      {"the file as written, a folder first in byte order",
       {"d/", "d/G/", "d/g"},
       "D\\g",
       Saved("D\\g.ST6"),
       "d/g.ST6"},
      {"the file as written, a file first in byte order",
       {"d/", "d/G=junk", "d/g"},
       "D\\g",
       Saved("D\\g.ST6"),
       "d/g.ST6"},
      {"the file as written after .., a folder first in byte order",
       {"d/", "d/G/", "d/g"},
       "D\\G\\..\\g",
       Saved("D\\G\\..\\g.ST6"),
       "d/g.ST6"},
      {"neither file as written: the first in byte order",
       {"d/", "d/m51.ST4=junk", "d/M51.st4"},
       "D\\m51.st4",
       Saved("D\\m51.ST6"),
       "d/m51.ST6"},
      // A component in the middle.
      {"the folder as written, a file after it in byte order",
       {"d/", "d/G/", "d/G/m", "d/g=junk"},
       "D\\G\\m",
       Saved("D\\G\\m.ST6"),
       "d/G/m.ST6"},
      {"the file as written, a folder first in byte order",
       {"d/", "d/G/", "d/G/m", "d/g=junk"},
       "D\\g\\m",
       NotFound("D\\g\\m"),
       nullptr},
      {"neither folder as written: the first in byte order",
       {"d/", "d/xY/", "d/xY/m=junk", "d/Xy/", "d/Xy/m"},
       "D\\xy\\m",
       Saved("D\\xy\\m.ST6"),
       "d/Xy/m.ST6"},
      {"the folder as written, a folder first in byte order",
       {"d/", "d/xY/", "d/xY/m=junk", "d/Xy/", "d/Xy/m"},
       "D\\xY\\m",
       tooShort("D\\xY\\m"),
       nullptr},
      // The output's last component: its folder is the input's.
      {"the old image as written, another first in byte order",
       {"d/", "d/m", "d/m.ST6=old", "d/M.ST6=other"},
       "D\\m",
       Saved("D\\m.ST6"),
       "d/m.ST6"},
      {"the old image as written, a folder first in byte order",
       {"d/", "d/m", "d/m.ST6=old", "d/M.ST6/"},
       "D\\m",
       Saved("D\\m.ST6"),
       "d/m.ST6"},
      {"a folder as written, an old image first in byte order",
       {"d/", "d/m", "d/m.ST6/", "d/M.ST6=other"},
       "D\\m",
       cantWrite,
       nullptr},
      {"the old image as written after .., another first in byte order",
       {"d/", "d/x/", "d/m", "d/m.ST6=old", "d/M.ST6=other"},
       "D\\X\\..\\m",
       Saved("D\\X\\..\\m.ST6"),
       "d/m.ST6"},
      {"neither old image as written: the first in byte order",
       {"d/", "d/m", "d/m.sT6=old", "d/M.st6=other"},
       "D\\m",
       Saved("D\\m.ST6"),
       "d/M.st6"},
      {"a new image in the folder as written, an old one in its twin",
       {"d/", "d/g/", "d/g/m", "d/G/", "d/G/m.ST6=other"},
       "D\\g\\m",
       Saved("D\\g\\m.ST6"),
       "d/g/m.ST6"},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.argument);
    const std::string at = Path("case" + std::to_string(k++));
    mkdir(at.c_str(), 0755);
    for (const std::string& entry : c.tree) {
      const size_t equals = entry.find('=');
      if (entry.back() == '/')
        ASSERT_EQ(mkdir((at + "/" + entry).c_str(), 0755), 0);
      else if (equals == std::string::npos)
        WriteFile(at + "/" + entry, image);
      else
        WriteFile(at + "/" + entry.substr(0, equals), entry.substr(equals + 1));
    }
    std::map<std::string, std::string> expected = TreeOf(at, labels);
    if (c.written != nullptr) expected[c.written] = "(ST-6 image)";
    testsupport::RunOptions options;
    options.cwd = at;
    RunResult r = RunPelkar({c.argument}, options);
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, c.written != nullptr ? 0 : 1);
    EXPECT_EQ(TreeOf(at, labels), expected);
  }
}

#endif

#ifdef _WIN32
// A lone surrogate has no UTF-8 form: a name that holds it is not found, and no file whose name
// a replacement or a best fit of it would give is converted.
TEST_F(DriverTest, ANameWithACharacterThatCannotBeConvertedIsNotFound) {
  const std::string image = MakeST4(PatternPixels(), Trailer);
  for (const char* name : {"\xef\xbf\xbd.ST4", "a.ST4", "\xef\xbf\xbd\xef\xbf\xbd.ST4"})
    WriteFile(Path(name), image);
  const std::vector<std::string> before = ListDir(dir_);
  testsupport::RunOptions options;
  options.cwd = dir_;
  for (const std::wstring& arg : {std::wstring(L"\xD800.ST4"), std::wstring(L"\xDFFF\xD800.ST4")}) {
    RunResult r = testsupport::RunPelkarWide(arg, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("not found"), std::string::npos) << r.out;
    EXPECT_EQ(ListDir(dir_), before);
  }
}
#endif

TEST_F(DriverTest, InputAndOutputAreTheSameFile) {
  const std::string image = MakeST4(PatternPixels(), Trailer);
  const std::string report = Lines({"", "", "  Error: Input and output are the same file.", ""});
  WriteFile(Path("M51.ST6"), image);
  WriteFile(Path("h.ST4"), image);
  std::error_code error;
  // The output name h.ST6 is a second name for the input, which only comparing the files
  // themselves can reveal; the extension differs.
  std::filesystem::create_hard_link(Path("h.ST4"), Path("h.ST6"), error);
  ASSERT_FALSE(error) << error.message();
  WriteFile(Path("ci.st4"), image);
  std::filesystem::create_hard_link(Path("ci.st4"), Path("CI.st6"), error);
  ASSERT_FALSE(error) << error.message();
  // The first three are refused for their extension, ignoring case and after .ST6X is cut to .ST6.
  // The others are refused because the output name leads to the open input.
  std::vector<std::string> args = {"M51.ST6", "m51.St6", "M51.ST6X", "h.ST4", "ci.st4"};
#ifndef _WIN32
  // Symbolic links on Windows need a privilege that a test run may lack.
  WriteFile(Path("s.ST4"), image);
  ASSERT_EQ(symlink("s.ST4", Path("s.ST6").c_str()), 0);
  args.push_back("s.ST4");
#endif
  const std::vector<std::string> before = ListDir(dir_);
  for (const std::string& arg : args) {
    RunResult r = Run({arg});
    EXPECT_EQ(r.out, report) << arg;
    EXPECT_EQ(r.exitCode, 1) << arg;
  }
  EXPECT_EQ(ListDir(dir_), before);
  // Writing through a link would destroy the input without changing the listing, so the contents
  // are compared too.
  for (const std::string& name : before)
    EXPECT_TRUE(testsupport::SameBytes(ReadFile(Path(name)), image)) << name;
}

TEST_F(DriverTest, AFileWithoutAWholePixelBlockIsTooShort) {
  const std::string pixels = PatternPixels();
  // A whole pixel block is 31680 bytes, 165 rows of 192. The sizes cover an empty file, a single
  // byte, one row, 100 rows and one byte short of the block.
  for (size_t size : {0u, 1u, 192u, 19200u, 31679u}) {
    WriteFile(Path("M51.ST4"), pixels.substr(0, size));
    RunResult r = Run({"M51.ST4"});
    EXPECT_EQ(r.out, Lines({"", "", "  Error: File \"M51.ST4\" is too short.", ""})) << size;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(ListDir(dir_), std::vector<std::string>{"M51.ST4"});
  }
  // Exactly 31680 bytes with no text after them is enough for a conversion.
  WriteFile(Path("M51.ST4"), pixels);
  RunResult r = Run({"M51.ST4"});
  EXPECT_EQ(r.out, Saved("M51.ST6"));
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
