#include "services/rewrite.h"

#include <cstring>

#include "services/io_status.h"
#include "services/run.h"

namespace services {
namespace {

bool Staged;
PathStr StagedName;  // the DOS name, as bound: a name is never mapped twice for one file
HostName StagedTarget;
HostName StagedTemp;

}  // namespace

uint16_t StageRewrite(const PathStr& name, HostHandle& h) {
  DiscardRewrite();
  HostName target;
  TheHost->mapName(name.ch, name.len, target);
  HostName temp;
  HoldBreak();  // a break right after the create must find the file guarded
  uint16_t code = TheHost->createBeside(target, temp, h);
  if (code == 0) {
    GuardFile(temp);
    Staged = true;
    Assign(StagedName, name);
    std::memcpy(StagedTarget, target, sizeof target);
    std::memcpy(StagedTemp, temp, sizeof temp);
  }
  ReleaseBreak();
  return code;
}

void HostNameFor(const PathStr& name, HostName& host) {
  if (Staged && Equal(name, StagedName)) {
    std::memcpy(host, StagedTemp, sizeof host);
    return;
  }
  TheHost->mapName(name.ch, name.len, host);
}

void CommitRewrite() {
  if (!Staged) return;
  HostHandle h = NoHandle;
  uint16_t code = TheHost->open(StagedTemp, HostAccess::ReadWrite, h);
  if (code == 0) {
    code = TheHost->flush(h);
    uint16_t closed = TheHost->close(h);
    if (code == 0) code = closed;
  }
  if (code != 0) {
    Fail(code);
    DiscardRewrite();
    return;
  }
  HoldBreak();  // once renamed, the file is no longer a break's to remove
  code = TheHost->replace(StagedTemp, StagedTarget);
  if (code == 0) {
    GuardFile("");
    Staged = false;
  }
  ReleaseBreak();
  if (code != 0) {
    Fail(code);
    DiscardRewrite();
  }
}

void DiscardRewrite() {
  if (!Staged) return;
  RemoveGuardedFile();
  Staged = false;
}

void ClearRewrite() {
  Staged = false;
  StagedName = PathStr{};
  StagedTarget[0] = '\0';
  StagedTemp[0] = '\0';
}

}  // namespace services
