/*
 * Splits literal arguments and compares the three globals and both joined names with the expected
 * text. Each split overwrites what the one before left, so the checks follow their split directly
 * and no reset is needed between cases.
 */
#include "names/path_split.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace names {
namespace {

template <int N>
std::string Text(const services::Str<N>& s) {
  // Built from len, so the text needs no NUL at its end.
  return std::string(s.ch, s.len);
}

struct SplitCase {
  const char* argument;
  const char* dir;
  const char* name;
  const char* ext;
  const char* input;
  const char* output;
};

TEST(PathSplitTest, PartsAndNames) {
  // A part that was cut stays cut in the joined names: LONGNAME1.ST4 is opened as LONGNAME.ST4. A
  // forward slash ends no directory, so C:/IMAGES/M51.ST4 has the name part /IMAGES/M51, of which
  // the first eight characters, /IMAGES/, remain.
  const SplitCase cases[] = {
      {"M51.ST4", "", "M51", ".ST4", "M51.ST4", "M51.ST6"},
      {"C:\\CCD\\M51.ST4", "C:\\CCD\\", "M51", ".ST4", "C:\\CCD\\M51.ST4", "C:\\CCD\\M51.ST6"},
      {"..\\M51.ST4", "..\\", "M51", ".ST4", "..\\M51.ST4", "..\\M51.ST6"},
      {"A:M51", "A:", "M51", "", "A:M51", "A:M51.ST6"},
      {"m51.st4", "", "m51", ".st4", "m51.st4", "m51.ST6"},
      {"LONGNAME1.ST4", "", "LONGNAME", ".ST4", "LONGNAME.ST4", "LONGNAME.ST6"},
      {"M51.ST4X", "", "M51", ".ST4", "M51.ST4", "M51.ST6"},
      {"M51.V2.ST4", "", "M51", ".V2.", "M51.V2.", "M51.ST6"},
      {"C:/CCD/M51.ST4", "C:", "/CCD/M51", ".ST4", "C:/CCD/M51.ST4", "C:/CCD/M51.ST6"},
      {"C:/IMAGES/M51.ST4", "C:", "/IMAGES/", ".ST4", "C:/IMAGES/.ST4", "C:/IMAGES/.ST6"},
      {"C:", "C:", "", "", "C:", "C:.ST6"},
      {"\\", "\\", "", "", "\\", "\\.ST6"},
      {".ST4", "", "", ".ST4", ".ST4", ".ST6"},
      {"a.b\\c", "a.b\\", "c", "", "a.b\\c", "a.b\\c.ST6"},
  };
  for (const SplitCase& c : cases) {
    SplitPath(c.argument, static_cast<int>(std::strlen(c.argument)));
    EXPECT_EQ(Text(Dir), c.dir) << c.argument;
    EXPECT_EQ(Text(Name), c.name) << c.argument;
    EXPECT_EQ(Text(Ext), c.ext) << c.argument;
    EXPECT_EQ(Text(InputName()), c.input) << c.argument;
    EXPECT_EQ(Text(OutputName()), c.output) << c.argument;
  }
}

TEST(PathSplitTest, ALongDirectoryLosesItsBackslash) {
  // 70 letters and the backslash are 71 characters, four over the limit of Dir, so the separator
  // is lost and the folder runs into the name: 67 + 3 + 4 gives the 74 below.
  std::string dir(70, 'd');
  std::string argument = dir + "\\M51.ST4";
  SplitPath(argument.c_str(), static_cast<int>(argument.size()));
  EXPECT_EQ(Text(Dir), std::string(67, 'd'));
  EXPECT_EQ(Text(InputName()), std::string(67, 'd') + "M51.ST4");
  EXPECT_EQ(Text(OutputName()), std::string(67, 'd') + "M51.ST6");
  EXPECT_EQ(InputName().len, 74);
}

TEST(PathSplitTest, TheExtensionST6InAnyCaseIsTheOutput) {
  // M51.ST6X is true because the split keeps only the first four characters of the extension.
  const std::pair<const char*, bool> cases[] = {
      {"M51.ST6", true}, {"m51.st6", true}, {"M51.sT6", true},  {"M51.ST4", false},
      {"M51.ST", false}, {"M51", false},    {"M51.ST6X", true}, {"M51.S6", false}};
  for (const auto& [argument, st6] : cases) {
    SplitPath(argument, static_cast<int>(std::strlen(argument)));
    EXPECT_EQ(ExtIsST6(), st6) << argument;
  }
}

}  // namespace
}  // namespace names
