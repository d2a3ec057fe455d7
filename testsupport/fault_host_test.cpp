// The fault host over a scripted inner host that logs what reaches it: which calls fail, what
// a failing call still does, what is counted and recorded, the console and the exit.
#include "testsupport/fault_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using services::HostHandle;
using testsupport::Fault;
using testsupport::FaultHost;
using testsupport::HostCall;

// The calls that reached the inner host, by name.
std::vector<std::string> Reached;
// Starts above 1, the handle the scripted standardHandle yields, and is never reset, so the
// numbers keep growing from test to test. Tests therefore compare names and counts, not handle
// values.
HostHandle NextHandle = 10;

// Yields 0, the code of success, so that a table entry can log and succeed in one return
// statement. As no inner call reports an error, a code other than 0 seen by a test was made by the
// fault host.
uint16_t Log(const char* what) {
  Reached.emplace_back(what);
  return 0;
}

// An inner host that touches no file and keeps no state but Reached and NextHandle. The entries
// for mapName, standardHandle and commandTail leave no log entry. Its exit aborts the test
// process, so the fault host has to deal with an exit itself and must not pass it on.
const services::Host Scripted = {
    .mapName = [](const char* dos, int n,
                  services::HostName& host) { std::snprintf(host, sizeof host, "%.*s", n, dos); },
    .open =
        [](const char*, services::Access, HostHandle& h) {
          h = NextHandle++;
          return Log("open");
        },
    .stage =
        [](const char* target, services::HostName& temp, HostHandle& h) {
          // The target IMG.ST6 gives .IMG.ST6.tmp; the trace test expects exactly this form.
          std::snprintf(temp, sizeof temp, ".%s.tmp", target);
          h = NextHandle++;
          return Log("stage");
        },
    .read =
        [](HostHandle, void* buf, size_t n, size_t& got) {
          // Fills the whole request, so a count below n can only come from the fault host's own
          // cutting.
          std::memset(buf, 'x', n);
          got = n;
          return Log("read");
        },
    .write =
        [](HostHandle, const void*, size_t n, size_t& stored) {
          stored = n;
          // The size is logged with the name so that a test can tell a halved write from a full
          // one: "write 5" for a request of 10 bytes.
          Reached.push_back("write " + std::to_string(n));
          return uint16_t{0};
        },
    .size =
        [](HostHandle, int64_t& bytes) {
          bytes = 1000;
          return Log("size");
        },
    .seek = [](HostHandle, int64_t) { return Log("seek"); },
    .flush = [](HostHandle) { return Log("flush"); },
    .close = [](HostHandle) { return Log("close"); },
    .identify =
        [](HostHandle, services::FileIdentity& id) {
          id = services::FileIdentity{.volume = 1,
                                      .index = 2,
                                      .size = 1000,
                                      .modified = 5,
                                      .regular = true,
                                      .device = false,
                                      .changed = 5};
          return Log("identify");
        },
    .identifyName =
        [](const char*, services::FileIdentity& id) {
          id = services::FileIdentity{.volume = 1,
                                      .index = 2,
                                      .size = 1000,
                                      .modified = 5,
                                      .regular = true,
                                      .device = false,
                                      .changed = 5};
          return Log("identifyName");
        },
    .replace = [](const char*, const char*) { return Log("replace"); },
    .flushFolder = [](const char*) { return Log("flushFolder"); },
    .remove = [](const char*) { return Log("remove"); },
    .standardHandle = [](services::StandardHandle) -> HostHandle { return 1; },
    .commandTail =
        [](int, char**, char* tail) {
          tail[0] = '\0';
          return 0;
        },
    .armBreaks = [] { Log("armBreaks"); },
    .holdBreaks = [](bool) { Log("holdBreaks"); },
    .exit = [](int) { std::abort(); },
};

