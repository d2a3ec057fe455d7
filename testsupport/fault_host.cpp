/*
 * Puts a table of host functions in front of a real host, so that tests can make a chosen call
 * fail and see which calls a program made. Constructing a FaultHost installs the table and
 * destroying it restores the previous one. In between, each file call is counted, matched against
 * the injected faults, passed on or failed, and recorded in the trace. Console output is collected
 * in memory and stays out of the counts. Run executes the program and returns its exit code, with
 * Exit jumping back into Run rather than ending the process.
 */
#include "testsupport/fault_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// The functions in the host table are static and get no object, so they find the live FaultHost
// through this pointer.
FaultHost* Current = nullptr;

}  // namespace

// The names are looked up by the enum's number, so their order must be that of HostCall.
const char* HostCallName(HostCall kind) {
  static const char* const names[HostCallKinds] = {
      "open",  "stage",    "read",         "write",   "size",        "seek",  "flush",
      "close", "identify", "identifyName", "replace", "flushFolder", "remove"};
  return names[static_cast<size_t>(kind)];
}

// The host in force is remembered before it is replaced, and the new table is installed only once
// it is completely filled.
FaultHost::FaultHost(const services::Host& inner) : inner_(inner), previous_(services::TheHost) {
  if (Current != nullptr) {
    std::fputs("FaultHost: only one may exist at a time\n", stderr);
    std::abort();
  }
  table_ = services::Host{
      .mapName = MapName,
      .open = Open,
      .stage = Stage,
      .read = Read,
      .write = Write,
      .size = Size,
      .seek = Seek,
      .flush = Flush,
      .close = Close,
      .identify = Identify,
      .identifyName = IdentifyName,
      .replace = Replace,
      .flushFolder = FlushFolder,
      .remove = Remove,
      .standardHandle = StandardHandle,
      .commandTail = CommandTail,
      .armBreaks = ArmBreaks,
      .holdBreaks = HoldBreaks,
      .exit = Exit,
  };
  Current = this;
  services::TheHost = &table_;
}

// Open handles are closed before the staged file is removed, since some platforms refuse to delete
// an open file. Both steps use the inner host directly and leave no trace.
FaultHost::~FaultHost() {
  CloseLeftHandles();
  if (!staged_.empty()) inner_.remove(staged_.c_str());
  services::TheHost = previous_;
  Current = nullptr;
}

// Faults stay in force from one Run to the next, while the counts start again. A fault on the
// third write therefore strikes in every Run until ClearFaults.
void FaultHost::Inject(const Fault& fault) {
  faults_.push_back(fault);
}

void FaultHost::ClearFaults() {
  faults_.clear();
}

int FaultHost::Run(void (*program)(int, char**), int argc, char** argv) {
  counts_ = {};
  trace_.clear();
  openings_.clear();
  console_.clear();
  consoleCalls_ = 0;
  injected_ = 0;
  // This value stays if the program returns without calling Exit, which tells a plain return from
  // an exit with code 0.
  exitCode_ = -1;
  // Only members change between the setjmp and the jump back, so no local is clobbered.
  if (setjmp(exitJump_) == 0) {
    running_ = true;
    program(argc, argv);
    CloseLeftHandles();
  }
  running_ = false;
  return exitCode_;
}

// The call is counted whether or not a fault matches, and counting starts at 1. A fault with nth 3
// leaves the first two calls alone, strikes the third and is passed over after that. If two faults
// fit the same call, the one injected first is used.
const Fault* FaultHost::CountCall(HostCall kind) {
  int nth = ++counts_[static_cast<size_t>(kind)];
  for (const Fault& fault : faults_)
    if (fault.kind == kind && fault.nth == nth) return &fault;
  return nullptr;
}

// Only reads and writes pass a real position, the offset before the transfer; other calls record
// 0.
void FaultHost::Record(HostCall kind, const std::string& file, int opening, int64_t position,
                       uint16_t code, const Fault* fault) {
  if (fault != nullptr) ++injected_;
  trace_.push_back(
      HostCallRecord{kind, Count(kind), file, opening, position, code, fault != nullptr});
}

// Gives null for a handle that was not opened through this table, such as a standard one. Callers
// then record an empty name and opening 0.
FaultHost::OpenFile* FaultHost::Find(services::HostHandle h) {
  auto it = files_.find(h);
  return it == files_.end() ? nullptr : &it->second;
}

// Closes through the inner host, so this tidying neither counts as a call of the program nor meets
// a fault.
void FaultHost::CloseLeftHandles() {
  for (const auto& [handle, file] : files_) inner_.close(handle);
  files_.clear();
}

FaultHost& FaultHost::Active() {
  if (Current == nullptr) {
    std::fputs("FaultHost: a host call with no fault host installed\n", stderr);
    std::abort();
  }
  return *Current;
}

void FaultHost::MapName(const char* dos, int n, services::HostName& host) {
  Active().inner_.mapName(dos, n, host);
}

