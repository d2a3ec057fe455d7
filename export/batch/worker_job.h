// The work of a worker: the run's settings and a batch of jobs in their byte form
// (protocol.h) in, each input's outputs staged and flushed there (export_input.h), and out an
// answer for each job, its result's bytes with the descriptors of its staged files. A function
// of bytes alone, so that a worker started anew (where there is no fork) does the same work.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/batch/workers.h"

namespace pelkar::exporter {

/// Works the jobs under the settings and answers each, in order; a job or settings that do not
/// read fail their inputs.
std::vector<WorkerPool::Answer> WorkOnBatch(std::string_view settings,
                                            std::span<const std::string> jobs);

}  // namespace pelkar::exporter
