/*
 * Turns the program's arguments into a CommandLine, driven by one table of options, OptionRules.
 * ParseCommandLine walks the arguments and hands each option to ReadLong or ReadShort, which find
 * its rule and run it through Apply; the rule writes into the Parsing that all of them share. A
 * problem travels back as a string, empty for success, and the first one ends the parse. Rules
 * that involve several options wait for Checked, after the last argument, because options may come
 * in any order.
 */
#include "export/cli/command_line.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

// The command line as it is read: what it says so far, and the facts of its options that are
// checked against each other at the end.
struct Parsing {
  CommandLine line;
  // This flag and pngOnly stay apart from the output switches in Options until Checked, so that
  // giving both can still be noticed.
  bool fitsOnly = false;
  bool pngOnly = false;
  // Records that the option was typed, which the stored mode cannot tell: an explicit
  // --stretch=asinh with --depth 16 is refused, although asinh is also the default.
  bool stretchGiven = false;
};

// Takes an option's value (empty for an option without one; shown is the option as typed,
// "-j" or "--jobs"); gives the problem, or "" when the value does.
using Take = std::string (*)(Parsing& p, const std::string& value, const std::string& shown);

// Sets what an option without a value says.
using Set = void (*)(Parsing& p);

// One row of the table. Just one of take and set is filled, and it must agree with takesValue: the
// readers decide by takesValue whether to fetch a value, while Apply decides by set which function
// to call. A row with takesValue false and no set would make Apply call through a null pointer.
struct OptionRule {
  std::string_view name;  // the long name, after "--"
  char letter;            // the short option's letter, or 0
  bool takesValue;
  Take take;  // for an option with a value
  Set set;    // for one without
};

std::string Needs(const std::string& shown, const char* what) {
  return "option '" + shown + "' needs " + what;
}

// Checks only that there is a value; an empty one arrives from "--output-dir=" or from an empty
// argument. A repeated option overwrites the earlier folder.
std::string TakeOutputDir(Parsing& p, const std::string& value, const std::string& shown) {
  if (value.empty()) return Needs(shown, "a folder");
  p.line.options.outputDir = value;
  return "";
}

std::string TakeStretch(Parsing& p, const std::string& value, const std::string&) {
  p.stretchGiven = true;
  const std::pair<std::string_view, StretchMode> modes[] = {
      {"asinh", StretchMode::Asinh}, {"auto", StretchMode::Auto}, {"header", StretchMode::Header}};
  for (const auto& [name, mode] : modes)
    if (value == name) {
      p.line.options.stretch = mode;
      return "";
    }
  return "--stretch takes 'asinh', 'auto' or 'header', not '" + value + "'";
}

std::string TakeDepth(Parsing& p, const std::string& value, const std::string&) {
  // The value is compared as text, so "08" and "+8" are refused and no conversion can fail.
  if (value != "8" && value != "16") return "--depth takes 8 or 16, not '" + value + "'";
  p.line.options.depth = value == "16" ? 16 : 8;
  return "";
}

std::string TakePngCompression(Parsing& p, const std::string& value, const std::string&) {
  if (value != "fast" && value != "small")
    return "--png-compression takes 'fast' or 'small', not '" + value + "'";
  p.line.options.pngCompression = value == "fast" ? PngCompression::Fast : PngCompression::Small;
  return "";
}

