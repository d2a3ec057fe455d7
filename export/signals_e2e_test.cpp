// End to end: a termination signal at every system call of pelkar-export. A clean run under
// strace lists its calls; then strace delivers SIGTERM, SIGINT or SIGHUP (in turn) at each of
// them, one run each: of one input and of a batch of eight in one process, and of eight inputs
// on two workers, over no outputs and over old ones with --force. Every run ends by the
// signal, or with every line; each input has either every output whole and its line, or none
// of them (its old outputs as they were) and no line; and nothing else is in the folder: no
// staged file, no hidden name or folder. With workers strace counts each process's calls, so
// a signal meant for a worker's N-th call reaches every worker there: a worker that ends by it
// loses only its unpublished work, its inputs go to another, and an input whose worker died
// twice fails with the signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "export/run_export.h"
#include "testsupport/process.h"
#include "testsupport/testsupport.h"

namespace pelkar::exporter {
namespace {

using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::RunResult;
using testsupport::WriteFile;

struct Scene {
  std::string name;
  int inputs;
  bool force;
  int jobs;  // -j
  int part;  // the calls k with k % Parts == part: a shard of the calls
};
constexpr int Parts = 3;

void PrintTo(const Scene& scene, std::ostream* out) {
  *out << scene.name;
}

class SignalEverywhere : public testsupport::ScratchDir,
                         public ::testing::WithParamInterface<Scene> {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    if (!testsupport::HaveStrace()) GTEST_SKIP() << "strace is missing or may not trace here";
    base_ = Path("base");
    mkdir(base_.c_str(), 0755);
    WriteFile(base_ + "/M51.ST4", ReadFile(PELKAR_SAMPLE));
    RunResult r = testsupport::RunPelkar({"M51.ST4"}, {base_, -1, ""});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    unlink((base_ + "/M51.ST4").c_str());
    inputs_.push_back("M51.ST6");
    for (int k = 1; k < GetParam().inputs; ++k) inputs_.push_back("S" + std::to_string(k) + ".ST6");
  }

  std::vector<std::string> Args() const {
    std::vector<std::string> args = {"-j", std::to_string(GetParam().jobs)};
    if (GetParam().force) args.push_back("--force");
    args.insert(args.end(), inputs_.begin(), inputs_.end());
    return args;
  }

  static std::string Stem(const std::string& input) { return input.substr(0, input.size() - 4); }

  // A folder with the inputs (links to the same file: they are only read) and, with --force,
  // old outputs of their own.
  void Prepare(const std::string& folder) {
    mkdir(folder.c_str(), 0755);
    for (const std::string& input : inputs_) {
      ASSERT_EQ(link((base_ + "/M51.ST6").c_str(), (folder + "/" + input).c_str()), 0);
      if (!GetParam().force) continue;
      WriteFile(folder + "/" + Stem(input) + ".fits", "old FITS of " + input);
      WriteFile(folder + "/" + Stem(input) + ".png", "old PNG of " + input);
    }
  }

  testsupport::Launch In(const std::string& folder, const std::vector<std::string>& options,
                         const std::string& log) const {
    testsupport::Launch l;
    l.command = testing::ExportCommand(Args());
    l.wrapper = testsupport::Strace(options, log);
    l.cwd = folder;
    l.watched = {folder};
    return l;
  }

