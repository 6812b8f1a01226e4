// Errors as values. A Status is either ok or an error text whose leading words
// name the step that failed ("open index: permission denied"); Result<T> is a
// value or such an error. Neither throws; no exception crosses an area's
// public interface.
//
// Every error also carries a StatusCode saying what kind of failure it is, so
// callers decide on the code (isNotFound(), isBusy() ...) and never on the
// text. The code survives wrap(): only the text grows. An error made without
// a code (Status::error(msg)) has the generic code.
//
// Thread-safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zv {

// What kind of failure an error is. `ok` only for ok statuses; `generic` for
// every error that names no more specific kind.
enum class StatusCode : unsigned char {
  ok,
  generic,
  notFound,          // the thing asked for does not exist
  invalidArgument,   // the request itself is malformed or refused as given
  busy,              // held by someone else right now (a lock, a limit); may pass later
  timeout,           // a wait limit ran out
  ioError,           // the operating system refused a read, write or open
  permissionDenied,  // the operating system refused access
  corruption,        // stored data is damaged; retrying will not help
  closed,            // the object or connection was already closed
  exhausted,         // a resource limit of the system is reached (watches, space)
  notSupported,      // a well-formed request this system does not offer
};

// The predicates shared by Status and Result<T>; D provides code().
template <class D>
class StatusPredicates {
 public:
  bool isNotFound() const { return c() == StatusCode::notFound; }
  bool isInvalidArgument() const { return c() == StatusCode::invalidArgument; }
  bool isBusy() const { return c() == StatusCode::busy; }
  bool isTimeout() const { return c() == StatusCode::timeout; }
  bool isIOError() const { return c() == StatusCode::ioError; }
  bool isPermissionDenied() const { return c() == StatusCode::permissionDenied; }
  bool isCorruption() const { return c() == StatusCode::corruption; }
  bool isClosed() const { return c() == StatusCode::closed; }
  bool isExhausted() const { return c() == StatusCode::exhausted; }
  bool isNotSupported() const { return c() == StatusCode::notSupported; }

 private:
  StatusCode c() const { return static_cast<const D*>(this)->code(); }
};

class [[nodiscard]] Status : public StatusPredicates<Status> {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  static Status error(std::string msg) { return error(StatusCode::generic, std::move(msg)); }
  static Status error(StatusCode code, std::string msg) {
    Status s;
    s.err_ = std::move(msg);
    s.code_ = code == StatusCode::ok ? StatusCode::generic : code;
    return s;
  }
  static Status notFound(std::string msg) { return error(StatusCode::notFound, std::move(msg)); }
  static Status invalidArgument(std::string msg) {
    return error(StatusCode::invalidArgument, std::move(msg));
  }
  static Status busy(std::string msg) { return error(StatusCode::busy, std::move(msg)); }
  static Status timeout(std::string msg) { return error(StatusCode::timeout, std::move(msg)); }
  static Status ioError(std::string msg) { return error(StatusCode::ioError, std::move(msg)); }
  static Status permissionDenied(std::string msg) {
    return error(StatusCode::permissionDenied, std::move(msg));
  }
  static Status corruption(std::string msg) {
    return error(StatusCode::corruption, std::move(msg));
  }
  static Status closed(std::string msg) { return error(StatusCode::closed, std::move(msg)); }
  static Status exhausted(std::string msg) { return error(StatusCode::exhausted, std::move(msg)); }
  static Status notSupported(std::string msg) {
    return error(StatusCode::notSupported, std::move(msg));
  }
  bool isOk() const { return !err_.has_value(); }
  StatusCode code() const { return code_; }
  // The same error with another code (ok stays ok); the text is kept.
  Status withCode(StatusCode code) const {
    if (isOk()) return *this;
    return error(code, *err_);
  }
  // Lets ZV_RETURN_IF_ERROR treat Status and Result alike.
  const Status& status() const { return *this; }
  explicit operator bool() const { return isOk(); }
  // The error text; empty for ok.
  const std::string& message() const {
    static const std::string empty;
    return err_ ? *err_ : empty;
  }
  // "step: message"; ok stays ok; the code is kept.
  Status wrap(std::string_view step) const {
    if (isOk()) return *this;
    return error(code_, std::string(step) + ": " + *err_);
  }

 private:
  std::optional<std::string> err_;
  StatusCode code_ = StatusCode::ok;
};

inline Status errorStatus(std::string msg) { return Status::error(std::move(msg)); }
inline Status errorStatus(StatusCode code, std::string msg) {
  return Status::error(code, std::move(msg));
}

// Drops an error on purpose, where neither passing it on nor logging it is
// right; `why` says why (for the reader; it is not used).
inline void ignoreError(const Status&, std::string_view why) {}

template <class T>
class [[nodiscard]] Result : public StatusPredicates<Result<T>> {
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
  StatusCode code() const { return isOk() ? StatusCode::ok : std::get<Status>(v_).code(); }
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

template <class T>
void ignoreError(const Result<T>&, std::string_view why) {}

}  // namespace zv

// Returns early from a function returning Status or Result<U> when expr fails.
#define ZV_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    auto zv_status_ = (expr);                        \
    if (!zv_status_.isOk()) return zv_status_.status(); \
  } while (0)
