// The command line, GNU style.
#include "export/cli/command_line.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelkar::exporter {
namespace {

using Action = CommandLine::Action;

// The lists hold the arguments alone, without a program name: the parser reads element 0 as an
// argument already, so {"x"} is a command line of one file.
CommandLine Parse(const std::vector<std::string>& args) {
  return ParseCommandLine(args);
}

TEST(CommandLine, Defaults) {
  CommandLine line = Parse({"M51.ST6"});
  ASSERT_EQ(line.action, Action::Run);
  EXPECT_EQ(line.files, std::vector<std::string>{"M51.ST6"});
  EXPECT_TRUE(line.options.fits);
  EXPECT_TRUE(line.options.png);
  EXPECT_FALSE(line.options.force);
  EXPECT_TRUE(line.options.aspect);
  EXPECT_EQ(line.options.stretch, StretchMode::Asinh);
  EXPECT_EQ(line.options.depth, 8);
  // No offset given is kept apart from an offset of zero: here the optional is empty, while Z in
  // UtcOffsets must give a present 0.
  EXPECT_FALSE(line.options.meaning.utcOffsetMinutes.has_value());
  EXPECT_EQ(line.options.outputDir, "");
}

TEST(CommandLine, OptionsAnywhereAndEveryForm) {
  // -o takes the next argument as its value, so "out" must not turn up among the files. After --
  // nothing is read as an option, which makes --c.ST6 and - plain names. The files keep the order
  // in which they stand between the options.
  CommandLine line = Parse({"a.ST6", "--force", "-o", "out", "b.ST6", "--stretch=auto",
                            "--no-aspect", "--png-only", "--", "--c.ST6", "-"});
  ASSERT_EQ(line.action, Action::Run) << line.problem;
  EXPECT_EQ(line.files, (std::vector<std::string>{"a.ST6", "b.ST6", "--c.ST6", "-"}));
  EXPECT_TRUE(line.options.force);
  EXPECT_EQ(line.options.outputDir, "out");
  EXPECT_EQ(line.options.stretch, StretchMode::Auto);
  EXPECT_FALSE(line.options.aspect);
  // --png-only works by switching the FITS output off; the PNG output is on by default and stays
  // so.
  EXPECT_FALSE(line.options.fits);
  EXPECT_TRUE(line.options.png);

  // A short option's value may follow its letter directly: the rest of -oout after the o is the
  // folder.
  EXPECT_EQ(Parse({"-oout", "x"}).options.outputDir, "out");
  EXPECT_EQ(Parse({"--output-dir=d", "x"}).options.outputDir, "d");
  EXPECT_EQ(Parse({"--output-dir", "d", "x"}).options.outputDir, "d");
  EXPECT_EQ(Parse({"--out=d", "x"}).options.outputDir, "d");  // an abbreviation
  // An option given twice is no error: the later value replaces the earlier one, in either
  // spelling.
  EXPECT_EQ(Parse({"--stretch", "auto", "--stretch", "header", "x"}).options.stretch,
            StretchMode::Header);
  EXPECT_EQ(Parse({"--stretch=header", "--stretch=asinh", "x"}).options.stretch,
            StretchMode::Asinh);
  EXPECT_EQ(Parse({"--depth", "16", "x"}).options.depth, 16);
  EXPECT_EQ(Parse({"x"}).options.pngCompression, PngCompression::Fast);
  EXPECT_EQ(Parse({"--png-compression", "small", "x"}).options.pngCompression,
            PngCompression::Small);
  EXPECT_EQ(Parse({"--png-compression=fast", "--depth=16", "x"}).options.pngCompression,
            PngCompression::Fast);
  EXPECT_EQ(Parse({"--depth=8", "x"}).options.depth, 8);
  // --fits is short for --fits-only and fits no other option, so it is accepted, and it turns the
  // PNG output off.
  CommandLine fitsOnly = Parse({"--fits", "x"});
  EXPECT_TRUE(fitsOnly.options.fits);
  EXPECT_FALSE(fitsOnly.options.png);
}

TEST(CommandLine, ArchiveOptions) {
  CommandLine plain = Parse({"x"});
  EXPECT_FALSE(plain.archive.recursive);
  EXPECT_FALSE(plain.archive.skipExisting);
  EXPECT_FALSE(plain.archive.index);
  EXPECT_EQ(plain.archive.jobs, 0);  // the usable cores
  // -r takes no value, so "archive" after it is an input; -j and -o do take the argument after
  // them. One file must therefore remain.
  CommandLine all = Parse({"-r", "archive", "--skip-existing", "-j", "3", "--index", "-o", "out"});
  ASSERT_EQ(all.action, Action::Run) << all.problem;
  EXPECT_TRUE(all.archive.recursive);
  EXPECT_TRUE(all.archive.skipExisting);
  EXPECT_TRUE(all.archive.index);
  EXPECT_EQ(all.archive.jobs, 3);
  EXPECT_EQ(all.options.outputDir, "out");
  EXPECT_EQ(all.files, std::vector<std::string>{"archive"});
  EXPECT_EQ(Parse({"-j12", "x"}).archive.jobs, 12);
  // 1024 is the highest number of jobs accepted; BadCommandLines has 1025 refused.
  EXPECT_EQ(Parse({"--jobs=1024", "x"}).archive.jobs, 1024);
  // Leading zeros do not change the number: 007 is 7.
  EXPECT_EQ(Parse({"--jobs", "007", "x"}).archive.jobs, 7);
  EXPECT_TRUE(Parse({"--recursive", "x"}).archive.recursive);
  EXPECT_TRUE(Parse({"--skip", "x"}).archive.skipExisting);
}

TEST(CommandLine, UtcOffsets) {
  // The sign holds for hours and minutes together: -05:30 is -(5 * 60 + 30) = -330. The sign may
  // be left out, the hours may be one digit, and the minutes may be left out or follow two hour
  // digits without a colon. The limits themselves, 14 * 60 = 840 minutes either way, are still
  // good.
  const std::pair<const char*, int> good[] = {
      {"+02:00", 120}, {"-05:30", -330}, {"+00:00", 0},   {"-00:00", 0},  {"02:00", 120},
      {"+14:00", 840}, {"-14:00", -840}, {"+05:45", 345}, {"-03", -180},  {"+10", 600},
      {"+2", 120},     {"-5", -300},     {"2", 120},      {"+0200", 120}, {"-0500", -300},
      {"+0545", 345},  {"+2:30", 150},   {"Z", 0},        {"z", 0}};
  for (const auto& [text, minutes] : good) {
    // The offset stands as an argument of its own, so this also shows that a value with a leading
    // hyphen, such as -05:30, is taken as the value and not read as options.
    CommandLine line = Parse({"--utc-offset", text, "x"});
    ASSERT_EQ(line.action, Action::Run) << text << ": " << line.problem;
    // An optional equals a number only when it holds one, so the rows with 0 fail if the offset is
    // left unset.
    EXPECT_EQ(line.options.meaning.utcOffsetMinutes, minutes) << text;
    EXPECT_FALSE(line.options.meaning.utcOffsetFromZone) << text;
  }
  EXPECT_EQ(Parse({"--utc=+01:00", "x"}).options.meaning.utcOffsetMinutes, 60);
  // A later auto must clear the fixed offset as well as set its own flag, so that the two never
  // stand together.
  CommandLine zone = Parse({"--utc-offset=+01:00", "--utc-offset", "auto", "x"});
  EXPECT_TRUE(zone.options.meaning.utcOffsetFromZone);
  EXPECT_FALSE(zone.options.meaning.utcOffsetMinutes.has_value());
  // Near misses of the good forms: one minute digit, minutes of 60, one minute past 14:00, three
  // digits without a colon (+230), two signs, and text left over at the end. auto counts in small
  // letters only, though Z is taken in either case.
  for (const char* text : {"", "+", "+02:0", "+02:60", "+14:01", "-15:00", "+1500", "+230",
                           "+02:00x", "++02:00", "+02:000", "02h", "+-2", "ZZ", "Auto", "+2:3"}) {
    CommandLine line = Parse({"--utc-offset", text, "x"});
    EXPECT_EQ(line.action, Action::Bad) << text;
    // One message serves every bad offset and quotes the text as it was given, so the empty one
    // ends in ''.
    EXPECT_EQ(line.problem,
              "--utc-offset takes auto, Z or an offset such as +02:00, +0200, +2 or -05:00 (from "
              "-14:00 to +14:00), not '" +
                  std::string(text) + "'");
  }
}

TEST(CommandLine, ShortOptionsCombine) {
  // A group is read letter by letter. -r takes no value, so the next letter is an option too; -o
  // and -j take what is left of the argument, or the next argument when nothing is left. So -roout
  // is -r and -o out, and -rrj 16 gives 16 jobs. In the last row the final -r is the value of -o,
  // a folder name, and not an option.
  const struct {
    std::vector<std::string> args;
    bool recursive;
    int jobs;
    const char* outputDir;
    std::vector<std::string> files;
  } cases[] = {
      {{"-rj2", "x"}, true, 2, "", {"x"}},
      {{"-ro", "out", "x"}, true, 0, "out", {"x"}},
      {{"-roout", "x"}, true, 0, "out", {"x"}},
      {{"-j2", "-r", "x"}, true, 2, "", {"x"}},
      {{"-jr", "x"}, false, 0, "", {}},  // -j takes "r": a bad number
      {{"-rrj", "16", "x", "-o", "-r"}, true, 16, "-r", {"x"}},
  };
  for (const auto& c : cases) {
    CommandLine line = Parse(c.args);
    // A row without files is the one that must fail, and its other columns are not looked at.
    if (c.files.empty()) {
      EXPECT_EQ(line.problem, "-j takes a number of jobs from 1 to 1024, not 'r'");
      continue;
    }
    ASSERT_EQ(line.action, Action::Run) << c.args[0] << ": " << line.problem;
    EXPECT_EQ(line.archive.recursive, c.recursive) << c.args[0];
    EXPECT_EQ(line.archive.jobs, c.jobs) << c.args[0];
    EXPECT_EQ(line.options.outputDir, c.outputDir) << c.args[0];
    EXPECT_EQ(line.files, c.files) << c.args[0];
  }
}

TEST(CommandLine, WhatStackersFilterOnAndNotes) {
  CommandLine plain = Parse({"x"});
  EXPECT_FALSE(plain.options.meaning.dateFromFileTime);
  EXPECT_EQ(plain.options.meaning.imageType, "");
  // The object is optional rather than an empty string; an empty name is refused, as
  // BadCommandLines shows with --object=.
  EXPECT_FALSE(plain.options.meaning.object.has_value());
  EXPECT_EQ(plain.options.noteEncoding, NoteEncoding::Auto);
  // The word may be given in any case and is kept in capitals, the form compared here.
  const std::pair<const char*, const char*> types[] = {
      {"light", "LIGHT"}, {"Dark", "DARK"}, {"FLAT", "FLAT"}, {"bias", "BIAS"}};
  for (const auto& [given, written] : types)
    EXPECT_EQ(Parse({"--imagetyp", given, "x"}).options.meaning.imageType, written);
  // auto after a fixed type drops that type, so the folders alone decide; the reverse of leaving
  // "DARK" behind as a second answer.
  CommandLine byFolder = Parse({"--imagetyp", "dark", "--imagetyp=auto", "x"});
  EXPECT_TRUE(byFolder.options.meaning.imageTypeFromFolders);
  EXPECT_EQ(byFolder.options.meaning.imageType, "");
  EXPECT_FALSE(plain.options.meaning.fileTimeMarksStart);
  // --file-time turns on dating by the file time by itself, without --date-from-file-time. For
  // "end" that is the only visible change, since fileTimeMarksStart is false by default.
  for (const auto& [when, start] : {std::pair{"start", true}, std::pair{"end", false}}) {
    CommandLine marked = Parse({"--file-time", when, "x"});
    EXPECT_TRUE(marked.options.meaning.dateFromFileTime) << when;
    EXPECT_EQ(marked.options.meaning.fileTimeMarksStart, start) << when;
  }
  // The blank in "M 51" is part of one argument and must come through unchanged.
  CommandLine line =
      Parse({"--date-from-file-time", "--object=M 51", "--note-encoding=latin-1", "x"});
  ASSERT_EQ(line.action, Action::Run) << line.problem;
  EXPECT_TRUE(line.options.meaning.dateFromFileTime);
  EXPECT_EQ(line.options.meaning.object, "M 51");
  EXPECT_EQ(line.options.noteEncoding, NoteEncoding::Latin1);
  // The names are matched without regard to case, and UTF-8 also without its hyphen.
  const std::pair<const char*, NoteEncoding> encodings[] = {{"UTF-8", NoteEncoding::Utf8},
                                                            {"utf8", NoteEncoding::Utf8},
                                                            {"CP437", NoteEncoding::Cp437},
                                                            {"Latin-1", NoteEncoding::Latin1}};
  for (const auto& [given, encoding] : encodings)
    EXPECT_EQ(Parse({"--note-encoding", given, "x"}).options.noteEncoding, encoding) << given;
}

TEST(CommandLine, HelpAndVersion) {
  EXPECT_EQ(Parse({"-h"}).action, Action::Help);
  // Reading stops at the first -h, so the unknown option after it raises no error, and the file
  // before it does not matter.
  EXPECT_EQ(Parse({"x", "-h", "--bogus"}).action, Action::Help);
  EXPECT_EQ(Parse({"-rh", "--bogus"}).action, Action::Help);
  EXPECT_EQ(Parse({"-hx"}).action, Action::Help);  // -h, then nothing more is read
  EXPECT_EQ(Parse({"--help"}).action, Action::Help);
  // Help and version can be shortened like other long options, as long as one option alone begins
  // so.
  EXPECT_EQ(Parse({"x", "--he"}).action, Action::Help);
  EXPECT_EQ(Parse({"--version"}).action, Action::Version);
  EXPECT_EQ(Parse({"--v"}).action, Action::Version);
  EXPECT_NE(HelpText().find("Usage: pelkar-export [OPTION]... FILE..."), std::string::npos);
  // Every line of the help within 80 columns (every option in it: EveryOptionIsTold).
  const std::string help = HelpText();
  // end is the place of the newline, so end - at is the line's length in bytes without it. The
  // walk counts on the help ending with a newline.
  for (std::size_t at = 0, end = 0; at < help.size(); at = end + 1) {
    end = help.find('\n', at);
    EXPECT_LE(end - at, 79u) << help.substr(at, end - at);
  }
  // The GNU form: the program, its package and version; the copyright; the licence.
  const std::string version = VersionText();
  // The first line is compared whole, version number included, so a new version has to be entered
  // here too.
  EXPECT_EQ(version.substr(0, version.find('\n')), "pelkar-export (Pelkar) 1.4");
  EXPECT_NE(version.find("\nCopyright (C) "), std::string::npos);
  EXPECT_NE(version.find("\nLicense MIT: "), std::string::npos);
  EXPECT_NE(version.find("NO WARRANTY"), std::string::npos);
}

// Whether text holds word whole: not within a longer option or word ("-r" is not in "-rj4").
bool HoldsWord(std::string_view text, std::string_view word) {
  // The hyphen counts as part of a word, so --fits is not found within --fits-only. A blank, a
  // comma, an equals sign or a bracket ends a word.
  const auto part = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  // A match inside a longer word does not end the search. For "-r" in "-rj4, -r", the match at 0
  // is refused because j follows; the next one, at 6, has a blank before it and the end of the
  // text after it, and counts.
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end]))) return true;
  }
  return false;
}

