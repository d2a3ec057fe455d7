// The output folders of a run: each made when the first input of its folder of inputs is
// dispatched (with the missing folders above it, as mkdir -p makes them), rid of what killed
// runs of the program left staged there before this run stages anything in it, and removed
// again at the end (or when a termination signal ends the run) where it was made for nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "export/batch/output_file.h"
#include "export/batch/protocol.h"

namespace pelkar::exporter {

class OutputFolders {
 public:
  /// For a run whose inputs come from folders folders of inputs (InputList::folders).
  explicit OutputFolders(std::size_t folders);

  /// Readies the output folder of the job, whose folder of inputs is folder: made where
  /// missing, swept once a run; the reason why it cannot be made, for every job of the folder.
  Status Ready(std::uint32_t folder, const InputJob& job);
  /// An output is in place in dir: the folders made for it stay.
  void Used(const std::string& dir);
  /// Removes each folder made and not used that is empty, the deepest first.
  void RemoveEmpty();
  /// Removes again, from every folder this run staged in, what dead runs left there: what its
  /// own workers left when a signal ended them.
  void SweepAgain();

 private:
  enum class State : unsigned char { NotYet, Ready, Failed };
  MadeFolders made_;
  std::vector<State> states_;  // of each folder of inputs
  std::map<std::uint32_t, Failure> problems_;
  std::set<std::string> swept_;  // folders rid of what killed runs left
};

}  // namespace pelkar::exporter
