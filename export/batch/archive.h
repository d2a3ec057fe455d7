// The inputs of a run: files as given, folders entry by entry (their ST-4 and ST-6 files in
// name order, then, when recursive, their subfolders in name order, depth first), each input
// with the folder that receives its outputs: beside it, the -o folder, or for a folder's
// entries the same place in a tree mirrored under the -o folder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "export/batch/export_input.h"
#include "export/formats/exporter.h"

namespace pelkar::exporter {

/// The inputs in order, held compactly (a name and two numbers each), so that an archive of
/// ten thousand files costs a few hundred kilobytes.
class InputList {
 public:
  /// A folder of inputs: the folder as the reports show it (empty for files named as given)
  /// and the folder of their outputs (empty: beside each input). Gives its number.
  std::uint32_t AddFolder(std::string source, std::string output);
  /// An input: a name in the folder (the path as given for a folder without source).
  void Add(std::uint32_t folder, std::string_view name);
  /// Takes out the inputs of these places (in increasing order); the folders stay.
  void Remove(std::span<const std::size_t> sorted);
  /// The folders from this one on lie in a folder given at this place of their source: the
  /// type words of --imagetyp auto are looked for from there down (for files named as given,
  /// in every folder of the path as given).
  void TypesFrom(std::uint32_t firstFolder, std::size_t givenAt);

  std::size_t size() const { return folderOf_.size(); }
  std::size_t folders() const { return folders_.size(); }
  /// The job of input k: its path, its output folder and the type its folders give.
  InputJob Job(std::size_t k) const;
  std::uint32_t FolderOf(std::size_t k) const { return folderOf_[k]; }
  /// The input's name (the path as given for a file named as given).
  std::string_view Name(std::size_t k) const;
  /// The output folder of a folder of inputs (empty: beside each input).
  const std::string& OutputOf(std::uint32_t folder) const { return folders_[folder].output; }
  const std::string& SourceOf(std::uint32_t folder) const { return folders_[folder].source; }

 private:
  struct Folder {
    std::string source;
    std::string output;
    std::size_t typesFrom = 0;  // where in source the names with type words begin
  };
  std::vector<Folder> folders_;
  std::string names_;  // every name, each ended by a zero byte
  std::vector<std::uint32_t> nameAt_;
  std::vector<std::uint32_t> folderOf_;
};

struct Collected {
  InputList inputs;
  std::vector<std::string> failures;  // "PATH: reason" for folders that cannot be read
  std::vector<std::string> notes;     // "PATH: ..." for folders that give no input
};

/// The inputs the arguments name. outputDir empty: outputs beside each input; otherwise that
/// folder (where it exists) is never walked, wherever it lies in a folder given.
Collected CollectInputs(std::span<const std::string> args, const std::string& outputDir,
                        bool recursive);

/// The inputs that would write an output that an earlier input writes, each with the first
/// input that writes it: (later, earlier) pairs in the order of the later ones.
std::vector<std::pair<std::size_t, std::size_t>> FindCollisions(const InputList& inputs);

/// A name for a folder that is the same however the path to it is spelled: the device and
/// inode of the deepest folder on the path that exists, and the components below it.
std::string FolderIdentity(const std::string& dir);

/// The identity of each input's output folder, worked out once a folder.
class OutputIdentities {
 public:
  explicit OutputIdentities(const InputList& inputs);
  std::string Of(std::size_t k);

 private:
  const InputList& inputs_;
  std::vector<std::string> ofFolder_;  // empty for files beside themselves
  std::string lastFolder_;
  std::string lastIdentity_;
};

/// The ST-6 inputs that are the ST-4 inputs' own ST-6 files (the same name but for the extension,
/// in the ST-4 input's output folder): with --st6 an output of the run, not a second input. In
/// increasing order.
std::vector<std::size_t> St6OutputsAmongInputs(const InputList& inputs);

/// For each output folder, the last input whose outputs go there: those inputs, in order.
std::vector<std::size_t> LastInputOfEachFolder(const InputList& inputs);

}  // namespace pelkar::exporter
