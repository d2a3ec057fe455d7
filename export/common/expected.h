// A value or the reason why there is none: the export code reports failures by value, as the
// rest of Pelkar is built without exceptions.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pelkar::exporter {

/// The reason for a failure, in words fit for a report.
struct Failure {
  std::string reason;
};

/// Holds either a T or a Failure.
template <class T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}                    // NOLINT: implicit by design
  Expected(Failure failure) : reason_(std::move(failure.reason)) {}  // NOLINT
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& reason() const { return reason_; }

 private:
  std::optional<T> value_;
  std::string reason_;
};

/// Success, or the reason for a failure.
class Status {
 public:
  Status() = default;
  Status(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}  // NOLINT
  explicit operator bool() const { return !failed_; }
  const std::string& reason() const { return reason_; }

 private:
  bool failed_ = false;
  std::string reason_;
};

}  // namespace pelkar::exporter
