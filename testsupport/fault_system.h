// A table of file-system calls for the tests (services/system.h) that wraps the system's own and
// makes its calls fail on demand: the N-th call of a kind fails once, or from then on every call
// of that kind (persistently), with a chosen errno; or it runs another run's step just before a
// call. It counts and records every call. Standing refusals make the file system one without
// unnamed files, without hard links or without the exchange of two names, as some file systems
// are (FAT, network and FUSE file systems).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/system.h"

namespace testsupport {

using services::SystemCall;
using services::SystemCallKinds;
using services::SystemCallName;

/// One failure to make: the nth call of kind (counted from 1) fails with error, and with
/// persistent every later call of that kind too. A failing call does nothing (a close closes:
/// the descriptor is gone either way).
struct SystemFault {
  SystemCall kind;
  int nth;
  int error;
  bool persistent = false;
};

/// What the file system refuses, whatever the count.
struct Refusals {
  bool unnamedFiles = false;  // openat with O_TMPFILE: EOPNOTSUPP
  bool links = false;         // linkat: EPERM
  bool exchange = false;      // renameat with RENAME_EXCHANGE: EINVAL
  bool noReplace = false;     // renameat with RENAME_NOREPLACE: EINVAL
};

/// One call as the table saw it.
struct SystemCallRecord {
  SystemCall kind;
  int nth;           // among the calls of its kind
  std::string what;  // the path, or the descriptor, it was given
  int error;         // what it failed with, 0 when it did not
  bool injected;
};

/// Installs itself as services::TheSystem for its lifetime and puts the previous table back
/// afterwards. Only one may exist at a time.
class FaultSystem {
 public:
  FaultSystem();
  ~FaultSystem();
  FaultSystem(const FaultSystem&) = delete;
  FaultSystem& operator=(const FaultSystem&) = delete;

  /// Failures to make from now on; several may be given. Counts and the record start anew.
  void Start(const std::vector<SystemFault>& faults, const Refusals& refusals = {});
  /// From now on, a process forked from this one (a worker) is ended by SIGKILL at its own nth
  /// call of the table (counted from 1 in each process); with once, only the first process to
  /// get there. 0: none.
  void KillForkedAt(int nth, bool once);
  /// The most calls that one forked process made since KillForkedAt (or Start).
  int MostForkedCalls() const;
  /// Runs act once, just before the nth call of kind (counted from 1) since Start, with the
  /// table this one wraps in place: its own calls are neither counted nor failed. Another run's
  /// step between two of this one's, say. Start forgets them.
  void Before(SystemCall kind, int nth, std::function<void()> act);
  /// The calls of kind since Start.
  int Count(SystemCall kind) const { return counts_[static_cast<size_t>(kind)]; }
  /// Every call since Start, in order.
  const std::vector<SystemCallRecord>& Trace() const { return trace_; }
  /// How many calls were made to fail since Start (refusals not counted).
  int Injected() const { return injected_; }

 private:
  static FaultSystem& Active();
  // Counts a call; the errno to fail it with (refusal when none is injected), or 0.
  int Enter(SystemCall kind, const std::string& what, int refusal);
  void Leave(int error);

  // The table's entry of a type: Wrap<Type>::Call<kind, Shape, member>.
  template <class Type>
  struct Wrap;

  const services::System& inner_;
  const services::System* previous_;
  services::System table_;
  std::vector<SystemFault> faults_;
  struct Step {
    SystemCall kind;
    int nth;
    std::function<void()> act;
  };
  std::vector<Step> steps_;
  Refusals refusals_;
  std::array<int, SystemCallKinds> counts_{};
  // Shared with the forked processes: whether one was ended, and the most calls one made.
  struct Forked {
    int killed;
    int most;
  };
  Forked* forked_ = nullptr;
  pid_t self_ = 0;
  pid_t counting_ = 0;  // the process counted in calls_
  int calls_ = 0;
  int killAt_ = 0;
  bool killOnce_ = true;
  std::vector<SystemCallRecord> trace_;
  int injected_ = 0;
};

}  // namespace testsupport
