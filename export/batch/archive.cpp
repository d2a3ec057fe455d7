#include "export/batch/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "export/common/files.h"
#include "export/common/paths.h"
#include "export/common/text.h"
#include "export/formats/st4_input.h"
#include "export/header/designation.h"

namespace pelkar::exporter {

namespace {

// The names of a folder, sorted in byte order, kept in one block of text.
class NameBlock {
 public:
  // Records an offset, not a pointer, because the text may move when it grows.
  void Add(const char* name) {
    at_.push_back(text_.size());
    text_.append(name);
    text_.push_back('\0');
  }
  // Reorders the offsets and leaves the text in place. The terminating zeros stored by Add are
  // what lets strcmp compare two names.
  void Sort() {
    std::sort(at_.begin(), at_.end(), [this](std::size_t a, std::size_t b) {
      return std::strcmp(text_.c_str() + a, text_.c_str() + b) < 0;
    });
  }
  std::size_t size() const { return at_.size(); }
  std::string_view operator[](std::size_t k) const { return text_.c_str() + at_[k]; }

 private:
  std::string text_;
  std::vector<std::size_t> at_;
};

// What the folder a path names is, when it names one.
std::optional<FileFacts> FolderAt(const std::string& path) {
  FileFacts facts;
  if (path.empty() || StatOf(path, facts) != 0 || !facts.folder()) return std::nullopt;
  return facts;
}

class Walker {
 public:
  Walker(Collected& out, bool recursive, std::optional<FileFacts> outputFolder)
      : out_(out), recursive_(recursive), outputFolder_(outputFolder) {}

  // True when the folder is the one that receives the outputs: never read as input.
  bool IsOutputFolder(const FileFacts& folder) const {
    return outputFolder_ && outputFolder_->SameFile(folder);
  }

  // Adds the folder's images, then walks its subfolders; false when the folder gave nothing.
  bool Walk(const std::string& source, const std::string& output) {
    NameBlock files;
    NameBlock folders;
    {
      FolderReader dir(source);
      std::string name;
      FileKind kind = FileKind::Unknown;
      while (dir.Next(name, kind)) {
        // Hidden entries are left alone: temporaries, and other systems' companion files.
        if (name[0] == '.') continue;
        const bool image = IsImageName(name.c_str());
        if (!image && !recursive_) continue;
        FileFacts facts;
        if (kind == FileKind::Unknown) {
          if (dir.Stat(name, facts, false) != 0) continue;  // gone meanwhile
          kind = facts.kind;
        }
        // A link counts as what it names; links to folders are not followed.
        if (kind == FileKind::Link) {
          if (!image) continue;
          if (dir.Stat(name, facts, true) == 0 && facts.folder()) continue;
          kind = FileKind::Regular;  // a file, a special file, or nothing: an input as when named
        }
        // A FIFO, a device or a socket named like an input (or a link to one, or to nothing) is
        // an input too, never opened here: its export fails as it fails when it is named.
        if (kind != FileKind::Folder && image) files.Add(name.c_str());
        if (kind == FileKind::Folder && recursive_) {
          // The output folder, wherever it lies in the tree, holds outputs, not inputs.
          if (outputFolder_ && dir.Stat(name, facts, false) == 0 && IsOutputFolder(facts)) continue;
          folders.Add(name.c_str());
        }
      }
      if (dir.error() != 0) {
        out_.failures.push_back(ShownName(source) +
                                ": cannot read the folder: " + std::strerror(dir.error()));
        if (files.size() == 0 && folders.size() == 0) return true;
      }
    }
    files.Sort();
    folders.Sort();
    bool gave = files.size() > 0;
    if (gave) {
      const std::uint32_t folder = out_.inputs.AddFolder(source, output);
      for (std::size_t k = 0; k < files.size(); ++k) out_.inputs.Add(folder, files[k]);
    }
    for (std::size_t k = 0; k < folders.size(); ++k) {
      const std::string name(folders[k]);
      if (Walk(JoinPath(source, name), output.empty() ? "" : JoinPath(output, name))) gave = true;
    }
    return gave;
  }

