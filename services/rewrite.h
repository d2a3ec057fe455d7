// A file that a rewrite creates appears under its name whole or not at all: it is written under
// a temporary name beside its own, and renamed over its name only when it is committed. Until
// then a keyboard break, a termination signal or the end of the run removes it.
#pragma once

#include <cstdint>

#include "services/host.h"
#include "services/pstring.h"

namespace services {

/// Creates, exclusively, the temporary file that stands for the DOS name until CommitRewrite,
/// and opens it into h; 0 or the code of the failure. An earlier uncommitted rewrite is
/// discarded first.
uint16_t StageRewrite(const PathStr& name, HostHandle& h);

/// The host name under which the DOS name is opened: the temporary file while name is staged.
void HostNameFor(const PathStr& name, HostName& host);

/// Flushes the staged file to the device and renames it over its name (status rule apart: it
/// acts whatever IoStatus holds); a failure is recorded in IoStatus and removes the staged file.
void CommitRewrite();

/// Removes the staged file, if there is one, and stages nothing more.
void DiscardRewrite();

/// Puts the staging back to nothing staged (start-up).
void ClearRewrite();

}  // namespace services
