// Errors as values. A Status is either ok or an error text whose leading words
// name the step that failed ("open index: permission denied"); Result<T> is a
// value or such an error. Neither throws; no exception crosses an area's
// public interface.
//
// Thread-safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zv {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  static Status error(std::string msg) {
    Status s;
    s.err_ = std::move(msg);
    return s;
  }
  bool isOk() const { return !err_.has_value(); }
  // Lets ZV_RETURN_IF_ERROR treat Status and Result alike.
  const Status& status() const { return *this; }
  explicit operator bool() const { return isOk(); }
  // The error text; empty for ok.
  const std::string& message() const {
    static const std::string empty;
    return err_ ? *err_ : empty;
  }
  // "step: message"; ok stays ok.
  Status wrap(std::string_view step) const {
    if (isOk()) return *this;
    return error(std::string(step) + ": " + *err_);
  }

 private:
  std::optional<std::string> err_;
};

inline Status errorStatus(std::string msg) { return Status::error(std::move(msg)); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status err) : v_(std::move(err)) {  // NOLINT: implicit by design
    if (std::get<Status>(v_).isOk()) v_ = Status::error("internal: ok status used as error");
  }
  bool isOk() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return isOk(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &std::get<T>(v_); }
  const T* operator->() const { return &std::get<T>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T valueOr(T other) const& { return isOk() ? std::get<T>(v_) : std::move(other); }
  Status status() const { return isOk() ? Status::ok() : std::get<Status>(v_); }
  const std::string& message() const {
    static const std::string empty;
    return isOk() ? empty : std::get<Status>(v_).message();
  }
  Result wrap(std::string_view step) const& {
    if (isOk()) return *this;
    return std::get<Status>(v_).wrap(step);
  }

 private:
  std::variant<T, Status> v_;
};

}  // namespace zv

// Returns early from a function returning Status or Result<U> when expr fails.
#define ZV_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    auto zv_status_ = (expr);                        \
    if (!zv_status_.isOk()) return zv_status_.status(); \
  } while (0)
