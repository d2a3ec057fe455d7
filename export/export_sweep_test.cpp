// The counted-fault sweep of pelkar-export: whole runs of the export in this process over the
// fault table of the file-system calls (testsupport/fault_system.h). A clean run of each scene
// counts its calls; then each call is made to fail in turn, once and persistently (that call
// and every later one of its kind), one run each, on a file system that allows everything, one
// that refuses unnamed files, and one that refuses hard links and the exchange of two names.
// Every outcome must be true: a line on standard output means the input's outputs are whole,
// exit code 0 means every input has its line, a failed input keeps its old outputs byte for
// byte and gets no new one (unless its report says the outputs are in place but their folder
// was not flushed, or names where an old output is kept), and nothing else is left in any
// folder: no staged file, no private folder, no folder made for nothing. Only a failure of a
// removal (unlinkat) or of the check before it (fstatat) may leave the run's private staging
// folder, which the next run recognises and removes (no removal is tried twice: a second try
// would hide the fault), and a persistent one a folder it made too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/cli/command_line.h"
#include "export/cli/export_all.h"
#include "export/formats/st4_input.h"
#include "export/run_export.h"
#include "testsupport/fault_system.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Refusals;
using testsupport::SystemCall;
using testsupport::SystemFault;

// A file of a scene: its path below the scene's folder, its bytes and its mode.
struct SceneFile {
  std::string path;
  std::string bytes;
  mode_t mode = 0644;
};

// An input of a scene and the outputs its line names.
struct SceneInput {
  std::string name;  // as the reports show it
  std::vector<std::string> outputs;
};

struct Scene {
  const char* name;
  std::vector<SceneFile> files;  // inputs and old outputs
  std::vector<std::string> args;
  std::vector<SceneInput> inputs;
  std::vector<std::string> pages;  // index pages the run writes
};

std::string SampleSt4() {
  return ReadFile(PELKAR_SAMPLE);
}

std::string SampleSt6() {
  const std::string st4 = SampleSt4();
  Expected<St4Conversion> converted =
      St6FromSt4("M51.ST4", {reinterpret_cast<const unsigned char*>(st4.data()), st4.size()});
  return converted ? std::string(converted->st6.begin(), converted->st6.end()) : std::string();
}

std::vector<Scene> Scenes() {
  const std::string st6 = SampleSt6();
  std::vector<Scene> scenes;
  scenes.push_back(
      {"OneInput", {{"M51.ST6", st6}}, {"M51.ST6"}, {{"M51.ST6", {"M51.fits", "M51.png"}}}, {}});
  Scene eight{"BatchOfEight", {}, {"-j", "1"}, {}, {}};
  for (int k = 0; k < 8; ++k) {
    const std::string stem = "S" + std::to_string(k);
    eight.files.push_back({stem + ".ST6", st6});
    eight.args.push_back(stem + ".ST6");
    eight.inputs.push_back({stem + ".ST6", {stem + ".fits", stem + ".png"}});
  }
  scenes.push_back(eight);
  scenes.push_back({"ForceOverOldOutputs",
                    {{"M51.ST6", st6},
                     {"M51.fits", "an old FITS file", 0600},
                     {"M51.png", "an old picture", 0640},
                     {"N.ST6", st6},
                     {"N.png", "another old picture", 0444}},
                    {"-j", "1", "--force", "M51.ST6", "N.ST6"},
                    {{"M51.ST6", {"M51.fits", "M51.png"}}, {"N.ST6", {"N.fits", "N.png"}}},
                    {}});
  scenes.push_back({"ForceOverThreeOldOutputs",
                    {{"M51.ST4", SampleSt4()},
                     {"M51.fits", "an old FITS file", 0600},
                     {"M51.png", "an old picture", 0444},
                     {"M51.ST6", "an old ST-6 file", 0640}},
                    {"--st6", "--force", "M51.ST4"},
                    {{"M51.ST4", {"M51.fits", "M51.png", "M51.ST6"}}},
                    {}});
  scenes.push_back({"St6OfAnSt4",
                    {{"M51.ST4", SampleSt4()}},
                    {"--st6", "M51.ST4"},
                    {{"M51.ST4", {"M51.fits", "M51.png", "M51.ST6"}}},
                    {}});
  scenes.push_back({"IndexPage",
                    {{"A.ST6", st6}, {"B.ST6", st6}},
                    {"-j", "1", "--index", "A.ST6", "B.ST6"},
                    {{"A.ST6", {"A.fits", "A.png"}}, {"B.ST6", {"B.fits", "B.png"}}},
                    {"index.html", "catalogue.html"}});
  scenes.push_back({"NestedTreeIntoANewFolder",
                    {{"in/a.ST6", st6}, {"in/sub/b.ST6", st6}, {"in/sub/deep/c.ST6", st6}},
                    {"-j", "1", "-r", "-o", "out/x", "in"},
                    {{"in/a.ST6", {"out/x/a.fits", "out/x/a.png"}},
                     {"in/sub/b.ST6", {"out/x/sub/b.fits", "out/x/sub/b.png"}},
                     {"in/sub/deep/c.ST6", {"out/x/sub/deep/c.fits", "out/x/sub/deep/c.png"}}},
                    {}});
  return scenes;
}

