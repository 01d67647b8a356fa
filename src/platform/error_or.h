// The one way the operating-system seam reports failure: a value, or the system's error.
//
// A SystemError keeps what the call was (its operation, "open", "write", "dial tcp"), what
// it was about (a path, a name, an address) and the system's error number, and renders them
// as "<op> <subject>: <reason>". Nothing is allocated on success; an error's text is only
// put together when someone asks for it.
#pragma once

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

// A value of type T, or the SystemError that kept it away. Must be looked at.
template <class T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  ErrorOr(SystemError error)                                              // NOLINT: implicit
      : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const SystemError& error() const& { return *std::get_if<1>(&state_); }
  SystemError&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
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
  const SystemError& error() const& { return *error_; }
  SystemError&& error() && { return std::move(*error_); }

 private:
  std::optional<SystemError> error_;
};

}  // namespace loam::platform
