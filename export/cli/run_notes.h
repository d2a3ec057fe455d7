// The notes that a run tells once, at its end, counted where they would repeat for every
// image: dates left local or missing, exposures the ST-6 header holds cut, local times the
// clock showed twice or never, images that got LIGHT for want of a type word in their folders.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "export/batch/export_input.h"
#include "export/header/meaning.h"

namespace pelkar::exporter {

class RunNotes {
 public:
  /// Counts what the result of an input tells (only a converted input's counts).
  void Count(const std::string& input, const InputResult& result);
  /// The notes, once the run is done, without the program's prefix and "note: ".
  std::vector<std::string> Lines(const MeaningOptions& options) const;

 private:
  struct Tally {
    std::size_t count = 0;
    std::string first;  // the first input counted, as the reports show it
    void Add(const std::string& input);
  };
  Tally localDateOnly_;
  Tally undated_;
  Tally undatedSt4_;
  Tally longExposure_;
  Tally repeatedHour_;
  Tally missingHour_;
  std::set<std::string> untypedFolders_;
  std::string firstUntypedFolder_;
};

}  // namespace pelkar::exporter