// [+|-]H, HH, HHMM, H:MM or HH:MM, or Z, from -14:00 to +14:00: local time minus UTC, in
// minutes.
std::optional<int> ParseUtcOffset(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  int sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  // The count of leading digits. find_first_not_of gives npos when the text is all digits, and min
  // turns that into the length.
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  // Gets at most two digits from each branch below, all checked before the call, so it needs no
  // test for other characters or for overflow.
  const auto number = [&](std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  };
  int hours = 0;
  int minutes = 0;
  // Three digits match none of the branches, so "530" is refused rather than read as 5:30 or 53:0.
  if (digits == 4 && text.size() == 4) {  // HHMM, as date +%z writes it
    hours = number(text.substr(0, 2));
    minutes = number(text.substr(2));
  } else if (digits >= 1 && digits <= 2 && text.size() == digits) {  // H or HH
    hours = number(text);
  } else if (digits >= 1 && digits <= 2 && text.size() == digits + 3 && text[digits] == ':' &&
             text.find_first_not_of("0123456789", digits + 1) == std::string_view::npos) {
    // The length test leaves exactly two digits after the colon: "5:30" gives 5 and 30, while
    // "5:3" is refused.
    hours = number(text.substr(0, digits));  // H:MM or HH:MM
    minutes = number(text.substr(digits + 1));
  } else {
    return std::nullopt;
  }
  // The limit applies to the sum, so 14:00 (840 minutes) passes and 14:01 does not. An empty text
  // or a lone sign has already been refused above, having no digits.
  if (minutes > 59 || hours * 60 + minutes > 14 * 60) return std::nullopt;
  // The sign covers hours and minutes together: -05:30 gives -330, not -270.
  return sign * (hours * 60 + minutes);
}

// Each branch sets one of the two fields and resets the other, so they never both hold and the
// last --utc-offset given wins.
std::string TakeUtcOffset(Parsing& p, const std::string& value, const std::string&) {
  MeaningOptions& meaning = p.line.options.meaning;
  if (value == "auto") {
    meaning.utcOffsetFromZone = true;
    meaning.utcOffsetMinutes.reset();
    return "";
  }
  const std::optional<int> minutes = ParseUtcOffset(value);
  // Tests whether there is a result, not its value: the 0 that Z gives is a valid offset.
  if (!minutes)
    return "--utc-offset takes auto, Z or an offset such as +02:00, +0200, +2 or -05:00 (from "
           "-14:00 to +14:00), not '" +
           value + "'";
  meaning.utcOffsetMinutes = minutes;
  meaning.utcOffsetFromZone = false;
  return "";
}

std::string TakeFileTime(Parsing& p, const std::string& value, const std::string&) {
  if (value != "start" && value != "end")
    return "--file-time takes 'start' or 'end', not '" + value + "'";
  // Naming which end the file time marks also switches its use on, so --date-from-file-time is not
  // needed beside it, and the order of the two does not matter.
  p.line.options.meaning.dateFromFileTime = true;
  p.line.options.meaning.fileTimeMarksStart = value == "start";
  return "";
}

// As with the UTC offset, a fixed type and the choice by folders replace each other, and the last
// one given holds.
std::string TakeImageType(Parsing& p, const std::string& value, const std::string&) {
  MeaningOptions& meaning = p.line.options.meaning;
  if (value == "auto") {
    meaning.imageTypeFromFolders = true;
    meaning.imageType.clear();
    return "";
  }
  const std::optional<std::string> type = ParseImageType(value);
  if (!type) return "--imagetyp takes light, dark, flat, bias or auto, not '" + value + "'";
  // Stores what ParseImageType returned, not the text as typed.
  meaning.imageType = *type;
  meaning.imageTypeFromFolders = false;
  return "";
}

std::string TakeObject(Parsing& p, const std::string& value, const std::string&) {
  // Blanks are trimmed only for this test. A name of blanks alone is refused, but any other is
  // stored with the blanks it came with.
  if (TrimBlanks(value).empty()) return "option '--object' needs a name";
  p.line.options.meaning.object = value;
  return "";
}

std::string TakeNoteEncoding(Parsing& p, const std::string& value, const std::string&) {
  const std::optional<NoteEncoding> encoding = ParseNoteEncoding(value);
  if (!encoding) return "--note-encoding takes UTF-8, CP437 or Latin-1, not '" + value + "'";
  p.line.options.noteEncoding = *encoding;
  return "";
}

