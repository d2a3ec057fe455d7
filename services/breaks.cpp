#include "services/breaks.h"

#include "services/host.h"

namespace services {
namespace {

int BreakHolds;     // HoldBreak calls not yet released
bool HeldToTheEnd;  // a commit has begun: breaks wait for the end of the process

}  // namespace

void HoldBreak() {
  if (BreakHolds++ == 0 && !HeldToTheEnd) TheHost->holdBreaks(true);
}

void ReleaseBreak() {
  if (BreakHolds > 0 && --BreakHolds == 0 && !HeldToTheEnd) TheHost->holdBreaks(false);
}

void HoldBreaksToTheEnd() {
  if (!HeldToTheEnd && BreakHolds == 0) TheHost->holdBreaks(true);
  HeldToTheEnd = true;
}

void ClearBreaks() {
  BreakHolds = 0;
  HeldToTheEnd = false;
}

}  // namespace services
