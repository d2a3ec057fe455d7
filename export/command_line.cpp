/*
 * Turns the arguments into a CommandLine, or into a Bad one that carries the problem in words.
 * ParseCommandLine walks the arguments once and looks each option up in LongOptions or
 * ShortOptions; both tables give the same Id values, so one switch applies either spelling. The
 * first error ends the parsing. Checks that need the whole line, such as options that exclude each
 * other or a missing file, wait until the loop is over.
 */
#include "export/command_line.h"

#include <string_view>

namespace pelkar::exporter {

namespace {

enum class Id {
  FitsOnly,
  PngOnly,
  OutputDir,
  Force,
  Stretch,
  NoAspect,
  Help,
  Version,
  Recursive,
  SkipExisting,
  Jobs,
  Index
};

struct LongOption {
  std::string_view name;
  Id id;
  bool takesValue;
};

// A new name can make abbreviations ambiguous: "--s" already fits both stretch and skip-existing,
// while "--st" is enough for stretch. An entry also needs its case in the switch of
// ParseCommandLine, and takesValue decides whether an argument after it is consumed.
constexpr LongOption LongOptions[] = {
    {"fits-only", Id::FitsOnly, false},
    {"png-only", Id::PngOnly, false},
    {"output-dir", Id::OutputDir, true},
    {"force", Id::Force, false},
    {"stretch", Id::Stretch, true},
    {"no-aspect", Id::NoAspect, false},
    {"help", Id::Help, false},
    {"version", Id::Version, false},
    {"recursive", Id::Recursive, false},
    {"skip-existing", Id::SkipExisting, false},
    {"jobs", Id::Jobs, true},
    {"index", Id::Index, false},
};

// The short options: each a letter of its own (-o DIR, -oDIR, -j N, -jN, -r).
struct ShortOption {
  char letter;
  Id id;
  bool takesValue;
};

constexpr ShortOption ShortOptions[] = {
    {'o', Id::OutputDir, true},
    {'r', Id::Recursive, false},
    {'j', Id::Jobs, true},
};

// Starts from a fresh CommandLine, so nothing parsed before the error reaches the caller.
CommandLine Bad(std::string problem) {
  CommandLine line;
  line.action = CommandLine::Action::Bad;
  line.problem = std::move(problem);
  return line;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine line;
  bool fitsOnly = false;
  bool pngOnly = false;
  bool optionsEnded = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    // A lone "-" and an empty argument count as files. What passes this test has at least two
    // characters, so arg[1] can be read below.
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      line.files.push_back(arg);
      continue;
    }
    // Only the first "--" is dropped; a later one is taken as a file, since optionsEnded is set by
    // then.
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    Id id;
    std::string value;
    bool hasValue = false;
    std::string shown;
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      const std::size_t eq = body.find('=');
      // Without a '=' eq is npos and the whole body is the name. Only the first '=' splits:
      // "--output-dir=a=b" gives the value "a=b".
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
        hasValue = true;
      }
      const LongOption* found = nullptr;
      int matches = 0;
      for (const LongOption& option : LongOptions) {
        // An exact name wins over longer names that begin with it, whatever was counted before.
        if (option.name == name) {
          found = &option;
          matches = 1;
          break;
        }
        // The name is empty for "--=x". Every option begins with an empty name, so without this
        // test the argument would be called ambiguous instead of unknown.
        if (!name.empty() && option.name.starts_with(name)) {
          found = &option;
          ++matches;
        }
      }
      if (matches == 0) return Bad("unknown option '--" + std::string(name) + "'");
      if (matches > 1) return Bad("option '--" + std::string(name) + "' is ambiguous");
      id = found->id;
      // Later messages use the full name, even when an abbreviation such as "--job" was given.
      shown = "--" + std::string(found->name);
      if (!found->takesValue && hasValue)
        return Bad("option '" + shown + "' does not take a value");
      // Testing hasValue and not the value's length keeps "--output-dir=" from swallowing the next
      // argument; the switch then refuses the empty folder.
      if (found->takesValue && !hasValue) {
        if (k + 1 >= args.size()) return Bad("option '" + shown + "' needs a value");
        // The next argument is taken whatever it looks like: "--output-dir --force" names a folder
        // "--force". The increment keeps the loop from reading it a second time.
        value = args[++k];
      }
    } else {
      const ShortOption* found = nullptr;
      for (const ShortOption& option : ShortOptions)
        if (option.letter == arg[1]) found = &option;
      shown = "-" + std::string(1, arg[1]);
      if (found == nullptr) return Bad("unknown option '" + shown + "'");
      id = found->id;
      // Short options cannot be joined: "-rj" is refused as a whole.
      if (!found->takesValue && arg.size() > 2) return Bad("unknown option '" + arg + "'");
      if (found->takesValue && arg.size() > 2) {
        // Everything after the letter is the value: "-j4" gives "4", but "-j=4" gives "=4", which
        // is refused as a number.
        value = arg.substr(2);
      } else if (found->takesValue) {
        if (k + 1 >= args.size()) return Bad("option '" + shown + "' needs a value");
        value = args[++k];
      }
    }
    switch (id) {
      case Id::FitsOnly:
        fitsOnly = true;
        break;
      case Id::PngOnly:
        pngOnly = true;
        break;
      case Id::OutputDir:
        if (value.empty()) return Bad("option '" + shown + "' needs a folder");
        line.options.outputDir = value;
        break;
      case Id::Force:
        line.options.force = true;
        break;
      case Id::Stretch:
        if (value == "header") {
          line.options.stretch = StretchMode::Header;
        } else if (value == "auto") {
          line.options.stretch = StretchMode::Auto;
        } else {
          return Bad("--stretch takes 'header' or 'auto', not '" + value + "'");
        }
        break;
      case Id::NoAspect:
        line.options.aspect = false;
        break;
      case Id::Help:
        // Returns at once, so later arguments are not checked and no file is needed. An error in
        // an earlier argument has already been returned.
        line.action = CommandLine::Action::Help;
        return line;
      case Id::Version:
        line.action = CommandLine::Action::Version;
        return line;
      case Id::Recursive:
        line.archive.recursive = true;
        break;
      case Id::SkipExisting:
        line.archive.skipExisting = true;
        break;
      case Id::Jobs: {
        // At most four digits keep std::stoi within the range of int, so it cannot throw. "0008"
        // is read as 8, while "+8" and "00008" are refused. A MaxJobs above 9999 would need a
        // longer limit here.
        const bool digits = !value.empty() && value.size() <= 4 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        // 0 marks text that is no number, so the range test below refuses it with the same
        // message.
        const int jobs = digits ? std::stoi(value) : 0;
        if (jobs < 1 || jobs > MaxJobs)
          return Bad(shown + " takes a number of jobs from 1 to " + std::to_string(MaxJobs) +
                     ", not '" + value + "'");
        line.archive.jobs = jobs;
        break;
      }
      case Id::Index:
        line.archive.index = true;
        break;
    }
  }
  // Tested after the loop, so the order of the two options does not matter.
  if (fitsOnly && pngOnly) return Bad("--fits-only and --png-only exclude each other");
  // Each flag switches off the other output; with neither given, both are written.
  line.options.fits = !pngOnly;
  line.options.png = !fitsOnly;
  if (line.files.empty()) return Bad("no file or folder given");
  return line;
}

