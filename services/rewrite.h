// A file that a rewrite creates appears under its name whole or not at all: the host stages it
// (unnamed, or under a hidden name beside its own) and it takes its name only when it is
// committed. Until then a keyboard break, a termination signal or the end of the run removes
// it; from the commit's rename on, breaks wait for the end of the run.
#pragma once

#include <cstdint>

#include "services/host.h"
#include "services/pstring.h"

namespace services {

/// Stages the file that stands for the DOS name until CommitRewrite and opens it into h; 0 or
/// the code of the failure. An earlier uncommitted rewrite is discarded first.
uint16_t StageRewrite(const PathStr& name, HostHandle& h);

/// The host name under which the DOS name is opened: the staged file's while name is staged;
/// otherwise the name it was mapped to when last opened in this run (a name is mapped once, so
/// that a second opening reaches what the first one did, whatever a folder scan would give).
void HostNameFor(const PathStr& name, HostName& host);

/// Flushes the staged file to the device and puts it in the place of its name (status rule
/// apart: it acts whatever IoStatus holds); a failure is recorded in IoStatus. Breaks are held
/// from the rename to the end of the run. A failure before the rename removes the staged file;
/// a failure of the folder's flush after it leaves the new file in place, unconfirmed.
void CommitRewrite();

/// Removes the staged file, if there is one, and stages nothing more.
void DiscardRewrite();

/// Puts the staging and the mapped name back to nothing (start-up).
void ClearRewrite();

}  // namespace services
