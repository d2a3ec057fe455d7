/*
 * Raises the soft descriptor limit, reads it back, and shrinks a wanted worker count and batch
 * size until their estimated descriptors fit. Raise before reading, or the fit works from the
 * lower limit. A failed raise is silent and keeps the old limit.
 */
#include "export/batch/descriptors.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cerrno>

namespace pelkar::exporter {

#ifdef _WIN32

// Handles have no limit of their own on Windows (a process may hold about 16 million).
void RaiseDescriptorLimit() {}

std::size_t DescriptorLimit() {
  return std::size_t{1} << 20;
}

#else

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  // A hard limit above what the kernel allows one process (nr_open): as far as it goes.
  for (rlim_t want = limit.rlim_max / 2; want > limit.rlim_cur; want /= 2) {
    // Stopping above the present soft limit means a retry can't lower it.
    raised.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
}

std::size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  return static_cast<std::size_t>(limit.rlim_cur);
}

#endif

Fitted FitToDescriptors(std::size_t limit, Fitted want, std::size_t outputs) {
  constexpr std::size_t own = 16;
  const auto fits = [&](std::size_t workers, std::size_t batch) {
    const std::size_t program = own + 2 * workers + batch * outputs + 6;
    const std::size_t worker = own + batch * (outputs + 1) + 6;
    const std::size_t inFlight = workers * batch * outputs;
    return program <= limit && worker <= limit && inFlight + program <= limit;
  };
  // Clamped first, so a negative worker count can't wrap in the casts below.
  Fitted fitted{want.workers > 1 ? want.workers : 1, want.batch > 1 ? want.batch : 1};
  // Batches shrink before workers: limit 256, 8 workers, batch 16, 2 outputs gives batch 12 (192 +
  // 62 = 254). One of each is returned even if that doesn't fit.
  while (fitted.batch > 1 && !fits(static_cast<std::size_t>(fitted.workers), fitted.batch))
    --fitted.batch;
  while (fitted.workers > 1 && !fits(static_cast<std::size_t>(fitted.workers), 1)) --fitted.workers;
  return fitted;
}

bool ShortOfDescriptors(const InputResult& result) {
  return result.kind == InputResult::Kind::Failed &&
         (result.error == EMFILE || result.error == ENFILE);
}

}  // namespace pelkar::exporter