// What a run left: every path below the folder (folders end in '/') with its bytes and mode.
struct Entry {
  std::string bytes;
  mode_t mode = 0;
  bool folder = false;
};
using Tree = std::map<std::string, Entry>;

Tree Look(const fs::path& dir) {
  Tree tree;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(e.path(), dir).string();
    struct stat st {};
    lstat(e.path().c_str(), &st);
    Entry entry;
    entry.mode = st.st_mode & 07777;
    entry.folder = S_ISDIR(st.st_mode);
    if (S_ISREG(st.st_mode)) entry.bytes = ReadFile(e.path().string());
    tree[entry.folder ? path + "/" : path] = entry;
  }
  return tree;
}

// How an output of a run differs from the clean run's: "" when it is there, whole (but for the
// moment it was made) and of the same mode.
std::string UnlikeTheCleanRun(const Tree& now, const Tree& clean, const std::string& output) {
  const auto there = now.find(output);
  const auto made = clean.find(output);
  if (there == now.end() || made == clean.end()) return " " + output + " is missing";
  if (testing::WithoutItsMoment(output, there->second.bytes) !=
          testing::WithoutItsMoment(output, made->second.bytes) ||
      there->second.mode != made->second.mode)
    return " " + output + " is not whole, or not of the clean run's mode";
  return "";
}

// Standard output and error into files for the life of the object.
class Captured {
 public:
  explicit Captured(const fs::path& dir) : outPath_(dir / "out"), errPath_(dir / "err") {
    std::fflush(stdout);
    std::fflush(stderr);
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
  }
  // Puts the console back; what was printed.
  void Finish(std::string& out, std::string& err) {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    out = ReadFile(outPath_.string());
    err = ReadFile(errPath_.string());
  }

 private:
  fs::path outPath_;
  fs::path errPath_;
  int savedOut_;
  int savedErr_;
};

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the file system of a shard refuses.
enum class FileSystem { Everything, NoUnnamedFiles, NoExchange, NoLinksNorExchange, OnlyRenames };

const char* FileSystemName(FileSystem f) {
  switch (f) {
    case FileSystem::Everything:
      return "AllowsEverything";
    case FileSystem::NoUnnamedFiles:
      return "RefusesUnnamedFiles";
    case FileSystem::NoExchange:
      return "RefusesExchange";
    case FileSystem::NoLinksNorExchange:
      return "RefusesLinksAndExchange";
    case FileSystem::OnlyRenames:
      return "RefusesAllButPlainRenames";
  }
  return "";
}

Refusals RefusalsOf(FileSystem f) {
  Refusals r;
  r.unnamedFiles = f == FileSystem::NoUnnamedFiles || f == FileSystem::OnlyRenames;
  r.exchange = f != FileSystem::Everything && f != FileSystem::NoUnnamedFiles;
  r.links = f == FileSystem::NoLinksNorExchange || f == FileSystem::OnlyRenames;
  r.noReplace = f == FileSystem::OnlyRenames;
  return r;
}

// The errno a failing call of the kind gives.
int ErrorOf(SystemCall kind) {
  return kind == SystemCall::Write ? ENOSPC : EIO;
}

// A scene on a file system; the calls k of its clean run with k % parts == part.
struct Shard {
  Scene scene;
  FileSystem fileSystem;
  int part = 0;
  int parts = 1;
};

std::string ShardName(const Shard& shard) {
  std::string name = std::string(shard.scene.name) + "_" + FileSystemName(shard.fileSystem);
  if (shard.parts > 1)
    name += "_" + std::to_string(shard.part + 1) + "of" + std::to_string(shard.parts);
  return name;
}

void PrintTo(const Shard& shard, std::ostream* out) {
  *out << ShardName(shard);
}

