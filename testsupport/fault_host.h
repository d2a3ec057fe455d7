// A host for the tests that wraps another one (the real host by default) and makes its calls
// fail on demand: the N-th call of a kind yields a chosen DOS code. It also counts and records
// every call, keeps the console's bytes instead of writing them, and turns the program's exit
// into a jump back into the test, so that whole runs of the program can be made in-process, one
// after another.
//
// Which calls count: every file call of the kinds below, whatever file it concerns. Calls on the
// standard output handle are the console: their writes are kept in Console(), they are counted
// apart (ConsoleCalls()) and never fail. mapName, commandTail, standardHandle, the break hooks
// and exit are never counted nor failed. The break hooks do nothing here: no signal handler is
// installed in the test process.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "services/host.h"

namespace testsupport {

/// The kinds of host calls that can be made to fail, in the order of the Host table.
enum class HostCall : uint8_t {
  Open,
  Stage,
  Read,
  Write,
  Size,
  Seek,
  Flush,
  Close,
  Identify,
  IdentifyName,
  Replace,
  FlushFolder,
  Remove,
};
inline constexpr int HostCallKinds = 13;

/// The kind's name as in the Host table ("open", "stage", ...).
const char* HostCallName(HostCall kind);

/// One failure to make: the nth call of kind (counted from 1) yields code.
/// - open, stage: nothing is opened or created.
/// - read: nothing is read, and code 0 makes the call report the end of the file; with partial,
///   the first half of the bytes (rounded up) is really read, and code 0 makes it a short read.
/// - write: with partial, the first half of the bytes is really written first (a short write);
///   otherwise nothing is written. stored tells what was written.
/// - close: the handle is really closed (a system gives it back even when close fails).
/// - every other kind: the call does nothing and yields code.
struct Fault {
  HostCall kind;
  int nth;
  uint16_t code;
  bool partial = false;
};

/// One call as the fault host saw it.
struct HostCallRecord {
  HostCall kind;
  int nth;           // counted from 1 among the calls of its kind
  std::string file;  // the name given (stage: the target; replace: from), or the name
                     // the handle was opened under ("" for a handle the fault host never opened)
  int opening;       // how often that name had been opened or created, this opening included
  int64_t position;  // the handle's position before a read or a write; 0 for other calls
  uint16_t code;     // what the call yielded
  bool injected;     // the call was made to fail
};

/// Installs itself as services::TheHost for its lifetime and puts the previous host back
/// afterwards. Only one may exist at a time. A file that the last run left staged in the inner
/// host is dropped at the end, as the end of a process drops it.
class FaultHost {
 public:
  /// Wraps inner, which must outlive this object.
  explicit FaultHost(const services::Host& inner = services::RealHost());
  ~FaultHost();
  FaultHost(const FaultHost&) = delete;
  FaultHost& operator=(const FaultHost&) = delete;

  /// Adds a failure to make in the runs to come; several may be given.
  void Inject(const Fault& fault);
  /// Forgets every failure injected.
  void ClearFaults();

  /// Runs program(argc, argv) until it calls the host's exit and yields the exit code; -1 when
  /// the program returns instead. Counts, records and console start empty. Handles the program
  /// left open at its exit are closed, as the system does at a process's end.
  int Run(void (*program)(int, char**), int argc, char** argv);

  /// The calls of kind made since the last Run (or since construction).
  int Count(HostCall kind) const { return counts_[static_cast<size_t>(kind)]; }
  /// Every call made since the last Run, in order.
  const std::vector<HostCallRecord>& Trace() const { return trace_; }
  /// The bytes written to the standard output since the last Run.
  const std::string& Console() const { return console_; }
  /// The calls made on the standard output handle since the last Run.
  int ConsoleCalls() const { return consoleCalls_; }
  /// How many injected failures were met since the last Run.
  int Injected() const { return injected_; }

  /// The handle standardHandle(Output) yields: never a real handle.
  static constexpr services::HostHandle ConsoleHandle = INTPTR_MAX - 1;

 private:
  struct OpenFile {
    std::string name;
    int64_t position;
    int opening;
  };

  // Counts a call of kind; yields the fault to make for it, or nullptr.
  const Fault* CountCall(HostCall kind);
  void Record(HostCall kind, const std::string& file, int opening, int64_t position, uint16_t code,
              const Fault* fault);
  // The open file behind h, or nullptr when the fault host did not open it.
  OpenFile* Find(services::HostHandle h);
  void CloseLeftHandles();

  static FaultHost& Active();
  static void MapName(const char* dos, int n, services::HostName& host);
  static uint16_t Open(const char* host, services::Access access, services::HostHandle& h);
  static uint16_t Stage(const char* target, services::HostName& temp, services::HostHandle& h);
  static uint16_t Read(services::HostHandle h, void* buf, size_t n, size_t& got);
  static uint16_t Write(services::HostHandle h, const void* buf, size_t n, size_t& stored);
  static uint16_t Size(services::HostHandle h, int64_t& bytes);
  static uint16_t Seek(services::HostHandle h, int64_t byte);
  static uint16_t Flush(services::HostHandle h);
  static uint16_t Close(services::HostHandle h);
  static uint16_t Identify(services::HostHandle h, services::FileIdentity& id);
  static uint16_t IdentifyName(const char* host, services::FileIdentity& id);
  static uint16_t Replace(const char* from, const char* to);
  static uint16_t FlushFolder(const char* to);
  static uint16_t Remove(const char* host);
  static services::HostHandle StandardHandle(services::StandardHandle which);
  static int CommandTail(int argc, char** argv, char* tail);
  static void ArmBreaks();
  static void HoldBreaks(bool hold);
  [[noreturn]] static void Exit(int code);

  const services::Host& inner_;
  const services::Host* previous_;
  services::Host table_;
  std::vector<Fault> faults_;
  std::array<int, HostCallKinds> counts_{};
  std::vector<HostCallRecord> trace_;
  std::map<std::string, int> openings_;
  std::map<services::HostHandle, OpenFile> files_;
  std::string staged_;  // the name of the file staged in the inner host and not yet put away
  std::string console_;
  int consoleCalls_ = 0;
  int injected_ = 0;
  int exitCode_ = -1;
  bool running_ = false;
  std::jmp_buf exitJump_{};
};

}  // namespace testsupport
