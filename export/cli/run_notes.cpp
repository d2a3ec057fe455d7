/*
 * Gathers what would otherwise be told again for every image, and words it once at the end of a
 * run. Count is called for each converted input and adds it to the tallies its result asks for.
 * Lines then turns the tallies that are not empty into sentences, and the options decide which of
 * the date notes apply. It changes nothing, so all inputs have to be counted before it is called.
 */
#include "export/cli/run_notes.h"

#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"

namespace pelkar::exporter {

namespace {

// "1 image is", "2 images are": a count and its noun, and the verb when one is given.
std::string Counted(std::size_t count, const char* noun, const char* one = "",
                    const char* many = "") {
  // Only 1 takes the singular: 0 and 2 both get the "s". Without a verb no blank is left at the
  // end.
  std::string text = std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
  const char* verb = count == 1 ? one : many;
  return *verb == '\0' ? text : text + " " + verb;
}

// For one input the name stands alone, " (a)"; for more it is marked as an example, " (the first:
// a)".
std::string First(std::size_t count, const std::string& first) {
  return count == 1 ? " (" + first + ")" : " (the first: " + first + ")";
}

}  // namespace

void RunNotes::Tally::Add(const std::string& input) {
  // Only the first input's name is kept, so a tally stays small however many inputs it counts.
  if (count++ == 0) first = ShownName(input);
}

void RunNotes::Count(const std::string& input, const InputResult& result) {
  if (result.kind != InputResult::Kind::Converted) return;
  if (result.localDateOnly) localDateOnly_.Add(input);
  if (result.undated) undated_.Add(input);
  // An undated ST-4 input is in both tallies, so this one never exceeds undated_.
  if (result.undated && IsSt4Name(LastComponent(input))) undatedSt4_.Add(input);
  if ((result.runNotes & run_notes::LongExposure) != 0) longExposure_.Add(input);
  if ((result.runNotes & run_notes::RepeatedHour) != 0) repeatedHour_.Add(input);
  if ((result.runNotes & run_notes::MissingHour) != 0) missingHour_.Add(input);
  if ((result.runNotes & run_notes::NoTypeWord) != 0) {
    const std::string folder = FolderOf(input);
    // Counts folders, not images: a folder seen before is not inserted again. The size is 1 after
    // a new insertion only for the first folder, whose name is kept.
    if (untypedFolders_.insert(folder).second && untypedFolders_.size() == 1)
      firstUntypedFolder_ = ShownName(folder);
  }
}

std::vector<std::string> RunNotes::Lines(const MeaningOptions& options) const {
  std::vector<std::string> lines;
  // Decides between the first two notes: without a known offset the local dates are told, with one
  // the images that have no date to apply it to.
  const bool utc = options.Utc().Known();
  if (localDateOnly_.count > 0 && !utc)
    lines.push_back(Counted(localDateOnly_.count, "image", "is", "are") +
                    " dated by DATE-LOC (local time) alone, which tools such as Siril do not "
                    "read; --utc-offset auto (the rules of TZ) or +HH:MM (the local time minus "
                    "UTC) gives DATE-OBS");
  if (utc && undated_.count > 0)
    lines.push_back("--utc-offset: " + Counted(undated_.count, "image", "has", "have") +
                    " no date to give DATE-OBS" +
                    (options.dateFromFileTime || undatedSt4_.count == 0
                         ? ""
                         : " (an ST-4 file carries none: --date-from-file-time takes its "
                           "modification time)"));
  if (longExposure_.count > 0)
    lines.push_back(Counted(longExposure_.count, "image") +
                    (longExposure_.count == 1 ? " has an exposure" : " have exposures") +
                    " over 655.35 s, which the ST-6 header holds cut to 16 bits; EXPTIME is the "
                    "ST-4 trailer's own" +
                    First(longExposure_.count, longExposure_.first));
  if (repeatedHour_.count > 0)
    lines.push_back(Counted(repeatedHour_.count, "image", "is", "are") +
                    " dated in an hour that the clock of TZ shows twice (when summer time "
                    "ends): DATE-OBS takes the earlier" +
                    First(repeatedHour_.count, repeatedHour_.first));
  if (missingHour_.count > 0)
    lines.push_back(Counted(missingHour_.count, "image", "is", "are") +
                    " dated at a local time that the clock of TZ skips (when summer time "
                    "begins): no DATE-OBS, DATE-LOC instead" +
                    First(missingHour_.count, missingHour_.first));
  if (!untypedFolders_.empty())
    lines.push_back(
        "--imagetyp auto: no folder name up to the folder given holds a type word (dark, flat, "
        "bias, offset, light) for the images of " +
        Counted(untypedFolders_.size(), "folder") + ": they are LIGHT" +
        First(untypedFolders_.size(), firstUntypedFolder_));
  return lines;
}

}  // namespace pelkar::exporter
