// What publishing does the same with the groups of a batch on every host (publish.cpp,
// publish_win32.cpp, publish_steps.cpp): the folders visited once each, a group dropped. Over
// the publisher's types (publish.h), which it takes as they come.
#pragma once

#include <cstddef>

namespace services {

/// Calls each distinct folder of the groups' outputs once (those of placed groups only, when
/// placedOnly), in the order they come.
template <class Group, class Visit>
void EachFolder(Group* groups, size_t count, bool placedOnly, Visit visit) {
  for (size_t g = 0; g < count; ++g) {
    if (placedOnly && !groups[g].placed) continue;
    for (size_t k = 0; k < groups[g].count; ++k) {
      auto* folder = groups[g].outputs[k]->file.folder;
      if (folder == nullptr) continue;  // never staged
      bool seen = false;
      for (size_t h = 0; h <= g && !seen; ++h) {
        if (placedOnly && !groups[h].placed) continue;
        const size_t end = h == g ? k : groups[h].count;
        for (size_t j = 0; j < end && !seen; ++j)
          seen = groups[h].outputs[j]->file.folder == folder;
      }
      if (!seen) visit(*folder);
    }
  }
}

/// Drops every output of the group.
template <class Group>
void DropGroup(Group& g) {
  for (size_t k = 0; k < g.count; ++k) DropOutput(*g.outputs[k]);
}

}  // namespace services
