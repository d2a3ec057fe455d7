#include "export/cli/command_line.h"

#include <optional>
#include <string_view>

#include "export/common/text.h"

namespace pelkar::exporter {

namespace {

enum class Id {
  FitsOnly,
  PngOnly,
  OutputDir,
  Force,
  Stretch,
  NoAspect,
  Depth,
  UtcOffset,
  Help,
  Version,
  Recursive,
  SkipExisting,
  Jobs,
  Index,
  St6,
  DateFromFileTime,
  ImageType,
  Object,
  NoteEncodingId,
  PngCompression
};

struct LongOption {
  std::string_view name;
  Id id;
  bool takesValue;
};

constexpr LongOption LongOptions[] = {
    {"fits-only", Id::FitsOnly, false},
    {"png-only", Id::PngOnly, false},
    {"output-dir", Id::OutputDir, true},
    {"force", Id::Force, false},
    {"stretch", Id::Stretch, true},
    {"no-aspect", Id::NoAspect, false},
    {"depth", Id::Depth, true},
    {"utc-offset", Id::UtcOffset, true},
    {"help", Id::Help, false},
    {"version", Id::Version, false},
    {"recursive", Id::Recursive, false},
    {"skip-existing", Id::SkipExisting, false},
    {"jobs", Id::Jobs, true},
    {"index", Id::Index, false},
    {"st6", Id::St6, false},
    {"date-from-file-time", Id::DateFromFileTime, false},
    {"imagetyp", Id::ImageType, true},
    {"object", Id::Object, true},
    {"note-encoding", Id::NoteEncodingId, true},
    {"png-compression", Id::PngCompression, true},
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
    {'h', Id::Help, false},
};

CommandLine Bad(std::string problem) {
  CommandLine line;
  line.action = CommandLine::Action::Bad;
  line.problem = std::move(problem);
  return line;
}

// [+|-]HH:MM or [+|-]HH, from -14:00 to +14:00: local time minus UTC, in minutes.
std::optional<int> ParseUtcOffset(std::string_view text) {
  int sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  auto digits = [](std::string_view s) {
    return s.size() == 2 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9';
  };
  const std::string_view hours = text.substr(0, 2);
  const std::string_view rest = text.substr(hours.size());
  if (!digits(hours) ||
      !(rest.empty() || (rest.size() == 3 && rest[0] == ':' && digits(rest.substr(1)))))
    return std::nullopt;
  const int h = (hours[0] - '0') * 10 + (hours[1] - '0');
  const int m = rest.empty() ? 0 : (rest[1] - '0') * 10 + (rest[2] - '0');
  if (m > 59 || h * 60 + m > 14 * 60) return std::nullopt;
  return sign * (h * 60 + m);
}

}  // namespace

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine line;
  bool fitsOnly = false;
  bool pngOnly = false;
  bool optionsEnded = false;
  bool stretchGiven = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& arg = args[k];
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      line.files.push_back(arg);
      continue;
    }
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
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
        hasValue = true;
      }
      const LongOption* found = nullptr;
      int matches = 0;
      for (const LongOption& option : LongOptions) {
        if (option.name == name) {
          found = &option;
          matches = 1;
          break;
        }
        if (!name.empty() && option.name.starts_with(name)) {
          found = &option;
          ++matches;
        }
      }
      if (matches == 0) return Bad("unknown option '--" + std::string(name) + "'");
      if (matches > 1) return Bad("option '--" + std::string(name) + "' is ambiguous");
      id = found->id;
      shown = "--" + std::string(found->name);
      if (!found->takesValue && hasValue)
        return Bad("option '" + shown + "' does not take a value");
      if (found->takesValue && !hasValue) {
        if (k + 1 >= args.size()) return Bad("option '" + shown + "' needs a value");
        value = args[++k];
      }
    } else {
      const ShortOption* found = nullptr;
      for (const ShortOption& option : ShortOptions)
        if (option.letter == arg[1]) found = &option;
      shown = "-" + std::string(1, arg[1]);
      if (found == nullptr) return Bad("unknown option '" + shown + "'");
      id = found->id;
      if (!found->takesValue && arg.size() > 2) return Bad("unknown option '" + arg + "'");
      if (found->takesValue && arg.size() > 2) {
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
        stretchGiven = true;
        if (value == "asinh") {
          line.options.stretch = StretchMode::Asinh;
        } else if (value == "auto") {
          line.options.stretch = StretchMode::Auto;
        } else if (value == "header") {
          line.options.stretch = StretchMode::Header;
        } else {
          return Bad("--stretch takes 'asinh', 'auto' or 'header', not '" + value + "'");
        }
        break;
      case Id::Depth:
        if (value != "8" && value != "16") return Bad("--depth takes 8 or 16, not '" + value + "'");
        line.options.depth = value == "16" ? 16 : 8;
        break;
      case Id::UtcOffset: {
        const std::optional<int> minutes = ParseUtcOffset(value);
        if (!minutes)
          return Bad("--utc-offset takes +HH:MM or -HH:MM from -14:00 to +14:00, not '" + value +
                     "'");
        line.options.meaning.utcOffsetMinutes = minutes;
        break;
      }
      case Id::NoAspect:
        line.options.aspect = false;
        break;
      case Id::Help:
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
        const bool digits = !value.empty() && value.size() <= 4 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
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
      case Id::St6:
        line.options.st6 = true;
        break;
      case Id::DateFromFileTime:
        line.options.meaning.dateFromFileTime = true;
        break;
      case Id::ImageType: {
        const std::optional<std::string> type = ParseImageType(value);
        if (!type) return Bad("--imagetyp takes light, dark, flat or bias, not '" + value + "'");
        line.options.meaning.imageType = *type;
        break;
      }
      case Id::Object:
        if (TrimBlanks(value).empty()) return Bad("option '--object' needs a name");
        line.options.meaning.object = value;
        break;
      case Id::NoteEncodingId: {
        const std::optional<NoteEncoding> encoding = ParseNoteEncoding(value);
        if (!encoding)
          return Bad("--note-encoding takes UTF-8, CP437 or Latin-1, not '" + value + "'");
        line.options.noteEncoding = *encoding;
        break;
      }
      case Id::PngCompression:
        if (value == "fast") {
          line.options.pngCompression = PngCompression::Fast;
        } else if (value == "small") {
          line.options.pngCompression = PngCompression::Small;
        } else {
          return Bad("--png-compression takes 'fast' or 'small', not '" + value + "'");
        }
        break;
    }
  }
  if (fitsOnly && pngOnly) return Bad("--fits-only and --png-only exclude each other");
  if (stretchGiven && line.options.depth == 16)
    return Bad("--stretch and --depth 16 exclude each other (a 16-bit PNG is not stretched)");
  line.options.fits = !pngOnly;
  line.options.png = !fitsOnly;
  if (line.files.empty()) return Bad("no file or folder given");
  return line;
}

