// Holding back the keyboard break and the termination signals over the host, so that a step can
// finish first. The staging of a rewrite holds them around its own steps; the run holds them from
// a commit to its end.
#pragma once

namespace services {

/// Holds back a keyboard break (and the termination signals) until ReleaseBreak. Holds do not
/// nest: a hold already held is left as it is, and one release lets it go.
void HoldBreak();
void ReleaseBreak();

/// Holds breaks back until the process ends: from a commit on, whatever the run reports.
void HoldBreaksToTheEnd();

/// No hold, none to the end (start-up).
void ClearBreaks();

}  // namespace services
