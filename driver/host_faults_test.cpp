// The whole program in-process under the fault host: a clean run counts the host calls of a
// conversion, then every one of them is made to fail in turn, one run per call, and each run
// must end in one of two ways: the complete image and the success report, or the report that
// fits the failing call, its exit code, the old image (if any) intact and nothing else left
// behind. A failing remove is tried on top of every failure that removes something. Only a
// failing flush of the folder, which comes after the rename, leaves the new image in place.
// One test per scene and kind of call, so that ctest spreads the sweep over the cores. The sweep
// runs over the real host in a folder, and again over the memory host, whose files are a table:
// the services' own handling of every failure, without the system's time.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "services/host_memory.h"
#include "testsupport/fault_host.h"
#ifndef _WIN32
#include "testsupport/fault_system.h"
#endif
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Fault;
using testsupport::FaultHost;
using testsupport::HostCall;
using testsupport::HostCallRecord;
using testsupport::Lines;

const std::string Trailer = "M 51\r\n10\r\n500\r\n80\r\n1\r\n\x1a";
constexpr int64_t PixelBytes = 31680;

enum class Report : uint8_t { Saved, NotFound, TooShort, CannotBeRead, Changed, CantWrite, Other };

const char* ReportName(Report r) {
  static const char* const names[] = {"saved",   "not found",   "too short", "cannot be read",
                                      "changed", "can't write", "other"};
  return names[static_cast<size_t>(r)];
}

std::string FileReport(const std::string& what) {
  return Lines({"", "", "  Error: File \"IMG.ST4\"" + what, ""});
}

std::string ReportText(Report r) {
  switch (r) {
    case Report::Saved:
      return Lines({"", "  Image saved as IMG.ST6"});
    case Report::NotFound:
      return FileReport(" not found.");
    case Report::TooShort:
      return FileReport(" is too short.");
    case Report::CannotBeRead:
      return FileReport(" cannot be read.");
    case Report::Changed:
      return FileReport(" changed during the conversion.");
    case Report::CantWrite:
      return Lines({"", "", " Error: Can't write to disk.", ""});
    case Report::Other:
      break;
  }
  return "";
}

Report ReportOf(const std::string& console) {
  for (Report r : {Report::Saved, Report::NotFound, Report::TooShort, Report::CannotBeRead,
                   Report::Changed, Report::CantWrite})
    if (console == ReportText(r)) return r;
  return Report::Other;
}

