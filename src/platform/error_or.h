// The one way the operating-system seam reports failure: a value, or the system's error.
//
// A SystemError keeps what the call was (its operation, "open", "write", "dial tcp"), what
// it was about (a path, a name, an address) and the system's error number, and renders them
// as "<op> <subject>: <reason>". Nothing is allocated on success; an error's text is only
// put together when someone asks for it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace loam::platform {

// Where an error number comes from.
enum class ErrorDomain : unsigned char {
  None,   // no number: the text is the whole reason ("i/o timeout", a library's message)
  Posix,  // errno; the reason is the C library's text for it
  Win32,  // GetLastError or WSAGetLastError; the reason is the text the system gave
};

class SystemError {
 public:
  // `op` names the operation and must outlive the error (a string literal).
  // A failed call that set errno (or returned an errno value).
  static SystemError Posix(const char* op, int code) { return {op, ErrorDomain::Posix, code}; }
  static SystemError Posix(const char* op, std::string subject, int code) {
    return Posix(op, code).About(std::move(subject));
  }
  // A failure whose reason is a text of its own ("i/o timeout", "EOF", a library's message).
  static SystemError Text(const char* op, std::string reason) {
    SystemError e(op, ErrorDomain::None, 0);
    e.text_ = std::move(reason);
    return e;
  }
  static SystemError Text(const char* op, std::string subject, std::string reason) {
    return Text(op, std::move(reason)).About(std::move(subject));
  }
  // A failure with a number of `domain` and the system's text for it, already rendered.
  static SystemError Coded(const char* op, ErrorDomain domain, int code, std::string reason) {
    SystemError e(op, domain, code);
    e.text_ = std::move(reason);
    return e;
  }

  // Names what the operation was about: "open" + "/tmp/x" renders "open /tmp/x: ...". An
  // empty subject still counts ("open : ..."), as the system would print it.
  SystemError&& About(std::string subject) && {
    subject_ = std::move(subject);
    return std::move(*this);
  }
  SystemError About(std::string subject) const& {
    return SystemError(*this).About(std::move(subject));
  }
  // A step inside the operation, rendered before the reason: "listen tcp a:p: bind: ...".
  SystemError&& AtStep(const char* step) && {
    step_ = step;
    return std::move(*this);
  }

  const char* op() const { return op_; }
  const std::optional<std::string>& subject() const { return subject_; }
  ErrorDomain domain() const { return domain_; }
  // The error number (0 for ErrorDomain::None).
  int code() const { return code_; }
  // Whether this is errno `err` (a POSIX error number).
  bool Is(int err) const { return domain_ == ErrorDomain::Posix && code_ == err; }

  // The system's reason alone ("No such file or directory").
  std::string Reason() const {
    if (domain_ == ErrorDomain::Posix && text_.empty()) return std::strerror(code_);
    return text_;
  }
  // The whole text: "<op> <subject>: <step>: <reason>", each part only when present.
  std::string Message() const {
    std::string out = op_;
    if (subject_) {
      if (!out.empty()) out += ' ';
      out += *subject_;
    }
    if (!out.empty()) out += ": ";
    if (*step_) {
      out += step_;
      out += ": ";
    }
    out += Reason();
    return out;
  }

 private:
  SystemError(const char* op, ErrorDomain domain, int code)
      : op_(op), code_(code), domain_(domain) {}

  const char* op_;
  const char* step_ = "";
  std::optional<std::string> subject_;
  std::string text_;  // the reason when the number alone does not give it
  int code_;
  ErrorDomain domain_;
};

namespace detail {
// Reached when a caller takes the value of a failed ErrorOr, or the error of a successful
// one: a fault in the caller, so the program stops with the reason instead of reading
// memory that holds something else.
[[noreturn]] inline void errorOrMisused(const char* what, const SystemError* error) {
  std::fprintf(stderr, "internal error: %s%s%s\n", what, error ? ": " : "",
               error ? error->Message().c_str() : "");
  std::abort();
}
}  // namespace detail

// A value of type T, or the SystemError that kept it away. Must be looked at. Taking the
// value of an error (or the error of a value) stops the program.
template <class T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  ErrorOr(SystemError error)                                              // NOLINT: implicit
      : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *checkedValue(this); }
  const T& value() const& { return *checkedValue(this); }
  T&& value() && { return std::move(*checkedValue(this)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const SystemError& error() const& { return *checkedError(this); }
  SystemError&& error() && { return std::move(*checkedError(this)); }

 private:
  // The value or the error, held in `self` (this ErrorOr, const or not).
  template <class Self>
  static auto* checkedValue(Self* self) {
    if (auto* v = std::get_if<0>(&self->state_)) [[likely]]
      return v;
    detail::errorOrMisused("value of a failed result", std::get_if<1>(&self->state_));
  }
  template <class Self>
  static auto* checkedError(Self* self) {
    if (auto* e = std::get_if<1>(&self->state_)) [[likely]]
      return e;
    detail::errorOrMisused("error of a successful result", nullptr);
  }

  std::variant<T, SystemError> state_;
};

// Success without a value, or the SystemError.
template <>
class [[nodiscard]] ErrorOr<void> {
 public:
  ErrorOr() = default;
  ErrorOr(SystemError error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const SystemError& error() const& {
    if (!error_) [[unlikely]]
      detail::errorOrMisused("error of a successful result", nullptr);
    return *error_;
  }
  SystemError&& error() && {
    if (!error_) [[unlikely]]
      detail::errorOrMisused("error of a successful result", nullptr);
    return std::move(*error_);
  }

 private:
  std::optional<SystemError> error_;
};

}  // namespace loam::platform