// Each test makes its FaultHost as a local of the test body, so its destructor has run by the time
// TearDown compares TheHost with the pointer saved in SetUp.
class FaultHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reached.clear();
    previous_ = services::TheHost;
  }
  void TearDown() override { EXPECT_EQ(services::TheHost, previous_) << "the host is put back"; }

  // One call of kind through TheHost, on a handle opened beforehand when it needs one.
  static uint16_t Call(HostCall kind) {
    const services::Host& host = *services::TheHost;
    HostHandle h = services::NoHandle;
    services::HostName temp;
    services::FileIdentity id{};
    char buf[8];
    size_t n = 0;
    int64_t bytes = 0;
    // The kinds that need no open handle return from this first switch. That keeps the opening
    // below out of their way: with it, a fault on the second Open would meet a helper call instead
    // of the one under test.
    switch (kind) {
      case HostCall::Open:
        return host.open("a", services::Access::ReadOnly, h);
      case HostCall::Stage:
        return host.stage("b", temp, h);
      case HostCall::IdentifyName:
        return host.identifyName("a", id);
      case HostCall::Replace:
        return host.replace(".b.tmp", "b");
      case HostCall::FlushFolder:
        return host.flushFolder("b");
      case HostCall::Remove:
        return host.remove(".b.tmp");
      default:
        break;
    }
    // Made anew for each call, since a close uses up its handle. It adds an "open" to Reached and
    // to the trace, but not to the count of the kind under test, so the fault's nth still means
    // the nth call of that kind.
    host.open("a", services::Access::ReadWrite, h);
    switch (kind) {
      case HostCall::Read:
        return host.read(h, buf, sizeof buf, n);
      case HostCall::Write:
        return host.write(h, buf, sizeof buf, n);
      case HostCall::Size:
        return host.size(h, bytes);
      case HostCall::Seek:
        return host.seek(h, 4);
      case HostCall::Flush:
        return host.flush(h);
      case HostCall::Close:
        return host.close(h);
      case HostCall::Identify:
        return host.identify(h, id);
      default:
        // Neither 0 nor 162, so a kind that both switches lack makes the test fail instead of
        // passing unnoticed.
        return 999;
    }
  }

  // Counts the log entries that begin with prefix, as rfind from position 0 can match only there.
  // So "write" finds "write 8", but "flush" would also find "flushFolder" and "identify" would
  // find "identifyName"; a count is exact only when the test does not mix such kinds.
  static int Reaches(const std::string& prefix) {
    int n = 0;
    for (const std::string& call : Reached) n += call.rfind(prefix, 0) == 0;
    return n;
  }

  const services::Host* previous_ = nullptr;
};

// What reaches the inner host when a call of each kind fails; a close is still made.
struct KindCase {
  HostCall kind;
  const char* reached;
  bool failingCallReaches;
};