std::vector<Shard> Shards() {
  std::vector<Shard> shards;
  for (const Scene& scene : Scenes()) {
    // A scene of many inputs in parts, so that ctest spreads them over the cores.
    const int parts = scene.inputs.size() > 4 ? 3 : 1;
    std::vector<FileSystem> systems = {FileSystem::Everything, FileSystem::NoUnnamedFiles,
                                       FileSystem::NoLinksNorExchange, FileSystem::OnlyRenames};
    // The old outputs kept by a link: where only the exchange is refused.
    if (std::string(scene.name).rfind("Force", 0) == 0) systems.push_back(FileSystem::NoExchange);
    for (FileSystem f : systems)
      for (int part = 0; part < parts; ++part) shards.push_back({scene, f, part, parts});
  }
  return shards;
}

// Whole runs of the export in this process, in a scene folder in memory: the working folder
// and the umask as they were afterwards.
template <class Param>
class InProcessRuns : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    root_ = testsupport::FreshMemoryFolder("pelkar-export-sweep");
    ASSERT_FALSE(root_.empty());
    scene_ = root_ / "scene";
    previousCwd_ = fs::current_path();
    previousMask_ = umask(022);
  }
  void TearDown() override {
    umask(previousMask_);
    fs::current_path(previousCwd_);
    fs::remove_all(root_);
  }

  struct Outcome {
    int exitCode = -1;
    std::string out;
    std::string err;
    Tree tree;
  };

  // Runs the export with args in the scene folder, start called just before it; what it
  // printed and left.
  Outcome RunIn(const std::vector<std::string>& args, const std::function<void()>& start) {
    fs::current_path(scene_);
    Outcome o;
    {
      Captured console(root_);
      CommandLine line = ParseCommandLine(args);
      start();
      o.exitCode = ExportAll(line);
      console.Finish(o.out, o.err);
    }
    fs::current_path(root_);
    o.tree = Look(scene_);
    return o;
  }

  fs::path root_;
  fs::path scene_;
  fs::path previousCwd_;
  mode_t previousMask_ = 022;
};

class ExportSweep : public InProcessRuns<Shard> {
 protected:
  // The scene's folder as each run must find it.
  void Reset() {
    fs::remove_all(scene_);
    fs::create_directory(scene_);
    for (const SceneFile& f : GetParam().scene.files) {
      const fs::path path = scene_ / f.path;
      fs::create_directories(path.parent_path());
      testsupport::WriteFile(path.string(), f.bytes);
      chmod(path.c_str(), f.mode);
    }
  }

  Outcome RunWith(testsupport::FaultSystem& system, const std::vector<SystemFault>& faults) {
    Reset();
    return RunIn(GetParam().scene.args,
                 [&] { system.Start(faults, RefusalsOf(GetParam().fileSystem)); });
  }

  // What a run may leave besides what the scene expects.
  enum class MayLeave : uint8_t {
    Nothing,
    PrivateFolders,  // a removal failed once: the run's private staging folders
    Folders,         // failed persistently: those, and the folders it made
  };