  std::string base_;
  std::vector<std::string> inputs_;
};

TEST_P(SignalEverywhere, EachInputWholeWithItsLineOrNotThereAtAll) {
  // The clean run: its calls, its lines and its outputs.
  const std::string clean = Path("clean");
  Prepare(clean);
  const std::string log = Path("calls.log");
  RunResult first = testsupport::Run(In(clean, {}, log));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::vector<testsupport::TracedCall> calls = testsupport::TracedCalls(log);
  if (GetParam().jobs > 1) {
    // strace's count for a call is its process's own.
    std::map<std::pair<std::string, std::string>, int> counts;
    for (testsupport::TracedCall& call : calls)
      call.nth = ++counts[{call.line.substr(0, call.line.find(' ')), call.name}];
  }
  ASSERT_GT(calls.size(), 100u) << ReadFile(log);
  std::map<std::string, std::string> lineOf;
  for (const std::string& input : inputs_) {
    const std::string stem = Stem(input);
    lineOf[input] = input + " -> " + stem + ".fits, " + stem + ".png";
  }
  std::string all;
  for (const std::string& input : inputs_) all += lineOf[input] + "\n";
  ASSERT_EQ(first.out, all);
  std::map<std::string, std::string> made;
  for (const std::string& name : ListDir(clean))
    if (!name.ends_with(".ST6"))
      made[name] = testing::WithoutItsMoment(name, ReadFile(clean + "/" + name));

  const int signals[] = {SIGTERM, SIGINT, SIGHUP};
  std::vector<std::size_t> points;
  for (std::size_t k = 0; k < calls.size(); ++k)
    if (static_cast<int>(k % Parts) == GetParam().part) points.push_back(k);
  int ended = 0, finished = 0, bad = 0;
  constexpr std::size_t Width = 8;  // runs at once; their folders go before the next ones
  for (std::size_t from = 0; from < points.size(); from += Width) {
    std::vector<testsupport::Launch> launches;
    std::vector<std::string> folders;
    for (std::size_t at = from; at < points.size() && at < from + Width; ++at) {
      const testsupport::TracedCall& call = calls[points[at]];
      const int signo = signals[points[at] % 3];
      folders.push_back(Path("p" + std::to_string(points[at])));
      Prepare(folders.back());
      launches.push_back(In(folders.back(),
                            {"-e", "trace=" + call.name, "-e",
                             "inject=" + call.name + ":signal=" + std::to_string(signo) +
                                 ":when=" + std::to_string(call.nth)},
                            "/dev/null"));
    }
    const std::vector<RunResult> results = testsupport::RunAll(launches, Width);
    for (std::size_t at = 0; at < results.size(); ++at) {
      const std::size_t point = points[from + at];
      const int signo = signals[point % 3];
      const RunResult& r = results[at];
      const std::string& folder = folders[at];
      std::ostringstream why;
      const bool byTheSignal = r.signal == signo;
      if (byTheSignal) ++ended;
      if (r.exitCode == 0) ++finished;
      const std::string lost =
          std::string(": the worker process was ended by signal ") + std::to_string(signo) + "\n";
      bool lostWorkers = false;  // exit code 1: every input without its line lost two workers
      if (GetParam().jobs > 1 && r.exitCode == 1) {
        lostWorkers = true;
        for (const std::string& input : inputs_)
          if (r.out.find(lineOf[input] + "\n") == std::string::npos &&
              r.err.find("pelkar-export: " + input + lost) == std::string::npos)
            lostWorkers = false;
      }
      if (!byTheSignal && !(r.exitCode == 0 && r.out == all) && !lostWorkers)
        why << " ended with exit code " << r.exitCode << ", signal " << r.signal;
      // The lines: lines of a clean run, whole, in its order; the first ones in one process
      // (with workers, an input published ahead of one still in work has its line written when
      // a signal ends the run).
      std::size_t next = 0;
      for (std::size_t pos = 0; pos < r.out.size();) {
        const std::size_t end = r.out.find('\n', pos);
        const std::string line = r.out.substr(pos, end == std::string::npos ? end : end + 1 - pos);
        const std::size_t found = all.find(line, next);
        if (end == std::string::npos || found == std::string::npos ||
            (found != next && GetParam().jobs == 1) || (found > 0 && all[found - 1] != '\n')) {
          why << " lines no clean run prints";
          break;
        }
        next = found + line.size();
        pos = end + 1;
      }
      std::set<std::string> expected(inputs_.begin(), inputs_.end());
      for (const std::string& input : inputs_) {
        const bool reported = r.out.find(lineOf[input] + "\n") != std::string::npos;
        for (const std::string kind : {".fits", ".png"}) {
          const std::string name = Stem(input) + kind;
          const std::string path = folder + "/" + name;
          const bool there = testsupport::FileExists(path);
          if (reported) {
            expected.insert(name);
            if (!there || testing::WithoutItsMoment(name, ReadFile(path)) != made[name])
              why << " " << name << " is not whole though reported";
          } else if (GetParam().force) {
            expected.insert(name);
            const std::string old = (kind == ".fits" ? "old FITS of " : "old PNG of ") + input;
            if (!there || ReadFile(path) != old) why << " the old " << name << " changed";
          } else if (there) {
            why << " " << name << " is there without its line";
          }
        }
      }
      for (const std::string& name : ListDir(folder))
        if (!expected.count(name)) why << " left " << name;
      if (!why.str().empty() && ++bad <= 20)
        ADD_FAILURE() << strsignal(signo) << " at " << calls[point].line << ":" << why.str()
                      << "\n  out: " << r.out << "  err: " << r.err
                      << testsupport::FolderReport(folder);
      testsupport::RemoveTree(folder);
    }
  }
  EXPECT_EQ(bad, 0) << "runs with an untrue outcome (the first 20 are listed)";
  EXPECT_GT(ended, 0);
  RecordProperty("signal_points", static_cast<int>(points.size()));
  std::printf("signal sweep %s: %zu calls, %d ended by the signal, %d finished\n",
              GetParam().name.c_str(), points.size(), ended, finished);
}

std::vector<Scene> Scenes() {
  std::vector<Scene> scenes;
  struct Kind {
    const char* name;
    int inputs;
    int jobs;
  };
  for (const Kind& kind :
       {Kind{"OneInput", 1, 1}, Kind{"BatchOfEight", 8, 1}, Kind{"EightOnTwoWorkers", 8, 2}})
    for (bool force : {false, true})
      for (int part = 0; part < Parts; ++part)
        scenes.push_back({std::string(kind.name) + (force ? "OverOldOutputs" : "") + "_" +
                              std::to_string(part + 1) + "of" + std::to_string(Parts),
                          kind.inputs, force, kind.jobs, part});
  return scenes;
}

INSTANTIATE_TEST_SUITE_P(Calls, SignalEverywhere, ::testing::ValuesIn(Scenes()),
                         [](const ::testing::TestParamInfo<Scene>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace pelkar::exporter