// What a text says of an option: the lines of its entry in --help, the man page or the
// README's table of options.
struct Told {
  const char* where;
  std::string text;
  // Gives the lines told of the option, or an empty string when the text has no entry for it,
  // which is what EveryOptionIsTold tests for.
  std::string (*entry)(const std::string& text, const std::string& option);
};

// Collects the lines of every entry that names the option; in tells whether the current line
// belongs to such an entry.
std::string HelpEntry(const std::string& help, const std::string& option) {
  std::istringstream lines(help);
  std::string entry;
  bool in = false;
  for (std::string line; std::getline(lines, line);) {
    // An entry's first line names its options up to two blanks; its others are indented
    // to the column of the texts.
    const std::size_t start = line.find_first_not_of(' ');
    // Only a line that starts left of column 26 opens an entry or ends one; a heading there ends
    // it, as it does not start with a hyphen. Lines indented further, and empty ones, keep the
    // state. Only the part before the two blanks is searched, so an option mentioned in another's
    // description does not count as told.
    if (start != std::string::npos && start < 26)
      in = line[start] == '-' && HoldsWord(line.substr(0, line.find("  ", start)), option);
    if (in) entry += line + "\n";
  }
  return entry;
}

#if defined(PELKAR_MAN_PAGE) && defined(PELKAR_README)
// An entry is the tag line right after .TP and the lines below it, up to the next .TP, .PP or .SH.
std::string ManEntry(const std::string& page, const std::string& option) {
  std::istringstream lines(page);
  std::string entry;
  bool in = false;
  bool afterTp = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(".TP") || line.starts_with(".PP") || line.starts_with(".SH")) {
      in = false;
      // .PP and .SH end an entry without opening one; after .TP the next line is the tag that
      // decides.
      afterTp = line.starts_with(".TP");
      continue;
    }
    // The tag alone decides: an option named further down in the text of another entry does not
    // open an entry.
    if (afterTp) in = HoldsWord(line, option);
    afterTp = false;
    if (in) entry += line + "\n";
  }
  return entry;
}