uint16_t FaultHost::Open(const char* host, services::Access access, services::HostHandle& h) {
  FaultHost& self = Active();
  const Fault* fault = self.CountCall(HostCall::Open);
  // Numbers the openings of one name, failed ones included, so the trace can tell a file's second
  // opening from its first.
  int opening = ++self.openings_[host];
  uint16_t code;
  // On a fault the inner host is not called at all: no file is opened or created, and the caller
  // gets NoHandle with the fault's code.
  if (fault != nullptr) {
    h = services::NoHandle;
    code = fault->code;
  } else {
    code = self.inner_.open(host, access, h);
    if (code == 0) self.files_[h] = OpenFile{host, 0, opening};
  }
  self.Record(HostCall::Open, host, opening, 0, code, fault);
  return code;
}

uint16_t FaultHost::Stage(const char* target, services::HostName& temp, services::HostHandle& h) {
  FaultHost& self = Active();
  const Fault* fault = self.CountCall(HostCall::Stage);
  int opening = ++self.openings_[target];
  uint16_t code;
  if (fault != nullptr) {
    h = services::NoHandle;
    temp[0] = '\0';
    code = fault->code;
  } else {
    code = self.inner_.stage(target, temp, h);
    if (code == 0) {
      // The handle is filed under the temporary name with that name's own opening number, while
      // the record below goes under the target. Later reads and writes thus appear under the
      // temporary name.
      self.files_[h] = OpenFile{temp, 0, ++self.openings_[temp]};
      // Remembered so that the destructor can remove the file if the program neither moves nor
      // deletes it.
      self.staged_ = temp;
    }
  }
  self.Record(HostCall::Stage, target, opening, 0, code, fault);
  return code;
}

uint16_t FaultHost::Read(services::HostHandle h, void* buf, size_t n, size_t& got) {
  FaultHost& self = Active();
  // Reading from the console succeeds with no bytes, which looks like the end of input, so a test
  // cannot hang waiting for keys.
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    got = 0;
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Read);
  OpenFile* file = self.Find(h);
  int64_t position = file != nullptr ? file->position : 0;
  uint16_t code;
  got = 0;
  if (fault == nullptr) {
    code = self.inner_.read(h, buf, n, got);
  } else {
    // A partial fault really reads half, rounded up: 96 bytes of 192, or the one byte of 1. The
    // inner result is dropped, and the fault's code is returned along with the bytes got.
    if (fault->partial) self.inner_.read(h, buf, (n + 1) / 2, got);
    code = fault->code;
  }
  // Advances by what was really moved, even on a fault, to stay in step with the inner file.
  if (file != nullptr) file->position += static_cast<int64_t>(got);
  self.Record(HostCall::Read, file ? file->name : "", file ? file->opening : 0, position, code,
              fault);
  return code;
}

uint16_t FaultHost::Write(services::HostHandle h, const void* buf, size_t n, size_t& stored) {
  FaultHost& self = Active();
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    // Console text is kept in full and reported as stored, so it cannot fail and does not shift
    // the numbers of file writes.
    self.console_.append(static_cast<const char*>(buf), n);
    stored = n;
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Write);
  OpenFile* file = self.Find(h);
  int64_t position = file != nullptr ? file->position : 0;
  uint16_t code;
  stored = 0;
  if (fault != nullptr) {
    // Half is rounded down here, so a partial fault on a single-byte write stores nothing, while
    // one on 384 bytes stores 192.
    if (fault->partial && n / 2 > 0) self.inner_.write(h, buf, n / 2, stored);
    code = fault->code;
  } else {
    code = self.inner_.write(h, buf, n, stored);
  }
  if (file != nullptr) file->position += static_cast<int64_t>(stored);
  self.Record(HostCall::Write, file ? file->name : "", file ? file->opening : 0, position, code,
              fault);
  return code;
}

uint16_t FaultHost::Size(services::HostHandle h, int64_t& bytes) {
  FaultHost& self = Active();
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    bytes = 0;
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Size);
  OpenFile* file = self.Find(h);
  uint16_t code;
  // The size is set to 0 on a fault, so the caller never works with an unset value.
  if (fault != nullptr) {
    bytes = 0;
    code = fault->code;
  } else {
    code = self.inner_.size(h, bytes);
  }
  self.Record(HostCall::Size, file ? file->name : "", file ? file->opening : 0, 0, code, fault);
  return code;
}

uint16_t FaultHost::Seek(services::HostHandle h, int64_t byte) {
  FaultHost& self = Active();
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Seek);
  OpenFile* file = self.Find(h);
  uint16_t code = fault != nullptr ? fault->code : self.inner_.seek(h, byte);
  // A failed seek leaves the noted position alone, and an injected one does not move the inner
  // file either.
  if (code == 0 && file != nullptr) file->position = byte;
  self.Record(HostCall::Seek, file ? file->name : "", file ? file->opening : 0, 0, code, fault);
  return code;
}