std::string Slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void Spill(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Scene {
  const char* name;
  std::string st4;
  bool oldOutput;
  Report clean;  // how the run ends with no fault
};

std::vector<Scene> Scenes() {
  const std::string pixels = testsupport::PatternPixels();
  return {
      {"CompleteImage", testsupport::MakeST4(pixels, Trailer), false, Report::Saved},
      {"CompleteImageOverAnOldOne", testsupport::MakeST4(pixels, Trailer), true, Report::Saved},
      {"ShortImageOverAnOldOne", pixels.substr(0, 20000), true, Report::TooShort},
  };
}

// One way of making a call fail.
struct Variant {
  uint16_t code;
  bool partial;  // reads: half the bytes read; writes: half the bytes stored
  const char* what;
};

std::vector<Variant> VariantsOf(HostCall kind) {
  switch (kind) {
    case HostCall::Open:
      return {{2, false, "code 2"}, {4, false, "code 4"}, {5, false, "code 5"}};
    case HostCall::Stage:
      return {{4, false, "code 4"}, {5, false, "code 5"}, {101, false, "code 101"}};
    case HostCall::Read:
      return {{162, false, "code 162"}, {0, false, "an early end"}, {0, true, "a short read"}};
    case HostCall::Write:
      return {{101, false, "code 101, nothing stored"},
              {101, true, "code 101, half stored"},
              {0, true, "no code, half stored"}};
    default:
      return {{162, false, "code 162"}};
  }
}

// The last component of a host name: the hosts may give names with their folder.
std::string BaseName(const std::string& host) {
  return fs::path(host).filename().string();
}

bool IsTemporary(const std::string& host) {
  return BaseName(host).rfind(".IMG.ST6.", 0) == 0;
}

bool IsInput(const HostCallRecord& r) {
  return BaseName(r.file) == "IMG.ST4";
}

bool IsOutput(const HostCallRecord& r) {
  return BaseName(r.file) == "IMG.ST6";
}

bool IsPlaced(const HostCallRecord& r) {
  return IsInput(r) || IsOutput(r) || IsTemporary(r.file);
}

// The reports that fit a failure of the call r (as the clean run made it), or none when the
// variant does not apply to that call. clean is how the run ends when nothing fails.
std::set<Report> Fitting(const HostCallRecord& r, const Variant& v, Report clean) {
  // Reading fewer bytes than asked is no failure: nothing may change.
  if (r.kind == HostCall::Read && v.code == 0 && v.partial) return {clean};
  const bool earlyEnd = r.kind == HostCall::Read && v.code == 0;
  if (IsInput(r)) {
    if (r.kind == HostCall::Close) return {clean, Report::CannotBeRead};  // all was read
    if (r.opening <= 1) {
      if (earlyEnd)
        return r.position < PixelBytes ? std::set{Report::TooShort} : std::set<Report>{};
      if (r.kind == HostCall::Open) return {Report::NotFound};
      if (r.kind == HostCall::Read) return {Report::CannotBeRead};
      return {Report::NotFound, Report::CannotBeRead};
    }
    // The second opening: a name that is gone is a change; anything else the system fails is
    // an input that cannot be read.
    if (earlyEnd) return {Report::Changed};
    if (r.kind == HostCall::Open && (v.code == 2 || v.code == 3)) return {Report::Changed};
    return {Report::CannotBeRead};
  }
  if (earlyEnd) return {};
  if (IsOutput(r) && r.kind == HostCall::IdentifyName) return {clean, Report::CantWrite};
  if (IsOutput(r) || IsTemporary(r.file)) return {Report::CantWrite};
  // A call on no file the sweep knows: any true report will do, and the summary counts it.
  return {clean, Report::CannotBeRead, Report::Changed, Report::CantWrite};
}

// A report's name as a property name: "can't write" becomes "cant_write".
std::string PropertyName(const std::string& report) {
  std::string name;
  for (char c : report)
    if (c == ' ')
      name += '_';
    else if (c != '\'')
      name += c;
  return name;
}

// One shard of the sweep: a scene, the kind of call made to fail, and the host under the fault
// host.
struct Shard {
  Scene scene;
  HostCall kind;
  bool inMemory;
};

void PrintTo(const Shard& shard, std::ostream* out) {
  *out << shard.scene.name << " " << testsupport::HostCallName(shard.kind)
       << (shard.inMemory ? " in memory" : "");
}

std::vector<Shard> Shards() {
  std::vector<Shard> shards;
  for (bool inMemory : {false, true})
    for (const Scene& scene : Scenes())
      for (int k = 0; k < testsupport::HostCallKinds; ++k)
        shards.push_back({scene, static_cast<HostCall>(k), inMemory});
  return shards;
}

// Whole conversions of a scene (Param's scene) in a folder, or over the memory host (Param's
// inMemory), under a fault host; what each left.
template <class Param>
class ConversionRuns : public ::testing::TestWithParam<Param> {
 protected:
  const Scene& scene() const { return this->GetParam().scene; }
  bool inMemory() const { return this->GetParam().inMemory; }

  void SetUp() override {
    // Thousands of whole conversions: on a memory file system where the host has one.
    dir_ = testsupport::FreshMemoryFolder("pelkar-sweep");
    ASSERT_FALSE(dir_.empty());
    previousCwd_ = fs::current_path();
    fs::current_path(dir_);
    oldImage_ = testsupport::ST6File(testsupport::HeaderText("1", "2", "3", "4", "old", "5", "6"),
                                     std::string(PixelBytes, '\x55'));
    Reset();
  }

  void TearDown() override {
    fs::current_path(previousCwd_);
    fs::remove_all(dir_);
  }

  struct Outcome {
    int exitCode;
    std::string console;
    Report report;
    bool hasOutput;
    std::string output;
    std::vector<std::string> strays;  // names beside IMG.ST4 and IMG.ST6
    bool st4Intact;
  };

  // The folder (or the memory host's table) as each run must find it: the ST-4 file, and the old
  // image when the scene has one.
  void Reset() {
    const Scene& scene = this->scene();
    if (inMemory()) {
      services::ClearMemoryHost(console_, sizeof console_, staging_, sizeof staging_);
      Add("IMG.ST4", scene.st4);
      if (scene.oldOutput) Add("IMG.ST6", oldImage_);
      return;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    Spill(dir_ / "IMG.ST4", scene.st4);
    if (scene.oldOutput) Spill(dir_ / "IMG.ST6", oldImage_);
  }

  static void Add(const char* name, const std::string& bytes) {
    ASSERT_TRUE(services::AddMemoryFile(
        name, std::strlen(name), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // The names beside the input and the output, whether there is an output and what it holds,
  // whether the input is as it was.
  void Look(Outcome& o) const {
    if (inMemory()) {
      for (int k = 0; services::MemoryFileName(k) != nullptr; ++k) {
        std::string name = services::MemoryFileName(k);
        if (name != "IMG.ST4" && name != "IMG.ST6") o.strays.push_back(name);
      }
      const uint8_t* bytes = nullptr;
      size_t size = 0;
      o.hasOutput = services::FindMemoryFile("IMG.ST6", bytes, size);
      if (o.hasOutput) o.output.assign(reinterpret_cast<const char*>(bytes), size);
      o.st4Intact = services::FindMemoryFile("IMG.ST4", bytes, size) &&
                    std::string(reinterpret_cast<const char*>(bytes), size) == scene().st4;
      return;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name != "IMG.ST4" && name != "IMG.ST6") o.strays.push_back(name);
    }
    o.hasOutput = fs::exists(dir_ / "IMG.ST6");
    if (o.hasOutput) o.output = Slurp(dir_ / "IMG.ST6");
    o.st4Intact = Slurp(dir_ / "IMG.ST4") == scene().st4;
  }

  Outcome RunWith(FaultHost& host, const std::vector<Fault>& faults) {
    host.ClearFaults();
    for (const Fault& f : faults) host.Inject(f);
    char program[] = "pelkar";
    char argument[] = "IMG.ST4";
    char* argv[] = {program, argument, nullptr};
    Outcome o{};
    o.exitCode = host.Run(driver::RunPelkar, 2, argv);
    o.console = host.Console();
    o.report = ReportOf(o.console);
    Look(o);
    Reset();
    return o;
  }

  // What is wrong with an outcome, "" when nothing; leftover names the one stray file allowed,
  // and placed tells that the new image is in place though the run failed.
  std::string WhatIsWrong(const Outcome& o, const std::set<Report>& fitting,
                          const std::string& clean, const std::string& leftover,
                          bool placed) const {
    std::ostringstream why;
    if (!fitting.count(o.report)) {
      why << " report \"" << ReportName(o.report) << "\", fitting:";
      for (Report r : fitting) why << " \"" << ReportName(r) << "\"";
      if (o.report == Report::Other)
        why << " (console " << testing::PrintToString(o.console) << ")";
    }
    const bool saved = o.report == Report::Saved;
    if (o.exitCode != (saved ? 0 : 1)) why << " exit code " << o.exitCode;
    if (!o.st4Intact) why << " the ST-4 file changed";
    if (saved || placed) {
      if (o.output != clean) why << " the image is not the clean run's";
    } else if (scene().oldOutput) {
      if (!o.hasOutput)
        why << " the old image is gone";
      else if (o.output != oldImage_)
        why << " the old image changed";
    } else if (o.hasOutput) {
      why << " an ST-6 file was left";
    }
    for (const std::string& s : o.strays)
      if (s != leftover) why << " left " << s;
    return why.str();
  }

  fs::path dir_;
  fs::path previousCwd_;
  std::string oldImage_;
  // The memory host's buffers: its console is unused, the fault host keeps the console's bytes.
  char console_[16];
  uint8_t staging_[65408];
};

class HostFaultSweep : public ConversionRuns<Shard> {};

TEST_P(HostFaultSweep, EachCallOfTheKindFailingInTurn) {
  const Scene& scene = GetParam().scene;
  const HostCall kind = GetParam().kind;
  FaultHost host(GetParam().inMemory ? services::MemoryHost() : services::RealHost());

  const Outcome cleanRun = RunWith(host, {});
  const std::vector<HostCallRecord> trace = host.Trace();
  std::array<int, testsupport::HostCallKinds> calls{};
  for (int k = 0; k < testsupport::HostCallKinds; ++k)
    calls[static_cast<size_t>(k)] = host.Count(static_cast<HostCall>(k));
  ASSERT_EQ(cleanRun.report, scene.clean) << testing::PrintToString(cleanRun.console);
  ASSERT_EQ(cleanRun.exitCode, scene.clean == Report::Saved ? 0 : 1);
  ASSERT_TRUE(cleanRun.strays.empty()) << cleanRun.strays.front();
  const std::string clean = cleanRun.output;
  if (scene.clean == Report::Saved) {
    ASSERT_EQ(clean.size(), 65408u);
    ASSERT_TRUE(testsupport::SameBytes(
        clean.substr(2048),
        testsupport::ST6File("", scene.st4.substr(0, PixelBytes)).substr(2048)));
    ASSERT_EQ(clean.rfind("ST-6 Image\n\rFile_version = 3\n\r", 0), 0u);
  }

  std::map<std::string, int> outcomes;
  std::map<std::string, int> single;  // of the runs with one failing call
  int runs = 0, bad = 0, removeRuns = 0, temporariesLeft = 0, unplaced = 0;
  // The failures only a fake can make, which the sweep must have tried.
  std::set<std::string> tried;
  auto check = [&](const std::string& what, const Outcome& o, const std::set<Report>& fitting,
                   const std::string& leftover, bool placed) {
    ++runs;
    ++outcomes[ReportName(o.report)];
    std::string why = WhatIsWrong(o, fitting, clean, leftover, placed);
    if (why.empty()) return;
    if (++bad <= 40) ADD_FAILURE() << scene.name << ": " << what << ":" << why;
  };

  for (const HostCallRecord& r : trace) {
    if (r.kind != kind) continue;
    // The folder's flush comes after the rename: a failure there reports, the image stays.
    const bool placed = r.kind == HostCall::FlushFolder;
    for (const Variant& v : VariantsOf(r.kind)) {
      std::set<Report> fitting = Fitting(r, v, scene.clean);
      if (fitting.empty()) continue;
      std::ostringstream what;
      what << testsupport::HostCallName(r.kind) << " #" << r.nth << " of "
           << calls[static_cast<size_t>(r.kind)] << " (" << v.what << ") on \"" << r.file
           << "\" opening " << r.opening << " at " << r.position;
      if (!IsPlaced(r)) ++unplaced;
      const Fault fault{r.kind, r.nth, v.code, v.partial};
      const Outcome o = RunWith(host, {fault});
      const int removes = host.Count(HostCall::Remove);
      check(what.str(), o, fitting, "", placed);
      ++single[ReportName(o.report)];

      if (IsInput(r) && r.position > 0 && r.position < PixelBytes && v.code != 0)
        tried.insert(r.opening <= 1 ? "read error in the pixels" : "read error in the rows");
      if (r.kind == HostCall::Close && IsTemporary(r.file)) tried.insert("failing close");
      if (r.kind == HostCall::Size) tried.insert("failing size");

      // The same failure with each of its removes failing too: the report stays, and the
      // temporary file whose removal failed is all that may be left.
      if (o.report == Report::Saved) continue;
      for (int k = 1; k <= removes; ++k) {
        Outcome twice = RunWith(host, {fault, Fault{HostCall::Remove, k, 5}});
        std::string removed;
        for (const HostCallRecord& c : host.Trace())
          if (c.kind == HostCall::Remove && c.injected) removed = BaseName(c.file);
        ++removeRuns;
        if (!twice.strays.empty()) ++temporariesLeft;
        tried.insert("failing remove");
        check(what.str() + ", then remove #" + std::to_string(k) + " of \"" + removed + "\"", twice,
              {o.report}, removed, placed);
      }
    }
  }

  // The failures of this kind that the sweep must have tried.
  std::vector<const char*> mustTry;
  if (kind == HostCall::Read) mustTry = {"read error in the pixels", "read error in the rows"};
  if (kind == HostCall::Close) mustTry = {"failing close"};
  if (kind == HostCall::Size) mustTry = {"failing size"};
  if (kind == HostCall::Write) mustTry = {"failing remove"};
  if (scene.clean == Report::Saved) {
    for (const char* failure : mustTry)
      EXPECT_TRUE(tried.count(failure)) << "never tried: " << failure;
  }
  EXPECT_EQ(bad, 0) << "runs with a wrong outcome (the first 40 are listed)";

  std::ostringstream summary;
  summary << scene.name << ", " << testsupport::HostCallName(kind) << ": " << runs << " runs ("
          << removeRuns << " with a failing remove, " << temporariesLeft
          << " of them left the temporary file; " << unplaced
          << " calls not placed); calls of a clean run:";
  for (int k = 0; k < testsupport::HostCallKinds; ++k) {
    summary << " " << testsupport::HostCallName(static_cast<HostCall>(k)) << " "
            << calls[static_cast<size_t>(k)];
    RecordProperty(std::string("calls_") + testsupport::HostCallName(static_cast<HostCall>(k)),
                   calls[static_cast<size_t>(k)]);
  }
  summary << "; outcomes:";
  for (const auto& [report, count] : outcomes) {
    summary << " " << report << " " << count;
    RecordProperty("outcome_" + PropertyName(report), count);
  }
  summary << "; wrong " << bad;
  RecordProperty("runs", runs);
  RecordProperty("runs_with_failing_remove", removeRuns);
  RecordProperty("temporaries_left", temporariesLeft);
  RecordProperty("wrong", bad);
  summary << "\n  outcomes of a single failing call:";
  for (const auto& [report, count] : single) summary << " " << report << " " << count;
  std::printf("host fault sweep: %s\n", summary.str().c_str());
}

INSTANTIATE_TEST_SUITE_P(Shards, HostFaultSweep, ::testing::ValuesIn(Shards()),
                         [](const ::testing::TestParamInfo<Shard>& param) {
                           return std::string(param.param.scene.name) + "_" +
                                  testsupport::HostCallName(param.param.kind) +
                                  (param.param.inMemory ? "_memory" : "");
                         });

#ifndef _WIN32
// One level down: the POSIX host's own calls of the system table (services/system.h), each
// made to fail in turn, once, in a clean run's order, one run each. The host's table above
// it counts host calls; this sweep counts system calls, and reaches the reads, flushes,
// closes, descriptions and folder listings that the host makes there. Each run must end in a
// true report: the complete image, or a failure with the old image (if any) intact and
// nothing else left, but a failing call after the rename (the image in place) or a failing
// removal, or the look before it, which may leave the staged file's private folder.

struct SystemShard {
  Scene scene;
  bool inMemory = false;  // the system table serves the real host only
};

void PrintTo(const SystemShard& shard, std::ostream* out) {
  *out << shard.scene.name;
}

class SystemFaultSweep : public ConversionRuns<SystemShard> {};

TEST_P(SystemFaultSweep, EachCallOfTheSystemTableFailingOnce) {
  using services::SystemCall;
  const Scene& scene = GetParam().scene;
  FaultHost host(services::RealHost());
  testsupport::FaultSystem system;
  system.Start({});
  const Outcome cleanRun = RunWith(host, {});
  const std::vector<testsupport::SystemCallRecord> trace = system.Trace();
  ASSERT_EQ(cleanRun.report, scene.clean) << testing::PrintToString(cleanRun.console);
  ASSERT_TRUE(cleanRun.strays.empty()) << cleanRun.strays.front();
  if (scene.clean == Report::Saved) {
    std::vector<SystemCall> reached = {SystemCall::Read,  SystemCall::Fsync,   SystemCall::Close,
                                       SystemCall::Fstat, SystemCall::Fstatat, SystemCall::Fcntl};
    // A name that is not there is looked for in its folder without regard to case.
    if (!scene.oldOutput) reached.push_back(SystemCall::Getdents);
    for (SystemCall kind : reached)
      EXPECT_GT(system.Count(kind), 0) << "never reached: " << services::SystemCallName(kind);
  }
  std::size_t rename = trace.size();
  for (std::size_t at = 0; at < trace.size(); ++at)
    if (trace[at].kind == SystemCall::Renameat) rename = at;
  const std::set<Report> anyTrue = {Report::Saved,        Report::NotFound, Report::TooShort,
                                    Report::CannotBeRead, Report::Changed,  Report::CantWrite};

  std::map<std::string, int> outcomes;
  int bad = 0;
  for (std::size_t at = 0; at < trace.size(); ++at) {
    const testsupport::SystemCallRecord& call = trace[at];
    const int error = call.kind == SystemCall::Write ? ENOSPC : EIO;
    system.Start({{call.kind, call.nth, error}});
    const Outcome o = RunWith(host, {});
    ++outcomes[ReportName(o.report)];
    const bool placed = rename < trace.size() && at > rename;
    const bool removal = call.kind == SystemCall::Unlinkat || call.kind == SystemCall::Fstatat;
    std::string leftover;
    if (removal && o.strays.size() == 1 && o.strays[0].rfind(".IMG.ST6.", 0) == 0)
      leftover = o.strays[0];
    const std::string why =
        WhatIsWrong(o, placed ? std::set<Report>{Report::Saved, Report::CantWrite} : anyTrue,
                    cleanRun.output, leftover, placed);
    if (!why.empty() && ++bad <= 40)
      ADD_FAILURE() << scene.name << ": " << services::SystemCallName(call.kind) << " #" << call.nth
                    << " (" << call.what << ") failing:" << why;
  }
  EXPECT_EQ(bad, 0) << "runs with a wrong outcome (the first 40 are listed)";
  std::ostringstream summary;
  summary << scene.name << ": " << trace.size() << " runs; outcomes:";
  for (const auto& [report, count] : outcomes) summary << " " << report << " " << count;
  RecordProperty("runs", static_cast<int>(trace.size()));
  RecordProperty("wrong", bad);
  std::printf("system fault sweep of the host: %s\n", summary.str().c_str());
}

std::vector<SystemShard> SystemShards() {
  std::vector<SystemShard> shards;
  for (const Scene& scene : Scenes()) shards.push_back({scene});
  return shards;
}

INSTANTIATE_TEST_SUITE_P(Scenes, SystemFaultSweep, ::testing::ValuesIn(SystemShards()),
                         [](const ::testing::TestParamInfo<SystemShard>& param) {
                           return std::string(param.param.scene.name);
                         });
#endif

}  // namespace