std::string HelpText() {
  return "Usage: pelkar-export [OPTION]... FILE...\n"
         "Export ST-4 images (converted in memory by pelkar's own steps) and ST-6 images (as\n"
         "pelkar writes them) to FITS and PNG: FILE's name with its extension replaced by .fits\n"
         "and .png, beside FILE or in the folder of -o. A FILE that is a folder gives its ST-4\n"
         "and ST-6 files (by extension, any case) in name order. A whole archive, with pages to\n"
         "browse it from exported/index.html:  pelkar-export -r --index -o exported archive\n"
         "\n"
         "  -r, --recursive         take the subfolders of a folder too; with -o their\n"
         "                          tree is mirrored under DIR\n"
         "  -o, --output-dir=DIR    write the outputs into DIR\n"
         "      --index             write index.html in each output folder: pages to browse\n"
         "                          the archive from the top folder, with a viewer\n"
         "      --skip-existing     skip an input whose outputs all exist (counted as done)\n"
         "  -j, --jobs=N            export N inputs at once (default: the usable cores)\n"
         "      --st6               for an ST-4 input, also write the ST-6 file that pelkar\n"
         "                          writes of it (NAME.ST6), with the other outputs\n"
         "      --fits-only         write only the FITS file\n"
         "      --png-only          write only the PNG picture\n"
         "      --force             replace existing outputs (otherwise refused)\n"
         "      --stretch=MODE      PNG levels: 'asinh' (default) maps the 0.5th percentile\n"
         "                          of the pixels to black and the brightest to white (lone\n"
         "                          hot pixels left out) on an asinh curve that shows the\n"
         "                          median sky at 20 % grey;\n"
         "                          'auto' maps the 0.5th and 99.5th percentiles linearly;\n"
         "                          'header' maps Background to black and Background +\n"
         "                          Range to white linearly\n"
         "      --depth=BITS        8 (default): a stretched picture; 16: the pixel words\n"
         "                          themselves, rows as in the FITS file (not resampled;\n"
         "                          the pixels' shape in pHYs), for processing tools\n"
         "      --png-compression=HOW  'fast' (default), or 'small': zlib's level 9, on\n"
         "                          noisy frames within 0.5 % of 'fast' (0.1 % smaller for\n"
         "                          an ST-4 frame), on flat or smooth ones up to 14 times\n"
         "                          smaller, in 8 to 13 times the time\n"
         "      --no-aspect         one PNG pixel per CCD pixel (default: rows averaged by\n"
         "                          area so that the picture has square pixels)\n"
         "      --utc-offset=+HH:MM the camera computer's local time minus UTC: the header's\n"
         "                          Date and Time give DATE-OBS (UTC) instead of DATE-LOC\n"
         "      --date-from-file-time  an ST-4 file's modification time (the local time of\n"
         "                          this machine, TZ) as its date: DATE-LOC, and DATE-OBS\n"
         "                          with --utc-offset\n"
         "      --imagetyp=TYPE     light, dark, flat or bias: IMAGETYP for calibration tools\n"
         "      --object=NAME       OBJECT holds NAME (the note goes to a NOTE card)\n"
         "      --note-encoding=ENC how the bytes of a note are read: UTF-8, CP437 or Latin-1\n"
         "                          (default: UTF-8 where the note is valid UTF-8, else CP437)\n"
         "  -h, --help              show this help and exit\n"
         "      --version           show the version and exit\n"
         "\n"
         "Each file converted gives one line on standard output, in input order; each failure\n"
         "a line on standard error, and the other files go on; at the end one summary line on\n"
         "standard error. An ST-4 file that pelkar would refuse is refused with pelkar's\n"
         "report (\"FILE: pelkar refuses it: REPORT\"). Outputs are written whole or not at all.\n"
         "Exit status: 0 when every file converted or was skipped, 1 when any failed, 2 for a\n"
         "bad command line.\n";
}

}  // namespace pelkar::exporter
