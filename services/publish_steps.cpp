// The steps of publishing that every host takes alike.
#include "services/publish.h"
#include "services/publish_groups.h"

namespace services {

// A failed flush is charged to groups by a second walk that matches outputs by folder; placed
// stays true, so the remaining folders are still flushed.
void FlushBatch(PublishGroup* groups, size_t count) {
  EachFolder(groups, count, true, [&](StagingFolder& f) {
    const int err = FlushFolder(f);
    if (err == 0) return;
    for (size_t g = 0; g < count; ++g) {
      PublishGroup& group = groups[g];
      // A group spanning two failing folders keeps the first one's error.
      if (!group.placed || group.error != 0) continue;
      for (size_t k = 0; k < group.count; ++k) {
        if (group.outputs[k]->file.folder != &f) continue;
        group.error = err;
        group.step = PublishStep::FlushFolder;
        group.failed = k;
        break;
      }
    }
  });
}

void PublishBatch(PublishGroup* groups, size_t count) {
  PrepareBatch(groups, count);
  PlaceBatch(groups, count);
  // Comes last because it visits only groups already marked placed.
  FlushBatch(groups, count);
}

}  // namespace services