uint16_t FaultHost::Flush(services::HostHandle h) {
  FaultHost& self = Active();
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Flush);
  OpenFile* file = self.Find(h);
  uint16_t code = fault != nullptr ? fault->code : self.inner_.flush(h);
  self.Record(HostCall::Flush, file ? file->name : "", file ? file->opening : 0, 0, code, fault);
  return code;
}

uint16_t FaultHost::Close(services::HostHandle h) {
  FaultHost& self = Active();
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Close);
  std::string name;
  int opening = 0;
  // Name and opening are copied out first, because erasing the entry makes the pointer invalid.
  // The erased entry also keeps CloseLeftHandles from closing the handle a second time.
  if (OpenFile* file = self.Find(h)) {
    name = file->name;
    opening = file->opening;
    self.files_.erase(h);
  }
  // The file is closed even when a fault is due and only the result is replaced, so an injected
  // failure leaks no handle.
  uint16_t code = self.inner_.close(h);
  if (fault != nullptr) code = fault->code;
  self.Record(HostCall::Close, name, opening, 0, code, fault);
  return code;
}

uint16_t FaultHost::Identify(services::HostHandle h, services::FileIdentity& id) {
  FaultHost& self = Active();
  if (h == ConsoleHandle) {
    ++self.consoleCalls_;
    id = services::FileIdentity{};  // a pipe: no disk file has index 0
    return 0;
  }
  const Fault* fault = self.CountCall(HostCall::Identify);
  OpenFile* file = self.Find(h);
  // On a fault id is left as the caller passed it.
  uint16_t code = fault != nullptr ? fault->code : self.inner_.identify(h, id);
  self.Record(HostCall::Identify, file ? file->name : "", file ? file->opening : 0, 0, code, fault);
  return code;
}

uint16_t FaultHost::IdentifyName(const char* host, services::FileIdentity& id) {
  FaultHost& self = Active();
  const Fault* fault = self.CountCall(HostCall::IdentifyName);
  uint16_t code = fault != nullptr ? fault->code : self.inner_.identifyName(host, id);
  // A name that was never opened is recorded with opening 0, which the lookup enters for it.
  self.Record(HostCall::IdentifyName, host, self.openings_[host], 0, code, fault);
  return code;
}

uint16_t FaultHost::Replace(const char* from, const char* to) {
  FaultHost& self = Active();
  const Fault* fault = self.CountCall(HostCall::Replace);
  uint16_t code = fault != nullptr ? fault->code : self.inner_.replace(from, to);
  // Once the staged file has been moved its temporary name is gone, so the destructor has nothing
  // to remove. After a failure the name is kept.
  if (code == 0 && self.staged_ == from) self.staged_.clear();
  self.Record(HostCall::Replace, from, self.openings_[from], 0, code, fault);
  return code;
}

uint16_t FaultHost::FlushFolder(const char* to) {
  FaultHost& self = Active();
  const Fault* fault = self.CountCall(HostCall::FlushFolder);
  uint16_t code = fault != nullptr ? fault->code : self.inner_.flushFolder(to);
  self.Record(HostCall::FlushFolder, to, self.openings_[to], 0, code, fault);
  return code;
}

uint16_t FaultHost::Remove(const char* host) {
  FaultHost& self = Active();
  const Fault* fault = self.CountCall(HostCall::Remove);
  uint16_t code = fault != nullptr ? fault->code : self.inner_.remove(host);
  // An injected failure leaves the file on disk, so its name is kept for the destructor to remove.
  // A removal that reached the inner host clears the name whatever its result.
  if (fault == nullptr && self.staged_ == host) self.staged_.clear();
  self.Record(HostCall::Remove, host, self.openings_[host], 0, code, fault);
  return code;
}

// Only the standard output is redirected to the collected console text; other handles come from
// the inner host.
services::HostHandle FaultHost::StandardHandle(services::StandardHandle which) {
  if (which == services::StandardHandle::Output) return ConsoleHandle;
  return Active().inner_.standardHandle(which);
}

// The host arguments joined by one blank, on every host: the test's own command line is not
// the program's.
int FaultHost::CommandTail(int argc, char** argv, char* tail) {
  return services::JoinArguments(argc, argv, tail);
}

// Break handling is left out: neither this call nor HoldBreaks reaches the inner host, so the test
// process keeps its own.
void FaultHost::ArmBreaks() {}

void FaultHost::HoldBreaks(bool) {}

void FaultHost::Exit(int code) {
  FaultHost& self = Active();
  // The jump needs the frame of a Run still in progress, so an exit at any other time aborts
  // instead.
  if (!self.running_) {
    std::fprintf(stderr, "FaultHost: exit(%d) outside Run\n", code);
    std::abort();
  }
  self.CloseLeftHandles();
  // Keeps the low eight bits, as a process exit status does on POSIX: 256 becomes 0 and -1 becomes
  // 255.
  self.exitCode_ = code & 0xFF;
  // Control leaves the program's functions without returning through them, so the handles they
  // held were closed just above.
  std::longjmp(self.exitJump_, 1);
}

}  // namespace testsupport
