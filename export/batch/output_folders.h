// The output folders of a run: each made when the first input of its folder of inputs is
// dispatched (with the missing folders above it, as mkdir -p makes them), rid of what killed
// runs of the program left staged there (the old outputs they kept put back) before this run
// looks at or stages anything in it, whether its inputs are then converted or skipped, and
// removed again at the end (or when a termination signal ends the run) where it was made for
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export/batch/output_file.h"
#include "export/batch/protocol.h"

namespace pelkar::exporter {

class OutputFolders {
 public:
  /// Told of what a sweep did with an old output that a killed run kept ("note: ...").
  using Note = std::function<void(const std::string& note)>;
  /// For a run whose inputs come from folders folders of inputs (InputList::folders).
  OutputFolders(std::size_t folders, Note note);

  /// Readies the output folder of the job, whose folder of inputs is folder: made where
  /// missing, swept once a run; the reason why it cannot be made, for every job of the folder.
  Status Ready(std::uint32_t folder, const InputJob& job);
  /// Sweeps dir now (once more when swept before): what a lost worker left there.
  void Sweep(const std::string& dir);
  /// An output is in place in dir: the folders made for it stay.
  void Used(const std::string& dir);
  /// Removes each folder made and not used that is empty, the deepest first.
  void RemoveEmpty();
  /// Removes again, from every folder this run staged in, what dead runs left there: what its
  /// own workers left when a signal ended them.
  void SweepAgain();

 private:
  enum class State : unsigned char { NotYet, Ready, Failed };
  Note note_;
  MadeFolders made_;
  std::vector<State> states_;  // of each folder of inputs
  std::map<std::uint32_t, Failure> problems_;
  std::set<std::string> swept_;  // folders rid of what killed runs left
};

}  // namespace pelkar::exporter