std::string TakeJobs(Parsing& p, const std::string& value, const std::string& shown) {
  // Digits only and four at most, checked before std::stoi, which throws on text without a number
  // and on one out of range. A sign or a blank also fails here.
  const bool digits = !value.empty() && value.size() <= 4 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  const int jobs = digits ? std::stoi(value) : 0;
  // Malformed text has become 0, so one test and one message cover it and the numbers out of
  // range. A typed 0 is refused as well; the default of 0, meaning the usable cores, is had only
  // by leaving the option out.
  if (jobs < 1 || jobs > MaxJobs)
    return shown + " takes a number of jobs from 1 to " + std::to_string(MaxJobs) + ", not '" +
           value + "'";
  p.line.archive.jobs = jobs;
  return "";
}

// Lookup, abbreviations and OptionNames all read this table, and its order is the order of
// OptionNames and of the possibilities listed for an ambiguous name. Names and letters must be
// unique, since the first match is taken. A new name can make an abbreviation ambiguous that
// worked before: "--fo" means force only while no other name begins so.
constexpr OptionRule OptionRules[] = {
    {"fits-only", 0, false, nullptr, [](Parsing& p) { p.fitsOnly = true; }},
    {"png-only", 0, false, nullptr, [](Parsing& p) { p.pngOnly = true; }},
    {"output-dir", 'o', true, TakeOutputDir, nullptr},
    {"force", 0, false, nullptr, [](Parsing& p) { p.line.options.force = true; }},
    {"stretch", 0, true, TakeStretch, nullptr},
    {"no-aspect", 0, false, nullptr, [](Parsing& p) { p.line.options.aspect = false; }},
    {"depth", 0, true, TakeDepth, nullptr},
    {"utc-offset", 0, true, TakeUtcOffset, nullptr},
    {"help", 'h', false, nullptr, [](Parsing& p) { p.line.action = CommandLine::Action::Help; }},
    {"version", 0, false, nullptr,
     [](Parsing& p) { p.line.action = CommandLine::Action::Version; }},
    {"recursive", 'r', false, nullptr, [](Parsing& p) { p.line.archive.recursive = true; }},
    {"skip-existing", 0, false, nullptr, [](Parsing& p) { p.line.archive.skipExisting = true; }},
    {"jobs", 'j', true, TakeJobs, nullptr},
    {"index", 0, false, nullptr, [](Parsing& p) { p.line.archive.index = true; }},
    {"st6", 0, false, nullptr, [](Parsing& p) { p.line.options.st6 = true; }},
    {"date-from-file-time", 0, false, nullptr,
     [](Parsing& p) { p.line.options.meaning.dateFromFileTime = true; }},
    {"file-time", 0, true, TakeFileTime, nullptr},
    {"imagetyp", 0, true, TakeImageType, nullptr},
    {"object", 0, true, TakeObject, nullptr},
    {"note-encoding", 0, true, TakeNoteEncoding, nullptr},
    {"png-compression", 0, true, TakePngCompression, nullptr},
};

// What an option says, with its value (shown: the option as typed); the problem, or "".
std::string Apply(const OptionRule& rule, Parsing& p, const std::string& value,
                  const std::string& shown) {
  // An option without a value cannot fail, so its result is always "".
  if (rule.set != nullptr) {
    rule.set(p);
    return "";
  }
  return rule.take(p, value, shown);
}

// The option a long name names, exactly or as the start of only one; else the problem.
const OptionRule* FindLong(std::string_view name, std::string& problem) {
  std::vector<const OptionRule*> candidates;
  for (const OptionRule& rule : OptionRules) {
    // An exact name wins at once, even if a longer name also begins with it.
    if (rule.name == name) return &rule;
    // An empty name, as in "--=x", would begin every option; left out here, it is reported as
    // unknown instead of ambiguous.
    if (!name.empty() && rule.name.starts_with(name)) candidates.push_back(&rule);
  }
  // The pointer refers to the table itself, which lives as long as the program, and not to the
  // local vector.
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    problem = "unknown option '--" + std::string(name) + "'";
    return nullptr;
  }
  problem = "option '--" + std::string(name) + "' is ambiguous; possibilities:";
  for (const OptionRule* candidate : candidates)
    problem += " '--" + std::string(candidate->name) + "'";
  return nullptr;
}