  // What is wrong with an outcome, "" when nothing.
  std::string WhatIsWrong(const Outcome& o, const Outcome& clean, MayLeave mayLeave) const {
    const Scene& scene = GetParam().scene;
    std::ostringstream why;
    std::set<std::string> lines;
    for (const std::string& line : LinesOf(o.out)) lines.insert(line);
    std::set<std::string> cleanLines;
    for (const std::string& line : LinesOf(clean.out)) cleanLines.insert(line);
    for (const std::string& line : lines)
      if (!cleanLines.count(line)) why << " a line no clean run prints: \"" << line << "\"";
    std::map<std::string, const SceneFile*> old;
    for (const SceneFile& f : scene.files) old[f.path] = &f;
    std::set<std::string> expected;  // the paths that may be there
    for (const SceneFile& f : scene.files) expected.insert(f.path);
    bool all = true;
    // The failures told: each names an input, a folder of inputs or an argument.
    std::vector<std::string> failures;
    for (const std::string& l : LinesOf(o.err))
      if (l.rfind("pelkar-export: ", 0) == 0 && l.find(": note: ") == std::string::npos &&
          l.find(" converted, ") == std::string::npos)
        failures.push_back(l.substr(15));
    for (const SceneInput& input : scene.inputs) {
      std::string line;
      for (const std::string& l : cleanLines)
        if (l.rfind(input.name + " -> ", 0) == 0) line = l;
      const bool converted = lines.count(line) != 0;
      std::string failure;
      bool ofItsFolder = false;
      for (const std::string& f : failures) {
        if (f.rfind(input.name + ": ", 0) == 0) failure = f;
        const std::string named = f.substr(0, f.find(": "));
        if (input.name.rfind(named + "/", 0) == 0) ofItsFolder = true;
      }
      if (converted && !failure.empty()) why << " " << input.name << " has a line and a failure";
      if (!converted && failure.empty() && !ofItsFolder) why << " " << input.name << " has no line";
      all = all && converted;
      const bool placed = failure.find(" in place, but the folder ") != std::string::npos;
      for (const std::string& output : input.outputs) {
        const auto now = o.tree.find(output);
        const bool kept =
            failure.find("the old " + output + " could not be put back") != std::string::npos;
        expected.insert(output);
        if (converted || placed) {
          why << UnlikeTheCleanRun(o.tree, clean.tree, output);
        } else if (kept) {
          const std::size_t at = failure.find("is kept as ", failure.find("the old " + output));
          const std::string keptAs = failure.substr(at + 11, failure.find(';', at) - at - 11);
          const auto aside = o.tree.find(keptAs);
          expected.insert(keptAs);
          if (aside == o.tree.end() || aside->second.bytes != old.at(output)->bytes)
            why << " the old " << output << " is not kept whole as " << keptAs;
        } else if (old.count(output)) {
          if (now == o.tree.end() || now->second.bytes != old.at(output)->bytes ||
              now->second.mode != old.at(output)->mode)
            why << " the old " << output << " changed";
        } else if (now != o.tree.end()) {
          why << " " << output << " was left by a failed input";
        }
      }
    }
    for (const std::string& page : scene.pages) {
      expected.insert(page);
      const auto now = o.tree.find(page);
      if (now != o.tree.end() && !now->second.bytes.ends_with("</html>\n"))
        why << " " << page << " is not whole";
      if (o.exitCode == 0 && now == o.tree.end()) why << " " << page << " is missing";
    }
    if (o.exitCode == 0 && (!all || !failures.empty())) why << " exit code 0 with a failure";
    if (o.exitCode != 0 && failures.empty())
      why << " exit code " << o.exitCode << ", no failure told";
    // A folder is expected where something expected lies below it.
    std::set<std::string> folders;
    for (const std::string& path : expected)
      for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path())
        folders.insert(p.string() + "/");
    for (const auto& [path, entry] : o.tree) {
      if (expected.count(path) || folders.count(path)) continue;
      const bool staging = path.rfind(".pelkar-export.", 0) == 0 ||
                           path.find("/.pelkar-export.") != std::string::npos;
      if ((mayLeave == MayLeave::PrivateFolders && staging) ||
          (mayLeave == MayLeave::Folders && (staging || entry.folder)))
        continue;
      why << " left " << path;
    }
    for (const SceneInput& input : scene.inputs) {
      const auto now = o.tree.find(input.name);
      if (now == o.tree.end() || now->second.bytes != old.at(input.name)->bytes)
        why << " the input " << input.name << " changed";
    }
    return why.str();
  }
};

