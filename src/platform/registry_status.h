// How both sides of the registry pass an operation's outcome between the steps of a call:
// a plain number and text, cheap to hand around, turned into a SystemError (in the Win32
// domain, with no operation in front: the texts callers compare are the fixed ones) by the
// public functions. Included by each system's registry.cpp only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/registry.h"

namespace loam::platform::registry {

struct Status {
  uint32_t code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

template <class T>
struct Outcome {
  T value{};
  Status status;
  bool ok() const { return status.ok(); }
};

inline Status Fail(uint32_t code, std::string_view text) { return {code, std::string(text)}; }
inline Status NotFound() { return Fail(kNotFound, kNotFoundText); }
inline Status AccessDenied() { return Fail(kAccessDenied, kAccessDeniedText); }
inline Status UnexpectedType() { return Fail(kUnexpectedType, kUnexpectedTypeText); }

inline SystemError ErrorOf(const Status& st) {
  return SystemError::Coded("", ErrorDomain::Win32, static_cast<int>(st.code), st.text);
}
inline ErrorOr<void> ResultOf(const Status& st) {
  if (st.ok()) return {};
  return ErrorOf(st);
}
template <class T>
ErrorOr<T> ResultOf(Outcome<T>&& out) {
  if (!out.ok()) return ErrorOf(out.status);
  return std::move(out.value);
}

// Whether a key path names its root itself.
inline bool NamesRoot(std::string_view path) { return path.empty() || path == "\\"; }

}  // namespace loam::platform::registry