const OptionRule* FindShort(char letter) {
  // Rows without a short option hold 0, which must not match even if the argument contains a null
  // character.
  for (const OptionRule& rule : OptionRules)
    if (rule.letter != 0 && rule.letter == letter) return &rule;
  return nullptr;
}

// Reads the long option args[k] ("--name" or "--name=value"; a value the next argument where
// it needs one and has none); gives the problem, or "".
std::string ReadLong(Parsing& p, std::span<const std::string> args, std::size_t& k) {
  // ParseCommandLine has made sure that the argument begins with two dashes and has more after
  // them.
  const std::string_view body = std::string_view(args[k]).substr(2);
  const std::size_t eq = body.find('=');
  std::string problem;
  // Without "=", eq is npos and substr takes the whole body as the name.
  const OptionRule* rule = FindLong(body.substr(0, eq), problem);
  if (rule == nullptr) return problem;
  // The full name from the table, so a problem with "--out" is reported under --output-dir.
  const std::string shown = "--" + std::string(rule->name);
  const bool hasValue = eq != std::string_view::npos;
  // Even an empty value is refused here, as in "--force=".
  if (!rule->takesValue && hasValue) return "option '" + shown + "' does not take a value";
  // Only the first "=" splits the argument: "--object=a=b" gives the value "a=b".
  std::string value = hasValue ? std::string(body.substr(eq + 1)) : std::string();
  // "--output-dir=" counts as having a value, an empty one, and does not reach for the next
  // argument.
  if (rule->takesValue && !hasValue) {
    if (k + 1 >= args.size()) return Needs(shown, "a value");
    // k is the caller's own index, so advancing it keeps the value from being read again as a file
    // or an option. The next argument is taken whatever it looks like, even "--force" or "--".
    value = args[++k];
  }
  return Apply(*rule, p, value, shown);
}

// Reads the short options of args[k], which may be combined ("-rj2", "-ro out"): an option
// that takes a value takes the rest of the argument, or the next one; gives the problem, or "".
std::string ReadShort(Parsing& p, std::span<const std::string> args, std::size_t& k) {
  const std::string arg = args[k];
  // Starts after the dash. In "-rj2" the first round applies r and goes on; the second finds j,
  // which takes the remaining "2" and ends the loop.
  for (std::size_t at = 1; at < arg.size(); ++at) {
    const std::string shown = "-" + std::string(1, arg[at]);
    const OptionRule* rule = FindShort(arg[at]);
    if (rule == nullptr)
      return "unknown option '" + shown + "'" + (arg.size() > 2 ? " (in '" + arg + "')" : "");
    if (!rule->takesValue) {
      if (std::string problem = Apply(*rule, p, "", shown); !problem.empty()) return problem;
      // Stops at -h, so later letters are not looked at: "-hx" gives the help, while "-xh" fails
      // on x first.
      if (p.line.action != CommandLine::Action::Run) return "";
      continue;
    }
    // The rest is taken literally, with no "=" removed: "-o=out" names the folder "=out".
    if (at + 1 < arg.size()) return Apply(*rule, p, arg.substr(at + 1), shown);
    if (k + 1 >= args.size()) return Needs(shown, "a value");
    // As in ReadLong, the caller's index moves past the value.
    return Apply(*rule, p, args[++k], shown);
  }
  return "";
}

// Starts from a fresh CommandLine, so nothing parsed before the problem reaches the caller.
CommandLine Bad(std::string problem) {
  CommandLine line;
  line.action = CommandLine::Action::Bad;
  line.problem = std::move(problem);
  return line;
}