TEST_P(ExportSweep, EachCallFailingOnceAndPersistently) {
  const auto started = std::chrono::steady_clock::now();
  testsupport::FaultSystem system;
  const Outcome clean = RunWith(system, {});
  const std::vector<testsupport::SystemCallRecord> trace = system.Trace();
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  ASSERT_EQ(LinesOf(clean.out).size(), GetParam().scene.inputs.size()) << clean.out;
  ASSERT_EQ(WhatIsWrong(clean, clean, MayLeave::Nothing), "");

  int runs = 0, bad = 0, failedRuns = 0, keptAside = 0, privateLeft = 0;
  std::map<std::string, int> kinds;
  for (std::size_t at = 0; at < trace.size(); ++at) {
    const testsupport::SystemCallRecord& call = trace[at];
    ++kinds[testsupport::SystemCallName(call.kind)];
    if (static_cast<int>(at % static_cast<std::size_t>(GetParam().parts)) != GetParam().part)
      continue;
    for (bool persistent : {false, true}) {
      const SystemFault fault{call.kind, call.nth, ErrorOf(call.kind), persistent};
      const Outcome o = RunWith(system, {fault});
      ++runs;
      if (o.exitCode != 0) ++failedRuns;
      if (o.err.find(" could not be put back and is kept as ") != std::string::npos) ++keptAside;
      for (const auto& [path, entry] : o.tree)
        if (entry.folder && path.find(".pelkar-export.") != std::string::npos) {
          ++privateLeft;
          break;
        }
      const bool removal = call.kind == SystemCall::Unlinkat || call.kind == SystemCall::Fstatat;
      const MayLeave mayLeave = !removal     ? MayLeave::Nothing
                                : persistent ? MayLeave::Folders
                                             : MayLeave::PrivateFolders;
      const std::string why = WhatIsWrong(o, clean, mayLeave);
      if (why.empty()) continue;
      if (++bad <= 30)
        ADD_FAILURE() << testsupport::SystemCallName(call.kind) << " #" << call.nth << " ("
                      << call.what << ") failing " << (persistent ? "persistently" : "once") << ":"
                      << why << "\n  out: " << o.out << "  err: " << o.err;
    }
  }
  EXPECT_EQ(bad, 0) << "runs with an untrue outcome (the first 30 are listed)";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::ostringstream summary;
  summary << ShardName(GetParam()) << ": " << runs << " runs (" << failedRuns << " failed, "
          << keptAside << " keeping an old output aside, " << privateLeft
          << " leaving a private folder) in " << seconds << " s; calls:";
  for (const auto& [kind, count] : kinds) summary << " " << kind << " " << count;
  RecordProperty("runs", runs);
  RecordProperty("wrong", bad);
  std::printf("export fault sweep: %s\n", summary.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenes, ExportSweep, ::testing::ValuesIn(Shards()),
                         [](const ::testing::TestParamInfo<Shard>& param) {
                           return ShardName(param.param);
                         });

// ---- Workers killed at each of their calls --------------------------------------------------
// Six ST-4 inputs, two workers: a worker is ended by SIGKILL at its N-th call of the table, for
// every N a worker makes over its batch. A worker that dies loses only what was not yet
// published: the program publishes, and gives the dead worker's inputs to another. Killed once,
// every input is converted, its outputs whole, and nothing else is left; killed every time (each
// worker at its N-th call), an input whose worker died twice fails with the signal and leaves
// nothing, and the summary matches the lines.

struct KillShard {
  FileSystem fileSystem;
  bool everyWorker;  // every worker dies at its N-th call, not only the first
  int part;
  int parts;
};

std::string KillShardName(const KillShard& shard) {
  return std::string(FileSystemName(shard.fileSystem)) +
         (shard.everyWorker ? "_EveryWorker_" : "_OneWorker_") + std::to_string(shard.part + 1) +
         "of" + std::to_string(shard.parts);
}

void PrintTo(const KillShard& shard, std::ostream* out) {
  *out << KillShardName(shard);
}

class WorkerKillSweep : public InProcessRuns<KillShard> {
 protected:
  static constexpr int Inputs = 6;

  Outcome RunKilling(testsupport::FaultSystem& system, int nth) {
    fs::remove_all(scene_);
    fs::create_directories(scene_ / "in");
    for (int k = 1; k <= Inputs; ++k)
      testsupport::WriteFile((scene_ / "in" / ("F" + std::to_string(k) + ".ST4")).string(),
                             SampleSt4());
    return RunIn({"-j", "2", "--st6", "-o", "out", "in"}, [&] {
      system.Start({}, RefusalsOf(GetParam().fileSystem));
      system.KillForkedAt(nth, !GetParam().everyWorker);
    });
  }

  // What is untrue or left in an outcome, "" when nothing.
  static std::string WhatIsWrong(const Outcome& o, const Outcome& clean, bool allConverted) {
    std::ostringstream why;
    const std::set<std::string> cleanLines = [&] {
      std::set<std::string> lines;
      for (const std::string& line : LinesOf(clean.out)) lines.insert(line);
      return lines;
    }();
    std::size_t converted = 0, failed = 0;
    std::set<std::string> expected = {"in/", "out/"};
    for (int k = 1; k <= Inputs; ++k) expected.insert("in/F" + std::to_string(k) + ".ST4");
    std::set<std::string> lines;
    for (const std::string& line : LinesOf(o.out)) {
      if (!cleanLines.count(line)) why << " a line no clean run prints: \"" << line << "\"";
      lines.insert(line);
    }
    for (int k = 1; k <= Inputs; ++k) {
      const std::string stem = "F" + std::to_string(k);
      const std::string input = "in/" + stem + ".ST4";
      bool hasLine = false;
      for (const std::string& line : lines) hasLine = hasLine || line.rfind(input + " -> ", 0) == 0;
      const bool hasFailure = o.err.find("pelkar-export: " + input +
                                         ": the worker process was "
                                         "ended by signal 9\n") != std::string::npos;
      if (hasLine == hasFailure)
        why << " " << input
            << (hasLine ? " has a line and a failure" : " has neither line nor failure");
      converted += hasLine ? 1 : 0;
      failed += hasFailure ? 1 : 0;
      for (const char* extension : {".fits", ".png", ".ST6"}) {
        const std::string output = "out/" + stem + extension;
        const auto now = o.tree.find(output);
        if (!hasLine) {
          if (now != o.tree.end()) why << " " << output << " of a failed input";
          continue;
        }
        expected.insert(output);
        const std::string unlike = UnlikeTheCleanRun(o.tree, clean.tree, output);
        why << unlike;
        if (unlike.empty() && output.ends_with(".ST6") && now->second.bytes != SampleSt6())
          why << " " << output << " is not pelkar's image";
      }
    }
    if (allConverted && converted != Inputs) why << " " << Inputs - converted << " not converted";
    const std::string summary = "pelkar-export: " + std::to_string(converted) +
                                " converted, 0 skipped, " + std::to_string(failed) + " failed\n";
    if (!o.err.ends_with(summary)) why << " the summary is not \"" << summary << "\"";
    if (o.exitCode != (failed > 0 ? 1 : 0)) why << " exit code " << o.exitCode;
    for (const auto& [path, entry] : o.tree)
      if (!expected.count(path) && !(path == "out/" && converted == 0)) why << " left " << path;
    return why.str();
  }
};

TEST_P(WorkerKillSweep, AtEachCallOfAWorker) {
  testsupport::FaultSystem system;
  const Outcome clean = RunKilling(system, 0);
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  ASSERT_EQ(LinesOf(clean.out).size(), std::size_t{Inputs}) << clean.out;
  ASSERT_EQ(WhatIsWrong(clean, clean, true), "");
  const int most = system.MostForkedCalls();
  ASSERT_GT(most, 0) << "no worker made a call of the table";
  int runs = 0, bad = 0;
  for (int nth = 1 + GetParam().part; nth <= most; nth += GetParam().parts) {
    const Outcome o = RunKilling(system, nth);
    ++runs;
    const std::string why = WhatIsWrong(o, clean, !GetParam().everyWorker);
    if (why.empty()) continue;
    if (++bad <= 20)
      ADD_FAILURE() << "a worker killed at its call #" << nth << ":" << why << "\n  out: " << o.out
                    << "  err: " << o.err;
  }
  EXPECT_EQ(bad, 0) << "runs with an untrue outcome (the first 20 are listed)";
  std::printf("worker kill sweep: %s: %d runs, a worker's calls: %d\n",
              KillShardName(GetParam()).c_str(), runs, most);
}

std::vector<KillShard> KillShards() {
  std::vector<KillShard> shards;
  for (FileSystem f : {FileSystem::Everything, FileSystem::NoUnnamedFiles})
    for (bool every : {false, true})
      for (int part = 0; part < 2; ++part) shards.push_back({f, every, part, 2});
  return shards;
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerKillSweep, ::testing::ValuesIn(KillShards()),
                         [](const ::testing::TestParamInfo<KillShard>& param) {
                           return KillShardName(param.param);
                         });

// ---- Another run's outputs between the check and the link -----------------------------------
// Just before the run links an output, another run puts its own file at that name (and at the
// names after it). With --skip-existing that is never a failure: what another run made stands
// for the output, and an input all of whose outputs it made is skipped; without the option it
// is refused as an existing output is, the input's other links taken out again; with --force
// it is replaced.

struct RaceCase {
  const char* name;
  std::vector<std::string> options;
  int beforeLink;                   // the link before which the other run's files appear
  std::vector<std::string> taken;   // their names
  std::string err;                  // standard error: failures and the summary
  std::vector<std::string> theirs;  // the outputs left as the other run made them
  std::vector<std::string> ours;    // the outputs of this run, as a clean run makes them
  bool links = false;               // the other "run" puts links to nowhere there instead
};

void PrintTo(const RaceCase& c, std::ostream* out) {
  *out << c.name;
}

class RaceAtTheLink : public InProcessRuns<RaceCase> {};

TEST_P(RaceAtTheLink, AnotherRunsOutputIsASkipAndNeverAFailureWithSkipExisting) {
  const RaceCase& c = GetParam();
  testsupport::FaultSystem system;
  const auto reset = [&] {
    fs::remove_all(scene_);
    fs::create_directory(scene_);
    testsupport::WriteFile((scene_ / "M51.ST4").string(), SampleSt4());
  };
  reset();
  system.Start({});
  const Outcome clean = RunIn({"--st6", "M51.ST4"}, [] {});
  ASSERT_EQ(clean.exitCode, 0) << clean.err;
  // The other run's files: its ST-6 file is the same conversion's, the others its own.
  std::map<std::string, std::string> other = {{"M51.fits", "another run's FITS file"},
                                              {"M51.png", "another run's picture"},
                                              {"M51.ST6", SampleSt6()}};
  reset();
  std::vector<std::string> args = c.options;
  args.push_back("M51.ST4");
  const Outcome o = RunIn(args, [&] {
    system.Start({});
    system.Before(SystemCall::Linkat, c.beforeLink, [&] {
      for (const std::string& name : c.taken) {
        if (c.links) {
          fs::create_symlink("nowhere", scene_ / name);
        } else {
          testsupport::WriteFile((scene_ / name).string(), other.at(name));
        }
      }
    });
  });
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.exitCode, c.err.find(": M51.ST4: ") != std::string::npos ? 1 : 0);
  std::set<std::string> expected = {"M51.ST4"};
  for (const std::string& name : c.theirs) {
    expected.insert(name);
    const auto now = o.tree.find(name);
    EXPECT_TRUE(now != o.tree.end() && (c.links || now->second.bytes == other.at(name))) << name;
  }
  for (const std::string& name : c.ours) {
    expected.insert(name);
    EXPECT_EQ(UnlikeTheCleanRun(o.tree, clean.tree, name), "");
  }
  for (const auto& [path, entry] : o.tree)
    if (!expected.count(path)) ADD_FAILURE() << "left " << path;
}