// Makes three calls of each kind with a fault on the second, and expects 0, 162, 0: the call
// before it and the call after it must go through. Each kind gets a new FaultHost, so its counts
// start from zero.
TEST_F(FaultHostTest, FailsOnlyTheNthCallOfItsKind) {
  const KindCase cases[] = {
      {HostCall::Open, "open", false},         {HostCall::Stage, "stage", false},
      {HostCall::Read, "read", false},         {HostCall::Write, "write", false},
      {HostCall::Size, "size", false},         {HostCall::Seek, "seek", false},
      {HostCall::Flush, "flush", false},       {HostCall::Close, "close", true},
      {HostCall::Identify, "identify", false}, {HostCall::IdentifyName, "identifyName", false},
      {HostCall::Replace, "replace", false},   {HostCall::FlushFolder, "flushFolder", false},
      {HostCall::Remove, "remove", false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(testsupport::HostCallName(c.kind));
    // SetUp clears the log once per test, not once per kind, so the loop has to do it.
    Reached.clear();
    FaultHost host(Scripted);
    host.Inject(Fault{c.kind, 2, 162});
    EXPECT_EQ(Call(c.kind), 0);
    EXPECT_EQ(Call(c.kind), 162);
    EXPECT_EQ(Call(c.kind), 0);
    EXPECT_EQ(host.Count(c.kind), 3);
    EXPECT_EQ(host.Injected(), 1);
    // Of three calls the second is stopped before the inner host, which leaves 2; a close is
    // passed on even when it fails, which leaves 3.
    EXPECT_EQ(Reaches(c.reached), c.failingCallReaches ? 3 : 2);
    int injected = 0;
    // The trace also holds the helper openings made by Call, so only the injected records are
    // compared.
    for (const testsupport::HostCallRecord& r : host.Trace()) {
      if (!r.injected) continue;
      ++injected;
      EXPECT_EQ(r.kind, c.kind);
      EXPECT_EQ(r.nth, 2);
      EXPECT_EQ(r.code, 162);
    }
    EXPECT_EQ(injected, 1);
  }
}

TEST_F(FaultHostTest, AFailingWriteMayStoreHalfAndAReadMayComeShortOrMeetTheEnd) {
  FaultHost host(Scripted);
  // The first write stores half of its 10 bytes and the second stores none, though both yield 101.
  // The caller can tell them apart only by stored.
  host.Inject(Fault{HostCall::Write, 1, 101, true});
  host.Inject(Fault{HostCall::Write, 2, 101});
  host.Inject(Fault{HostCall::Read, 1, 0});
  HostHandle h = services::NoHandle;
  ASSERT_EQ(services::TheHost->open("a", services::Access::ReadWrite, h), 0);
  char buf[10] = {};
  // Set to a value no call here yields, so the check shows that the failing write really sets it.
  size_t stored = 99;
  EXPECT_EQ(services::TheHost->write(h, buf, 10, stored), 101);
  EXPECT_EQ(stored, 5u);
  EXPECT_EQ(services::TheHost->write(h, buf, 10, stored), 101);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(Reached, (std::vector<std::string>{"open", "write 5"}));
  size_t got = 99;
  EXPECT_EQ(services::TheHost->read(h, buf, 10, got), 0);
  EXPECT_EQ(got, 0u) << "the end of the file";
  EXPECT_EQ(Reaches("read"), 0);
  // Adding a fault does not restart the counts. One read has been made, so nth 2 means the very
  // next one. Of 7 bytes the half rounded up is 4, and code 0 makes the call a success with fewer
  // bytes than asked for.
  host.Inject(Fault{HostCall::Read, 2, 0, true});
  EXPECT_EQ(services::TheHost->read(h, buf, 7, got), 0);
  EXPECT_EQ(got, 4u) << "a short read";
  EXPECT_EQ(Reaches("read"), 1);
}

// The scripted host knows nothing of positions, so those in the trace are worked out by the fault
// host: the first read starts at 0 and gets 10 bytes, hence the second starts at 10.
TEST_F(FaultHostTest, TheTraceFollowsFilesOpeningsAndPositions) {
  FaultHost host(Scripted);
  const services::Host& h = *services::TheHost;
  HostHandle in = services::NoHandle, out = services::NoHandle;
  char buf[16];
  size_t n = 0;
  services::HostName temp;
  services::FileIdentity id{};
  h.open("IMG.ST4", services::Access::ReadOnly, in);
  h.read(in, buf, 10, n);
  h.read(in, buf, 6, n);
  h.close(in);
  // The stage is recorded under its target, IMG.ST6, while later calls on the handle go by the
  // temporary name, which has an opening count of its own.
  h.stage("IMG.ST6", temp, out);
  h.write(out, buf, 16, n);
  // The first write left the position at 16. The seek moves it to 3, which shows only in the next
  // write's record, since a seek's own record has position 0.
  h.seek(out, 3);
  h.write(out, buf, 2, n);
  // A second opening of the same name: the position starts again at 0 and the opening number
  // becomes 2. The identifyName further down has no handle, yet carries that 2 because it gives
  // the same name.
  h.open("IMG.ST4", services::Access::ReadOnly, in);
  h.read(in, buf, 4, n);
  h.identifyName("IMG.ST4", id);
  h.replace(temp, "IMG.ST6");

  struct Expected {
    HostCall kind;
    int nth;
    std::string file;
    int opening;
    int64_t position;
  };
  const Expected expected[] = {
      {HostCall::Open, 1, "IMG.ST4", 1, 0},         {HostCall::Read, 1, "IMG.ST4", 1, 0},
      {HostCall::Read, 2, "IMG.ST4", 1, 10},        {HostCall::Close, 1, "IMG.ST4", 1, 0},
      {HostCall::Stage, 1, "IMG.ST6", 1, 0},        {HostCall::Write, 1, ".IMG.ST6.tmp", 1, 0},
      {HostCall::Seek, 1, ".IMG.ST6.tmp", 1, 0},    {HostCall::Write, 2, ".IMG.ST6.tmp", 1, 3},
      {HostCall::Open, 2, "IMG.ST4", 2, 0},         {HostCall::Read, 3, "IMG.ST4", 2, 0},
      {HostCall::IdentifyName, 1, "IMG.ST4", 2, 0}, {HostCall::Replace, 1, ".IMG.ST6.tmp", 1, 0},
  };
  // Stops the test when the lengths differ, because the loop indexes the trace by the expected
  // entries.
  ASSERT_EQ(host.Trace().size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    SCOPED_TRACE(k);
    const testsupport::HostCallRecord& r = host.Trace()[k];
    EXPECT_EQ(r.kind, expected[k].kind);
    EXPECT_EQ(r.nth, expected[k].nth);
    EXPECT_EQ(r.file, expected[k].file);
    EXPECT_EQ(r.opening, expected[k].opening);
    EXPECT_EQ(r.position, expected[k].position);
    EXPECT_FALSE(r.injected);
  }
}

TEST_F(FaultHostTest, TheConsoleIsKeptAndNeverCountedNorFailed) {
  FaultHost host(Scripted);
  // Faults lie in wait for the first three writes and the first identify. Were console calls
  // counted, the very first write below would yield 101.
  for (int k = 1; k <= 3; ++k) host.Inject(Fault{HostCall::Write, k, 101});
  host.Inject(Fault{HostCall::Identify, 1, 162});
  const services::Host& h = *services::TheHost;
  HostHandle console = h.standardHandle(services::StandardHandle::Output);
  size_t stored = 0;
  EXPECT_EQ(h.write(console, "ab", 2, stored), 0);
  EXPECT_EQ(h.write(console, "\r\n", 2, stored), 0);
  EXPECT_EQ(stored, 2u);
  // Every field starts out set, so the checks on regular and device prove that identify clears
  // them for the console.
  services::FileIdentity id{.volume = 9,
                            .index = 9,
                            .size = 9,
                            .modified = 9,
                            .regular = true,
                            .device = true,
                            .changed = 9};
  EXPECT_EQ(h.identify(console, id), 0);
  EXPECT_FALSE(id.regular);
  EXPECT_FALSE(id.device);
  EXPECT_EQ(host.Console(), "ab\r\n");
  // Two writes and one identify.
  EXPECT_EQ(host.ConsoleCalls(), 3);
  EXPECT_EQ(host.Count(HostCall::Write), 0);
  EXPECT_EQ(host.Count(HostCall::Identify), 0);
  EXPECT_TRUE(Reached.empty());
}

TEST_F(FaultHostTest, ExitJumpsBackIntoTheTestAndClosesWhatWasLeftOpen) {
  FaultHost host(Scripted);
  // Run takes a plain function pointer, so the lambda captures nothing and finds the host through
  // TheHost. Exit leaves by longjmp, which runs no destructors; the locals alive at that point are
  // plain values that need none.
  auto program = [](int, char**) {
    const services::Host& h = *services::TheHost;
    HostHandle file = services::NoHandle,
               console = h.standardHandle(services::StandardHandle::Output);
    size_t stored = 0;
    h.open("a", services::Access::ReadOnly, file);
    h.write(console, "bye", 3, stored);
    // 0x101 is 257; its low byte is 1, which Run yields.
    h.exit(0x101);
    ADD_FAILURE() << "exit returned";
  };
  char name[] = "pelkar";
  char* argv[] = {name, nullptr};
  // Repeated on one FaultHost to show that nothing of a run is carried into the next. Reached
  // belongs to the scripted host, so the loop clears it itself.
  for (int run = 1; run <= 3; ++run) {
    Reached.clear();
    EXPECT_EQ(host.Run(program, 1, argv), 1) << "the low byte of the code";
    EXPECT_EQ(host.Console(), "bye") << "each run starts with an empty console";
    EXPECT_EQ(host.Count(HostCall::Open), 1);
    // The program never closes its file; the "close" comes from Run tidying up after the jump.
    EXPECT_EQ(Reached, (std::vector<std::string>{"open", "close"}));
  }
  EXPECT_EQ(host.Run([](int, char**) {}, 1, argv), -1) << "a program that returns";
}

TEST_F(FaultHostTest, TheCommandTailIsTheArgumentsJoinedAndCut) {
  FaultHost host(Scripted);
  std::string a = "C:\\CCD\\M51.ST4", b(200, 'x');
  char program[] = "pelkar";
  char* argv[] = {program, a.data(), b.data(), nullptr};
  char tail[128];
  // argc counts the program's name, which is left out of the tail, so 2 means one argument of 14
  // characters. The scripted commandTail would give an empty tail, so this text is the fault
  // host's own.
  EXPECT_EQ(services::TheHost->commandTail(2, argv, tail), 14);
  EXPECT_STREQ(tail, "C:\\CCD\\M51.ST4");
  // The full text would be 14 + 1 + 200 = 215 characters. It is cut to 127, which leaves room for
  // the closing zero in 128 bytes and for 112 of the 200 x's.
  EXPECT_EQ(services::TheHost->commandTail(3, argv, tail), 127);
  EXPECT_EQ(std::string(tail), a + " " + b.substr(0, 112));
  EXPECT_EQ(services::TheHost->commandTail(1, argv, tail), 0);
  EXPECT_STREQ(tail, "");
}

// Over the real host: a failing read in the middle of a real file, and a file staged beside a
// name, written and put in its place, with a close that fails after giving the handle back.
TEST_F(FaultHostTest, WrapsTheRealHostOnRealFiles) {
  namespace fs = std::filesystem;
  std::random_device random;
  fs::path dir;
  // create_directory yields false when the folder already exists, so the loop draws numbers until
  // it has made a folder of its own.
  do dir = fs::temp_directory_path() / ("pelkar-fault-host-" + std::to_string(random()));
  while (!fs::create_directory(dir));
  const std::string input = (dir / "IN.ST4").string(), output = (dir / "OUT.ST6").string();
  // The unnamed stream is closed at the end of this statement, so the ten bytes are in the file
  // before the host opens it.
  std::ofstream(input, std::ios::binary) << "0123456789";
  {
    // The inner scope ends the fault host's life before the results are checked with the standard
    // library.
    FaultHost host;
    host.Inject(Fault{HostCall::Read, 2, 162});
    // The second close is the one on the staged file; the first, on the input, succeeds.
    host.Inject(Fault{HostCall::Close, 2, 162});
    const services::Host& h = *services::TheHost;
    HostHandle in = services::NoHandle, out = services::NoHandle;
    char buf[4] = {};
    size_t n = 0;
    ASSERT_EQ(h.open(input.c_str(), services::Access::ReadOnly, in), 0);
    EXPECT_EQ(h.read(in, buf, 4, n), 0);
    EXPECT_EQ(std::string(buf, n), "0123");
    EXPECT_EQ(h.read(in, buf, 4, n), 162);
    EXPECT_EQ(h.read(in, buf, 4, n), 0);
    EXPECT_EQ(std::string(buf, n), "4567") << "the failing read took nothing";
    EXPECT_EQ(h.close(in), 0);

    services::HostName temp;
    ASSERT_EQ(h.stage(output.c_str(), temp, out), 0);
    EXPECT_EQ(fs::path(temp).parent_path(), dir);
    EXPECT_EQ(h.write(out, "ST6", 3, n), 0);
    // The code reports a failure, but the real handle has been given back, so the replace below
    // works on a file this test no longer holds open.
    EXPECT_EQ(h.close(out), 162);
    EXPECT_EQ(h.replace(temp, output.c_str()), 0);
    // Has to come before flushFolder, which adds a record of its own. A replace is recorded under
    // the name it moves from.
    EXPECT_EQ(host.Trace().back().file, temp);
    EXPECT_EQ(h.flushFolder(output.c_str()), 0);
  }
  {
    std::ifstream written(output, std::ios::binary);  // closed before the folder is removed
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "ST6");
  }
  // Only the input and the output may be left: a third entry would be a temporary file that the
  // replace did not move.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

}  // namespace