// Takes the table rows whose first cell names the option. The search for the cell's end starts at
// 2, past the row's opening bar, so the other cells are not searched for the name.
std::string ReadmeEntry(const std::string& readme, const std::string& option) {
  std::istringstream lines(readme);
  std::string entry;
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("| `-") && HoldsWord(line.substr(0, line.find(" | ", 2)), option))
      entry += line + "\n";
  return entry;
}

std::string FileText(const char* path) {
  std::ifstream file(path, std::ios::binary);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. An
  // unreadable file gives an empty text, and the options are then reported as untold too.
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  std::string read = text.str();
  // The man page writes a hyphen-minus as "\-" and changes fonts by "\fR" and the like.
  std::string plain;
  for (std::size_t at = 0; at < read.size(); ++at) {
    // Drops the backslash alone; the hyphen is copied in the next round, so \-\-force becomes
    // --force and can be found as a word.
    if (read[at] == '\\' && at + 1 < read.size() && read[at + 1] == '-') continue;
    // A font change is three characters: two are skipped here and the third by the loop's own
    // step.
    if (read[at] == '\\' && at + 2 < read.size() && read[at + 1] == 'f') {
      at += 2;
      continue;
    }
    plain += read[at];
  }
  return plain;
}
#endif

// Every option of the command line's table, and each word of the options that take one of a
// few words, has its entry in --help, in the man page and in the README's table of options.
TEST(CommandLine, EveryOptionIsTold) {
  // The help is checked in every build; the man page and the README only where the build defines
  // the paths of both.
  std::vector<Told> texts = {{"--help", HelpText(), HelpEntry}};
#if defined(PELKAR_MAN_PAGE) && defined(PELKAR_README)
  texts.push_back({"the man page", FileText(PELKAR_MAN_PAGE), ManEntry});
  texts.push_back({"the README", FileText(PELKAR_README), ReadmeEntry});
#endif
  for (const std::string& option : OptionNames())
    for (const Told& told : texts)
      EXPECT_FALSE(told.entry(told.text, option).empty()) << told.where << " tells no " << option;

  // These words are listed by hand, unlike the option names, which come from OptionNames. A new
  // word of an option is checked only once it is added here.
  const std::pair<const char*, std::vector<const char*>> words[] = {
      {"--stretch", {"asinh", "auto", "header"}},
      {"--depth", {"8", "16"}},
      {"--png-compression", {"fast", "small"}},
      {"--utc-offset", {"auto", "Z", "+02:00", "+0200", "+2", "-05:00"}},
      {"--file-time", {"start", "end"}},
      {"--imagetyp", {"light", "dark", "flat", "bias", "auto"}},
      {"--note-encoding", {"UTF-8", "CP437", "Latin-1"}},
  };
  for (const auto& [option, values] : words)
    for (const char* value : values) {
      // The word must first be one that the parser accepts, so the texts cannot go on telling a
      // word that no longer works.
      const CommandLine line = Parse({std::string(option) + "=" + value, "x"});
      EXPECT_EQ(line.action, Action::Run) << option << " " << value << ": " << line.problem;
      // The word is looked for in its own option's entry, not in the whole text: "auto" belongs to
      // several options, and each entry has to tell it.
      for (const Told& told : texts)
        EXPECT_TRUE(HoldsWord(told.entry(told.text, option), value))
            << told.where << " does not tell " << option << " " << value << ":\n"
            << told.entry(told.text, option);
    }
}