std::vector<RaceCase> RaceCases() {
  const std::string summary = "pelkar-export: ";
  const std::vector<std::string> all = {"M51.fits", "M51.png", "M51.ST6"};
  return {
      {"SkipExistingEveryOutputTaken",
       {"--st6", "--skip-existing"},
       1,
       all,
       summary + "0 converted, 1 skipped, 0 failed\n",
       all,
       {}},
      {"SkipExistingThePictureTaken",
       {"--st6", "--skip-existing"},
       2,
       {"M51.png"},
       summary + "1 converted, 0 skipped, 0 failed\n",
       {"M51.png"},
       {"M51.fits", "M51.ST6"}},
      {"SkipExistingTheLastTwoTaken",
       {"--st6", "--skip-existing"},
       2,
       {"M51.png", "M51.ST6"},
       summary + "1 converted, 0 skipped, 0 failed\n",
       {"M51.png", "M51.ST6"},
       {"M51.fits"}},
      {"WithoutAnOptionThePictureTaken",
       {"--st6"},
       2,
       {"M51.png"},
       summary + "M51.ST4: M51.png exists (use --force to replace it)\n" + summary +
           "0 converted, 0 skipped, 1 failed\n",
       {"M51.png"},
       {}},
      {"WithoutAnOptionEveryOutputTaken",
       {"--st6"},
       1,
       all,
       summary +
           "M51.ST4: M51.fits exists (use --skip-existing to skip inputs already exported, or "
           "--force to replace it)\n" +
           summary + "0 converted, 0 skipped, 1 failed\n",
       all,
       {}},
      {"ForceThePictureTaken",
       {"--st6", "--force"},
       2,
       {"M51.png"},
       summary + "1 converted, 0 skipped, 0 failed\n",
       {},
       all},
      // A link is no other run's output: refused, as an existing output is, and the refusal
      // never suggests the option that the run has.
      {"SkipExistingALinkTaken",
       {"--st6", "--skip-existing"},
       2,
       {"M51.png"},
       summary + "M51.ST4: M51.png exists (use --force to replace it)\n" + summary +
           "0 converted, 0 skipped, 1 failed\n",
       {"M51.png"},
       {},
       true},
  };
}

