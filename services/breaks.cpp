#include "services/breaks.h"

#include "services/host.h"

namespace services {
namespace {

bool Held;          // a step holds the breaks
bool HeldToTheEnd;  // a commit has begun: breaks wait for the end of the process

}  // namespace

void HoldBreak() {
  if (!Held && !HeldToTheEnd) TheHost->holdBreaks(true);
  Held = true;
}

void ReleaseBreak() {
  if (Held && !HeldToTheEnd) TheHost->holdBreaks(false);
  Held = false;
}

void HoldBreaksToTheEnd() {
  if (!HeldToTheEnd && !Held) TheHost->holdBreaks(true);
  HeldToTheEnd = true;
}

void ClearBreaks() {
  Held = false;
  HeldToTheEnd = false;
}

}  // namespace services
