// Where an output's bytes go, piece by piece and in order: a staged file, or memory.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "export/common/expected.h"

namespace pelkar::exporter {

/// Takes an output's bytes in order; a failure (a full disk, say) says why, in a report's words.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Put(std::span<const unsigned char> bytes) = 0;
};

/// Writes a whole output into a sink: its bytes in order, or the first failure (the sink's, or
/// the writer's own).
using OutputWriter = std::function<Status(ByteSink& sink)>;

/// Collects the bytes in memory.
class VectorSink : public ByteSink {
 public:
  Status Put(std::span<const unsigned char> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<unsigned char>& bytes() { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace pelkar::exporter