// The options that exclude each other, and the files.
CommandLine Checked(Parsing& p) {
  Options& options = p.line.options;
  if (p.fitsOnly && p.pngOnly) return Bad("--fits-only and --png-only exclude each other");
  // Works in either order of the two options, because the depth is final by now; a later --depth 8
  // lifts an earlier 16.
  if (p.stretchGiven && options.depth == 16)
    return Bad("--stretch and --depth 16 exclude each other (a 16-bit PNG is not stretched)");
  // Each "only" option switches the other output off. With neither given both stay on, and the
  // check above keeps both from being off.
  options.fits = !p.pngOnly;
  options.png = !p.fitsOnly;
  if (p.line.files.empty()) return Bad("no file or folder given");
  // p.line is a member of an object held by reference, so without std::move it would be copied. p
  // must not be used afterwards; the caller returns at once.
  return std::move(p.line);
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> args) {
  Parsing p;
  bool optionsEnded = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // A lone "-" and an empty argument count as files. Catching them here also guarantees that an
    // argument which goes on has a second character for the arg[1] test below.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      p.line.files.push_back(arg);
      continue;
    }
    // Must come before ReadLong, which would see an empty name. Only the first "--" is dropped; a
    // later one is taken as a file.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const std::string problem = arg[1] == '-' ? ReadLong(p, args, k) : ReadShort(p, args, k);
    // A problem before --help still wins: "--bogus --help" is Bad, while "--help --bogus" gives
    // the help. Help and version also return without going through Checked, so they need no file.
    if (!problem.empty()) return Bad(problem);
    // --help and --version win over whatever follows.
    if (p.line.action != CommandLine::Action::Run) return std::move(p.line);
  }
  return Checked(p);
}

// Read from the table, so a new row appears here by itself; abbreviations are accepted in parsing
// but not listed.
std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const OptionRule& rule : OptionRules) {
    names.push_back("--" + std::string(rule.name));
    // The std::string makes + append the letter; a bare "-" plus a char would be pointer
    // arithmetic.
    if (rule.letter != 0) names.push_back(std::string("-") + rule.letter);
  }
  return names;
}

