// The checked-argument layer every built-in uses.
//
// A built-in receives its arguments unevaluated. Their count is checked before it runs,
// against the count in its registration entry (see registry.h). Args evaluates them in the
// calling environment and checks their kinds; each check records where it is written, so
// ErrFitType names the line of the check that failed. With it a built-in reads step for
// step like its description:
//
//   Result car(const Native&, Args& a) {      // {"car", car, Exactly(1), "(car list)"}
//     Token list = TRY(a.eval(0));
//     ...
//
// The count checks below are for the few built-ins whose count depends on the form of an
// argument (`define` of a name takes exactly one value).
#pragma once

#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "core/lisp.h"

namespace loam {

// The messages of the argument layer, in one place, so every built-in words a failed
// check the same way.
namespace argtext {
inline constexpr std::string_view kWrongCount = "Param number wrong @ ";  // then file:line
inline constexpr std::string_view kWrongType = "Param type wrong @ ";     // then file:line
// "<what> must be a <kind>, not <the value's kind>"
inline std::string MustBe(std::string_view what, std::string_view kind, const Token& got) {
  return std::string(what) + " must be a " + std::string(kind) + ", not " +
         std::string(TypeName(got.type));
}
// "not a <kind>: <the value printed>"
inline std::string NotA(std::string_view kind, const Token& got) {
  return "not a " + std::string(kind) + ": " + got.String();
}
// "index out of range [<index>] with length <length>"
inline std::string IndexOutOfRange(int64_t index, size_t length) {
  return "index out of range [" + std::to_string(index) + "] with length " + std::to_string(length);
}
}  // namespace argtext

class Args {
 public:
  Args(std::span<const Token> raw, Lisp* env) : raw_(raw), env_(env) {}
  // Arguments of a call in an analysed body: `nodes` are the arguments analysed for `env`,
  // one per raw argument, and evaluating one runs its node, with the same value and error.
  Args(std::span<const Token> raw, Lisp* env, const Node* const* nodes)
      : raw_(raw), env_(env), nodes_(nodes) {}

  size_t size() const { return raw_.size(); }
  bool empty() const { return raw_.empty(); }
  // The i-th argument as written (not evaluated).
  const Token& raw(size_t i) const { return raw_[i]; }
  std::span<const Token> all() const { return raw_; }
  // The calling environment. A built-in that asks for it may keep it (a closure, a child
  // scope, a task), so the environment is marked as escaped.
  Lisp* env() const {
    env_->markEscaped();
    return env_;
  }
  // The calling environment for use during the call only (lookups, evaluation, bindings):
  // not marked, so a built-in that keeps it or makes something that keeps it (a closure, a
  // child scope, a task) must use env() or mark it itself.
  Lisp* scope() const { return env_; }
  // Evaluates the arguments in order in the calling environment; the last value, or nil.
  Result evalSequence() const {
    Token last = NilToken;
    for (const Token& t : raw_) last = TRY(env_->Exec(t));
    return last;
  }

  // Count checks: ErrParaNum unless the count fits.
  Error count(size_t n, std::source_location at = std::source_location::current()) const {
    return raw_.size() == n ? Error() : ErrParaNum(at);
  }
  Error countBetween(size_t lo, size_t hi,
                     std::source_location at = std::source_location::current()) const {
    return raw_.size() >= lo && raw_.size() <= hi ? Error() : ErrParaNum(at);
  }
  Error countAtLeast(size_t n, std::source_location at = std::source_location::current()) const {
    return raw_.size() >= n ? Error() : ErrParaNum(at);
  }

  // Evaluates the i-th argument in the calling environment.
  Result eval(size_t i) const {
    if (nodes_) return RunNode(nodes_[i], env_);
    const Token& t = raw_[i];
    switch (t.type) {
      case Type::Nil:
      case Type::Int:
      case Type::Float:
      case Type::String:
        return t;  // values that evaluate to themselves
      case Type::Symbol:
        return env_->Symbol(t.sym);
      default:
        return env_->Exec(t);
    }
  }

  // Evaluates the i-th argument and requires a kind: ErrFitType otherwise.
  Outcome<int64_t> evalInt(size_t i, std::source_location at = std::source_location::current());
  Outcome<double> evalFloat(size_t i, std::source_location at = std::source_location::current());
  // An int or a float, as a double.
  Outcome<double> evalNumber(size_t i, std::source_location at = std::source_location::current());
  Outcome<std::string_view> evalString(size_t i,
                                       std::source_location at = std::source_location::current());
  // A list; its elements.
  Outcome<std::span<const Token>> evalList(
      size_t i, std::source_location at = std::source_location::current());
  // A list; the list token itself, for built-ins that share its storage.
  Result evalListToken(size_t i, std::source_location at = std::source_location::current());
  // A symbol, not evaluated (definitions and loops name things with raw symbols).
  Outcome<const Sym*> rawSymbol(size_t i,
                                std::source_location at = std::source_location::current()) const;
  // A function value: func, native or macro.
  Result evalCallable(size_t i, std::source_location at = std::source_location::current());
  // A native whose handle is a host object of type T: ErrFitType for any other value.
  template <class T>
  Outcome<T*> evalHandle(size_t i, std::source_location at = std::source_location::current()) {
    Token v = TRY(eval(i));
    if (auto* h = dynamic_cast<T*>(v.hostObject())) return h;
    return ErrFitType(at);
  }
  // The same, for a handle a script can name (`kind`, "file handle"): ErrFitType for a
  // value that is not a native, a fault "not a <kind>: <value>" for a native of another kind.
  template <class T>
  Outcome<T*> evalHandle(size_t i, std::string_view kind,
                         std::source_location at = std::source_location::current()) {
    Token v = TRY(eval(i));
    if (v.type != Type::Native) return ErrFitType(at);
    if (auto* h = dynamic_cast<T*>(v.hostObject())) return h;
    throw Fault(argtext::NotA(kind, v), at);
  }

 private:
  std::span<const Token> raw_;
  Lisp* env_;
  const Node* const* nodes_ = nullptr;
};

// Kind checks on values already evaluated.
Outcome<int64_t> requireInt(const Token& v,
                            std::source_location at = std::source_location::current());
Outcome<std::string_view> requireString(const Token& v,
                                        std::source_location at = std::source_location::current());
Outcome<std::span<const Token>> requireList(
    const Token& v, std::source_location at = std::source_location::current());

// Checked access to an element: a Fault (caught at the call boundary) when out of range.
const Token& elementAt(std::span<const Token> items, int64_t index,
                       std::source_location at = std::source_location::current());

}  // namespace loam
