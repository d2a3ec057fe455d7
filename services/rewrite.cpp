#include "services/rewrite.h"

#include <cstring>

#include "services/breaks.h"
#include "services/io_status.h"

namespace services {
namespace {

bool Staged;
PathStr StagedName;  // the DOS name, as bound: a name is never mapped twice for one file
HostName StagedTarget;
HostName StagedTemp;

bool Mapped;
PathStr MappedName;
HostName MappedHost;

}  // namespace

uint16_t StageRewrite(const PathStr& name, HostHandle& h) {
  DiscardRewrite();
  HostName target;
  TheHost->mapName(name.ch, name.len, target);
  HostName temp;
  HoldBreak();  // a break right after the staging must find the staged file known
  uint16_t code = TheHost->stage(target, temp, h);
  if (code == 0) {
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
  if (!Mapped || !Equal(name, MappedName)) {
    TheHost->mapName(name.ch, name.len, MappedHost);
    Assign(MappedName, name);
    Mapped = true;
  }
  std::memcpy(host, MappedHost, sizeof host);
}

void CommitRewrite() {
  if (!Staged) return;
  HostHandle h = NoHandle;
  uint16_t code = TheHost->open(StagedTemp, Access::ReadWrite, h);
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
  HoldBreaksToTheEnd();  // once renamed, the image is the run's result, whatever it reports
  code = TheHost->replace(StagedTemp, StagedTarget);
  if (code != 0) {
    Fail(code);
    DiscardRewrite();
    return;
  }
  Staged = false;
  code = TheHost->flushFolder(StagedTarget);
  if (code != 0) Fail(code);
}

void DiscardRewrite() {
  if (!Staged) return;
  HoldBreak();
  TheHost->remove(StagedTemp);  // a name left behind is all a failure here can cost
  Staged = false;
  ReleaseBreak();
}

void ClearRewrite() {
  Staged = false;
  StagedName = PathStr{};
  StagedTarget[0] = '\0';
  StagedTemp[0] = '\0';
  Mapped = false;
  MappedName = PathStr{};
  MappedHost[0] = '\0';
}

}  // namespace services