// Written by hand and not drawn from OptionRules, so a new, renamed or removed row there needs the
// same change here. The defaults and accepted values are repeated as plain text too, and must
// follow the Take functions and the option structs.
std::string HelpText() {
  return "Usage: pelkar-export [OPTION]... FILE...\n"
         "Export ST-4 images (converted in memory by pelkar's own steps) and ST-6 images\n"
         "(as pelkar writes them) to FITS and PNG: FILE's name with its extension\n"
         "replaced by .fits and .png, beside FILE or in the folder of -o. A FILE that is\n"
         "a folder gives its ST-4 and ST-6 files (by extension, any case) in name order.\n"
         "A whole archive, with pages to browse it from exported/index.html:\n"
         "  pelkar-export -r --index -o exported archive\n"
         "\n"
         "Archives and outputs:\n"
         "  -r, --recursive         take the subfolders of a folder too; with -o their\n"
         "                          tree is mirrored under DIR\n"
         "  -o, --output-dir=DIR    write the outputs into DIR\n"
         "      --index             write index.html in each output folder: pages to\n"
         "                          browse the archive from its top, with a viewer\n"
         "      --skip-existing     skip an input whose outputs are there and made of it\n"
         "                          with these options (counted done); make the missing\n"
         "                          ones, and stale ones of pelkar-export's again\n"
         "  -j, --jobs=N            export N inputs at once (default: the usable cores)\n"
         "      --st6               for an ST-4 input, also write the ST-6 file that\n"
         "                          pelkar writes of it (NAME.ST6), with the others\n"
         "      --fits-only         write only the FITS file\n"
         "      --png-only          write only the PNG picture\n"
         "      --force             replace existing outputs (otherwise refused)\n"
         "\n"
         "Pictures:\n"
         "      --stretch=MODE      PNG levels: 'asinh' (default) maps the 0.5th\n"
         "                          percentile of the pixels to black and the brightest\n"
         "                          to white (lone hot pixels left out) on an asinh\n"
         "                          curve that shows the median sky at 20 % grey;\n"
         "                          'auto' maps the 0.5th and 99.5th percentiles\n"
         "                          linearly; 'header' maps Background to black and\n"
         "                          Background + Range to white linearly\n"
         "      --depth=BITS        8 (default): a stretched picture; 16: the pixel\n"
         "                          words themselves, rows as in the FITS file (not\n"
         "                          resampled; the pixels' shape in pHYs)\n"
         "      --png-compression=HOW  'fast' (default), or 'small': zlib's level 9,\n"
         "                          on noisy frames within 0.5 % of 'fast' (0.1 %\n"
         "                          smaller for an ST-4 frame), on flat or smooth ones\n"
         "                          up to 14 times smaller, in 8 to 13 times the time\n"
         "      --no-aspect         one PNG pixel per CCD pixel (default: rows averaged\n"
         "                          by area so that the picture has square pixels)\n"
         "\n"
         "What the FITS keywords say:\n"
         "      --utc-offset=OFFSET how the camera computer's local time relates to\n"
         "                          UTC: +02:00, +0200 or +2 (local = UTC + 2 h),\n"
         "                          -05:00, Z; or 'auto': the offset by TZ's rules at\n"
         "                          each image's date. Gives DATE-OBS and DATE-END\n"
         "                          (UTC) with MJD-OBS and MJD-END instead of DATE-LOC\n"
         "      --date-from-file-time  an ST-4 file's modification time (the local time\n"
         "                          of this machine, TZ) as its date\n"
         "      --file-time=WHEN    'end' (default): the file time is the end of the\n"
         "                          exposure, DATE-OBS is it less EXPTIME; 'start': it\n"
         "                          is the start. Implies --date-from-file-time\n"
         "      --imagetyp=TYPE     light, dark, flat or bias: IMAGETYP, for calibration\n"
         "                          tools; 'auto': from the nearest folder named dark,\n"
         "                          flat, bias, offset or light (or plural; its first\n"
         "                          word, any case) up to the folder given, else LIGHT\n"
         "      --object=NAME       OBJECT holds NAME (default: the designation that\n"
         "                          the note begins with, such as M 51 or NGC 5194)\n"
         "      --note-encoding=ENC how the bytes of a note are read: UTF-8, CP437 or\n"
         "                          Latin-1 (default: UTF-8 where valid, else CP437)\n"
         "\n"
         "  -h, --help              show this help and exit\n"
         "      --version           show the version and exit\n"
         "\n"
         "Short options combine (-rj4, -ro DIR); long ones may be abbreviated while\n"
         "unambiguous. Each file converted gives one line on standard output, in input\n"
         "order; each failure a line on standard error, and the other files go on; at\n"
         "the end one summary line on standard error. An ST-4 file that pelkar would\n"
         "refuse is refused with pelkar's report (\"FILE: pelkar refuses it: REPORT\").\n"
         "Outputs are written whole or not at all. Each FITS file and PNG picture\n"
         "carries a fingerprint of what it was made from: the SHA-256 of the input\n"
         "file (as sha256sum prints it), a digest of the options that shaped it and a\n"
         "generation (FITS: INPUTSHA, OPTSHA, OUTGEN; PNG texts: Input SHA-256, Options\n"
         "digest, Generation). Exit status: 0 when every file converted or was\n"
         "skipped, 1 when any failed, 2 for a bad command line.\n";
}

std::string VersionText() {
  // "pelkar-export 1.4" as "pelkar-export (Pelkar) 1.4": the program of a package, its version.
  std::string first = ProgramVersion();
  // Inserts before the first space. If there is none, find gives npos, at which insert would
  // throw; min turns it into the length, and the text goes at the end.
  first.insert(std::min(first.find(' '), first.size()), " (Pelkar)");
  return first +
         "\n"
         "Copyright (C) 2026 the Pelkar developers\n"
         "License MIT: <https://opensource.org/licenses/MIT>\n"
         "This is free software: you are free to change and redistribute it.\n"
         "There is NO WARRANTY, to the extent permitted by law.\n";
}

}  // namespace pelkar::exporter