struct Bad {
  std::vector<std::string> args;
  // Null marks a command line that must be accepted, set beside its bad neighbours.
  const char* problem;
};

TEST(CommandLine, BadCommandLines) {
  // The rows also fix which error comes first. In "--stretch x" the x is taken as the value, so
  // the complaint is about the word and not about a missing file. "-xh" fails at x before h can
  // ask for help. "--jobs=" has a value, an empty one, which is a bad number, while a final -j has
  // none. Messages name the option as it was typed, -j or --jobs.
  const Bad cases[] = {
      {{}, "no file or folder given"},
      {{"--force"}, "no file or folder given"},
      {{"--bogus", "x"}, "unknown option '--bogus'"},
      {{"-x", "x"}, "unknown option '-x'"},
      {{"-f", "x"}, "unknown option '-f'"},
      {{"--f", "x"},
       "option '--f' is ambiguous; possibilities: '--fits-only' '--force' '--file-time'"},
      {{"--no", "x"}, "option '--no' is ambiguous; possibilities: '--no-aspect' '--note-encoding'"},
      {{"--no-", "x"}, nullptr},  // no-aspect, the only one
      {{"--imagetyp", "science", "x"},
       "--imagetyp takes light, dark, flat, bias or auto, not 'science'"},
      {{"--file-time=middle", "x"}, "--file-time takes 'start' or 'end', not 'middle'"},
      {{"--object=", "x"}, "option '--object' needs a name"},
      {{"--note-encoding=ascii", "x"},
       "--note-encoding takes UTF-8, CP437 or Latin-1, not 'ascii'"},
      {{"--force=yes", "x"}, "option '--force' does not take a value"},
      {{"--stretch", "x"}, "--stretch takes 'asinh', 'auto' or 'header', not 'x'"},
      {{"--depth", "12", "x"}, "--depth takes 8 or 16, not '12'"},
      {{"--png-compression=9", "x"}, "--png-compression takes 'fast' or 'small', not '9'"},
      {{"--png", "x"},
       "option '--png' is ambiguous; possibilities: '--png-only' '--png-compression'"},
      {{"--depth=16", "--stretch=auto", "x"},
       "--stretch and --depth 16 exclude each other (a 16-bit PNG is not stretched)"},
      {{"--stretch=header", "--depth=8", "x"}, nullptr},
      {{"-xh", "x"}, "unknown option '-x' (in '-xh')"},
      {{"x", "--stretch"}, "option '--stretch' needs a value"},
      {{"x", "-o"}, "option '-o' needs a value"},
      {{"-o", "", "x"}, "option '-o' needs a folder"},
      {{"--output-dir=", "x"}, "option '--output-dir' needs a folder"},
      {{"--fits-only", "--png-only", "x"}, "--fits-only and --png-only exclude each other"},
      {{"-j", "0", "x"}, "-j takes a number of jobs from 1 to 1024, not '0'"},
      {{"--jobs=1025", "x"}, "--jobs takes a number of jobs from 1 to 1024, not '1025'"},
      {{"-j", "two", "x"}, "-j takes a number of jobs from 1 to 1024, not 'two'"},
      {{"-j-1", "x"}, "-j takes a number of jobs from 1 to 1024, not '-1'"},
      {{"--jobs=", "x"}, "--jobs takes a number of jobs from 1 to 1024, not ''"},
      {{"x", "-j"}, "option '-j' needs a value"},
      {{"-rx", "x"}, "unknown option '-x' (in '-rx')"},
      {{"-r", "-o"}, "option '-o' needs a value"},
      {{"-ro"}, "option '-o' needs a value"},
      {{"--recursive=yes", "x"}, "option '--recursive' does not take a value"},
      {{"--in", "x"}, nullptr},  // index, the only one
  };
  for (const Bad& c : cases) {
    CommandLine line = Parse(c.args);
    if (c.problem == nullptr) {
      EXPECT_EQ(line.action, Action::Run) << line.problem;
      continue;
    }
    EXPECT_EQ(line.action, Action::Bad) << c.problem;
    // The whole text is compared, so the wording and the order of the possibilities are fixed as
    // well.
    EXPECT_EQ(line.problem, c.problem);
  }
}

}  // namespace
}  // namespace pelkar::exporter