 private:
  Collected& out_;
  bool recursive_;
  std::optional<FileFacts> outputFolder_;
};

// Where the name of the folder given begins in its path ("night/darks/" gives 6).
std::size_t GivenFolderAt(std::string_view arg) {
  return LastComponentAt(WithoutTrailingSeparators(std::string(arg)));
}

// 64-bit FNV-1a. Different texts may share a value, so FindCollisions compares the keys themselves
// afterwards.
std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::uint32_t InputList::AddFolder(std::string source, std::string output) {
  folders_.push_back({std::move(source), std::move(output)});
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

void InputList::Add(std::uint32_t folder, std::string_view name) {
  nameAt_.push_back(static_cast<std::uint32_t>(names_.size()));
  names_.append(name);
  names_.push_back('\0');
  folderOf_.push_back(folder);
}

// The indices must be ascending and without repeats, since one cursor moves through them alongside
// the list. Later inputs move down: removing {1, 3} from five inputs leaves the old 0, 2 and 4 as
// 0, 1 and 2. Folder entries stay, even those left without inputs, so folder indices remain valid.
void InputList::Remove(std::span<const std::size_t> sorted) {
  std::string names;
  std::vector<std::uint32_t> nameAt;
  std::vector<std::uint32_t> folderOf;
  std::size_t next = 0;
  for (std::size_t k = 0; k < size(); ++k) {
    if (next < sorted.size() && sorted[next] == k) {
      ++next;
      continue;
    }
    nameAt.push_back(static_cast<std::uint32_t>(names.size()));
    names.append(Name(k));
    names.push_back('\0');
    folderOf.push_back(folderOf_[k]);
  }
  names_ = std::move(names);
  nameAt_ = std::move(nameAt);
  folderOf_ = std::move(folderOf);
}

void InputList::TypesFrom(std::uint32_t firstFolder, std::size_t givenAt) {
  for (std::size_t f = firstFolder; f < folders_.size(); ++f) folders_[f].typesFrom = givenAt;
}

// The view points into the list's own text, so it must not be kept across Add or Remove.
std::string_view InputList::Name(std::size_t k) const {
  return names_.c_str() + nameAt_[k];
}

InputJob InputList::Job(std::size_t k) const {
  const Folder& folder = folders_[folderOf_[k]];
  const std::string name(Name(k));
  InputJob job{folder.source.empty() ? name : JoinPath(folder.source, name), folder.output, {}};
  // The folders of the path from the folder given down (for a file named as given: all of them).
  const std::size_t at = LastComponentAt(job.input);
  if (at > 0 && at - 1 > folder.typesFrom)
    job.folderType = ImageTypeOfFolders(std::string_view(job.input).substr(
                                            folder.typesFrom, at - 1 - folder.typesFrom))
                         .value_or("");
  return job;
}

Collected CollectInputs(std::span<const std::string> args, const std::string& outputDir,
                        bool recursive) {
  Collected out;
  Walker walker(out, recursive, FolderAt(outputDir));
  std::uint32_t files = 0;
  bool haveFiles = false;
  for (const std::string& arg : args) {
    FileFacts facts;
    if (!arg.empty() && StatOf(arg, facts) == 0 && facts.folder()) {
      if (walker.IsOutputFolder(facts)) {
        out.notes.push_back(ShownName(arg) + ": the output folder (-o) is not read as input");
      } else if (const auto first = static_cast<std::uint32_t>(out.inputs.folders());
                 walker.Walk(arg, outputDir)) {
        out.inputs.TypesFrom(first, GivenFolderAt(arg));
      } else {
        // The user's next step, when the images are in the subfolders.
        Collected below;
        const bool inSubfolders =
            !recursive && Walker(below, true, FolderAt(outputDir)).Walk(arg, "");
        out.notes.push_back(ShownName(arg) + ": no ST-4 or ST-6 file found" +
                            (inSubfolders ? " (its subfolders hold some: add -r)" : ""));
      }
      continue;
    }
    // Anything else is an input as given; its export reports what is wrong with it.
    if (!haveFiles || out.inputs.FolderOf(out.inputs.size() - 1) != files) {
      files = out.inputs.AddFolder("", outputDir);
      haveFiles = true;
    }
    out.inputs.Add(files, arg);
  }
  return out;
}

std::string FolderIdentity(const std::string& dir) {
  std::string path = WithoutTrailingSeparators(dir.empty() ? "." : dir);
  std::string below;
  for (;;) {
    FileFacts facts;
    if (StatOf(path, facts) == 0)
      return std::to_string(facts.device) + ":" + std::to_string(facts.inode) + below;
    const std::string name = LastComponent(path);
    const std::string parent = FolderOf(path);
    if (parent == path || name.empty()) return path + below;
    if (name != ".") below = "/" + name + below;
    path = parent;
  }
}

// Looks up each folder entry once. An entry stays empty when it has neither source nor output, as
// its files may lie in different folders; Of resolves those one by one.
OutputIdentities::OutputIdentities(const InputList& inputs)
    : inputs_(inputs), ofFolder_(inputs.folders()) {
  for (std::uint32_t f = 0; f < inputs.folders(); ++f) {
    const std::string& output = inputs.OutputOf(f);
    if (!output.empty() || !inputs.SourceOf(f).empty())
      ofFolder_[f] = FolderIdentity(output.empty() ? inputs.SourceOf(f) : output);
  }
}

std::string OutputIdentities::Of(std::size_t k) {
  const std::string& identity = ofFolder_[inputs_.FolderOf(k)];
  if (!identity.empty()) return identity;
  // Files beside themselves: each in its own folder.
  const std::string folder = OutputFolder(inputs_.Job(k));
  // Remembers the last folder, so a row of files from one folder costs one lookup.
  if (folder != lastFolder_) {
    lastFolder_ = folder;
    lastIdentity_ = FolderIdentity(folder);
  }
  return lastIdentity_;
}

std::vector<std::size_t> LastInputOfEachFolder(const InputList& inputs) {
  OutputIdentities identities(inputs);
  std::map<std::string, std::size_t> last;
  // A later input overwrites an earlier one: identities A, B, A leave A at 2 and B at 1. The map
  // is ordered by identity, hence the sort by index below, giving {1, 2}.
  for (std::size_t k = 0; k < inputs.size(); ++k) last[identities.Of(k)] = k;
  std::vector<std::size_t> ends;
  for (const auto& [identity, k] : last) ends.push_back(k);
  std::sort(ends.begin(), ends.end());
  return ends;
}

std::vector<std::pair<std::size_t, std::size_t>> FindCollisions(const InputList& inputs) {
  // The outputs of an input are its name's stem with an extension of the run's: two inputs
  // collide when their stems and output folders agree.
  OutputIdentities identities(inputs);
  const auto key = [&](std::size_t k) {
    return identities.Of(k) + "/" +
           FoldedName(ReplaceExtension(std::string(LastComponent(inputs.Job(k).input)), ""));
  };
  std::vector<std::pair<std::uint64_t, std::size_t>> hashes(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) hashes[k] = {Hash(key(k)), k};
  std::sort(hashes.begin(), hashes.end());
  std::vector<std::pair<std::size_t, std::size_t>> collisions;
  for (std::size_t run = 0; run < hashes.size();) {
    std::size_t end = run + 1;
    while (end < hashes.size() && hashes[end].first == hashes[run].first) ++end;
    // Within a run of equal hashes, the inputs of equal keys: each after the first of them.
    std::vector<std::pair<std::string, std::size_t>> keys;
    for (std::size_t k = run; end - run > 1 && k < end; ++k)
      keys.emplace_back(key(hashes[k].second), hashes[k].second);
    std::sort(keys.begin(), keys.end());
    for (std::size_t first = 0, k = 1; k < keys.size(); ++k) {
      if (keys[k].first != keys[first].first) {
        first = k;
      } else {
        collisions.emplace_back(keys[k].second, keys[first].second);
      }
    }
    run = end;
  }
  hashes.clear();
  hashes.shrink_to_fit();
  std::sort(collisions.begin(), collisions.end());
  return collisions;
}

std::vector<std::size_t> St6OutputsAmongInputs(const InputList& inputs) {
  // Where each ST-4 input's ST-6 file goes: its output folder and its name there.
  OutputIdentities outputs(inputs);
  std::set<std::string> st6Outputs;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const std::string base(LastComponent(std::string(inputs.Name(k))));
    if (IsSt4Name(base))
      st6Outputs.insert(outputs.Of(k) + "/" + FoldedName(ReplaceExtension(base, ".ST6")));
  }
  std::vector<std::size_t> found;
  if (st6Outputs.empty()) return found;
  std::string lastFolder;
  std::string lastIdentity;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const InputJob job = inputs.Job(k);
    const std::string base = LastComponent(job.input);
    if (!IsSt6Name(base)) continue;
    const std::string folder = FolderOf(job.input);
    if (folder != lastFolder) {
      lastFolder = folder;
      lastIdentity = FolderIdentity(folder);
    }
    if (st6Outputs.count(lastIdentity + "/" + FoldedName(base)) != 0) found.push_back(k);
  }
  return found;
}

}  // namespace pelkar::exporter
