// The descriptor budget of a run: the limit raised as far as it goes, the workers and batches
// fitted to what there is, and the one decision on a shortage: an input that failed for want
// of descriptors may well succeed in a smaller batch.
#pragma once

#include <cstddef>

#include "export/batch/protocol.h"

namespace pelkar::exporter {

/// Raises the soft limit of open descriptors to the hard one, as far as the system allows.
void RaiseDescriptorLimit();
/// The descriptors this process may have open at once (the soft limit).
std::size_t DescriptorLimit();

/// Workers and the inputs of a batch.
struct Fitted {
  int workers = 1;
  std::size_t batch = 1;
};
/// The most workers (up to want.workers) and the largest batch (up to want.batch) whose
/// descriptors fit limit, each input of a batch staging outputs files. A staged output holds a
/// descriptor in its worker, in flight (counted against the user's limit) and in the program
/// while its batch is published; each process keeps some for its own (the console, the
/// channels, the input read, the folders of a batch). At least one of each.
Fitted FitToDescriptors(std::size_t limit, Fitted want, std::size_t outputs);

/// True when the input failed because a process could open no more files (EMFILE, ENFILE): it
/// may well succeed in a smaller batch.
bool ShortOfDescriptors(const InputResult& result);

}  // namespace pelkar::exporter