INSTANTIATE_TEST_SUITE_P(Runs, RaceAtTheLink, ::testing::ValuesIn(RaceCases()),
                         [](const ::testing::TestParamInfo<RaceCase>& param) {
                           return std::string(param.param.name);
                         });

// ---- A --force run killed at each of its calls, where the old outputs are moved aside --------
// On a file system without the exchange of two names and without hard links, --force moves each
// old output into its private folder before the new one takes the name. The run (forked, over an
// ST-4 input with three old outputs) is ended by SIGKILL at its N-th call of the table, for
// every N it makes; then a --skip-existing run in the folder. No old output is ever lost: each
// is at its name again (never moved, or put back by the rerun, which says so), or kept in a
// private folder that the rerun names, or replaced by the new one of a group that went in
// whole; no name is left empty, and nothing else is left.

class KilledForcedRun : public InProcessRuns<FileSystem> {
 protected:
  static std::vector<SceneFile> Files() {
    return {{"M51.ST4", SampleSt4()},
            {"M51.fits", "an old FITS file", 0600},
            {"M51.png", "an old picture", 0444},
            {"M51.ST6", "an old ST-6 file", 0640}};
  }
  void Reset() {
    fs::remove_all(scene_);
    fs::create_directory(scene_);
    for (const SceneFile& f : Files()) {
      testsupport::WriteFile((scene_ / f.path).string(), f.bytes);
      chmod((scene_ / f.path).c_str(), f.mode);
    }
  }
  // The forced run in a process of its own, ended at its nth call (0: never): how it ended.
  int RunKilledAt(testsupport::FaultSystem& system, int nth) {
    Reset();
    system.Start({}, RefusalsOf(GetParam()));
    system.KillForkedAt(nth, false);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      if (chdir(scene_.c_str()) != 0) _exit(100);
      const std::vector<std::string> args = {"--st6", "--force", "M51.ST4"};
      CommandLine line = ParseCommandLine(args);
      _exit(ExportAll(line));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    calls_ = system.MostForkedCalls();
    system.KillForkedAt(0, true);
    return status;
  }
  int calls_ = 0;  // that the last forced run made
};

