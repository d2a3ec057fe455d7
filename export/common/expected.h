// A value or the reason why there is none: the export code reports failures by value, as the
// rest of Pelkar is built without exceptions. A failure carries the errno that caused it beside
// its words, so that a decision (a retry for want of descriptors, say) is made on the code.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pelkar::exporter {

/// The reason for a failure, in words fit for a report, and the errno of the system's refusal
/// behind it (0 when the failure is not the system's: a bad input, say).
struct Failure {
  std::string reason;
  int error = 0;
};

/// Holds either a T or a Failure.
template <class T>
class Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Expected(Failure failure)                        // NOLINT
      : reason_(std::move(failure.reason)), error_(failure.error) {}
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& reason() const { return reason_; }
  int error() const { return error_; }
  /// The failure, to pass on as it is.
  Failure failure() const { return Failure{reason_, error_}; }

 private:
  std::optional<T> value_;
  std::string reason_;
  int error_ = 0;
};

/// Success, or the reason for a failure.
class Status {
 public:
  Status() = default;
  Status(Failure failure)  // NOLINT
      : failed_(true), reason_(std::move(failure.reason)), error_(failure.error) {}
  explicit operator bool() const { return !failed_; }
  const std::string& reason() const { return reason_; }
  int error() const { return error_; }
  Failure failure() const { return Failure{reason_, error_}; }

 private:
  bool failed_ = false;
  std::string reason_;
  int error_ = 0;
};

}  // namespace pelkar::exporter