std::string HelpText() {
  // The names and limits here are plain text, not taken from the tables, so a change to an option
  // must be made here too.
  return "Usage: pelkar-export [OPTION]... FILE...\n"
         "Export ST-6 images (as pelkar writes them) to FITS and PNG: FILE's name with its\n"
         "extension replaced by .fits and .png, beside FILE or in the folder of -o. A FILE that\n"
         "is a folder gives its ST-4 and ST-6 files (by extension, any case) in name order.\n"
         "\n"
         "  --fits-only             write only the FITS file\n"
         "  --png-only              write only the PNG picture\n"
         "  -o, --output-dir=DIR    write the outputs into DIR\n"
         "      --force             replace existing outputs (otherwise refused)\n"
         "      --stretch=MODE      PNG levels: 'header' (default) maps Background to black\n"
         "                          and Background + Range to white; 'auto' maps the 0.5th\n"
         "                          and 99.5th percentiles of the pixels\n"
         "      --no-aspect         one PNG pixel per CCD pixel (default: rows resampled\n"
         "                          so that the picture has square pixels)\n"
         "  -r, --recursive         take the subfolders of a folder too; with -o their\n"
         "                          tree is mirrored under DIR\n"
         "      --skip-existing     skip an input whose outputs all exist (counted as done)\n"
         "  -j, --jobs=N            export N inputs at once (default: the usable cores)\n"
         "      --index             write index.html, a contact sheet, in each output folder\n"
         "      --help              show this help and exit\n"
         "      --version           show the version and exit\n"
         "\n"
         "Each file converted gives one line on standard output, in input order; each failure\n"
         "a line on standard error, and the other files go on; at the end one summary line on\n"
         "standard error. Outputs are written whole or not at all.\n"
         "Exit status: 0 when every file converted or was skipped, 1 when any failed, 2 for a\n"
         "bad command line.\n";
}

}  // namespace pelkar::exporter