TEST_P(KilledForcedRun, EveryOldOutputIsBackOrKeptAndTold) {
  testsupport::FaultSystem system;
  const int clean = RunKilledAt(system, 0);
  ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0) << clean;
  const Tree made = Look(scene_);
  const int most = calls_;
  ASSERT_GT(most, 20) << "the run made no calls of the table";
  int bad = 0, putBack = 0, kept = 0;
  for (int nth = 1; nth <= most; ++nth) {
    const int status = RunKilledAt(system, nth);
    std::ostringstream why;
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      why << " the run was not killed (status " << status << ")";
    system.Start({}, RefusalsOf(GetParam()));
    const Outcome rerun = RunIn({"--st6", "--skip-existing", "M51.ST4"}, [] {});
    if (rerun.exitCode != 0) why << " the rerun failed";
    // Where each old output is now: at its name, or where the rerun says it keeps it.
    std::set<std::string> expected = {"M51.ST4"};
    std::size_t newOnes = 0;
    for (const SceneFile& old : Files()) {
      if (old.path == "M51.ST4") continue;
      expected.insert(old.path);
      const auto now = rerun.tree.find(old.path);
      if (now == rerun.tree.end()) {
        why << " " << old.path << " has no file";
        continue;
      }
      if (now->second.bytes == old.bytes) {
        if (rerun.err.find("the old " + old.path + " that an ended run kept aside is put back") !=
            std::string::npos)
          ++putBack;
        continue;
      }
      if (UnlikeTheCleanRun(rerun.tree, made, old.path) != "") {
        why << " " << old.path << " is neither old nor new and whole";
        continue;
      }
      ++newOnes;
      const std::string told = "the old " + old.path + " that an ended run kept aside is kept as ";
      const std::size_t at = rerun.err.find(told);
      if (at == std::string::npos) continue;  // the group went in whole: checked below
      const std::string keptAs =
          rerun.err.substr(at + told.size(), rerun.err.find('\n', at) - at - told.size());
      const auto aside = rerun.tree.find(keptAs);
      if (aside == rerun.tree.end() || aside->second.bytes != old.bytes)
        why << " the old " << old.path << " is not kept whole as " << keptAs;
      expected.insert(keptAs);
      ++kept;
    }
    // A new output whose old one is not kept: only where the whole group went in.
    std::size_t told = 0;
    for (std::size_t at = 0; (at = rerun.err.find(" is kept as ", at)) != std::string::npos; ++at)
      ++told;
    if (newOnes > told && newOnes != 3)
      why << " " << newOnes - told << " old outputs of a group not whole are gone";
    for (const auto& [path, entry] : rerun.tree) {
      if (expected.count(path)) continue;
      bool above = false;
      for (const std::string& e : expected) above = above || e.rfind(path, 0) == 0;
      if (!entry.folder || !above) why << " left " << path;
    }
    if (!why.str().empty() && ++bad <= 20)
      ADD_FAILURE() << "killed at call #" << nth << ":" << why.str() << "\n  rerun: " << rerun.err;
  }
  EXPECT_EQ(bad, 0) << "kill points with an old output lost or a name left empty";
  EXPECT_GT(putBack, 0) << "no kill point left a name empty";
  std::printf("forced run killed on %s: %d kill points, %d old outputs put back, %d kept\n",
              FileSystemName(GetParam()), most, putBack, kept);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KilledForcedRun,
                         ::testing::Values(FileSystem::NoLinksNorExchange, FileSystem::OnlyRenames),
                         [](const ::testing::TestParamInfo<FileSystem>& param) {
                           return std::string(FileSystemName(param.param));
                         });

}  // namespace
}  // namespace pelkar::exporter
