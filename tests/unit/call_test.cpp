// Host code calling script functions: NativeEval as it is, and CallFunction with data.
#include "core/call.h"

#include <gtest/gtest.h>

#include <string>

namespace loam {
namespace {

class Opaque : public HostObject {};

Token evalOk(Lisp* env, const char* src) {
  Result r = env->Eval(src);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

std::string outcome(const Result& r) {
  return r.err ? "error: " + std::string(r.err.text()) : r.value.String();
}

TEST(NativeEval, HostValuesBecomeTokens) {
  Lisp* env = NewLisp("t");
  Token id = evalOk(env, "(lambda (x) x)");
  EXPECT_EQ(outcome(env->NativeEval({id, 5})), "5");
  EXPECT_EQ(outcome(env->NativeEval({id, 2.5})), "2.500000");
  EXPECT_EQ(outcome(env->NativeEval({id, "s"})), "\"s\"");
  EXPECT_EQ(outcome(env->NativeEval({id, new Opaque()})), "'native");
  EXPECT_EQ(outcome(env->NativeEval({id})), "()");
}

// A list handed to NativeEval is evaluated as a call; CallFunction hands it over as data.
TEST(NativeEval, ListsAndSymbolsNeedQuoting) {
  Lisp* env = NewLisp("t");
  Token id = evalOk(env, "(lambda (x) x)");
  Token list = evalOk(env, "'(1 2)");
  Token sym = Token::MakeSymbol("nosuch");
  EXPECT_EQ(outcome(env->NativeEval({id, list})), "error: Not a function: (1 2)\n    ( (1 2))");
  EXPECT_EQ(outcome(env->NativeEval({id, sym})), "error: Symbol not found: nosuch\n    ( nosuch)");
  EXPECT_EQ(outcome(CallFunction(env, id, {list})), "(1 2)");
  EXPECT_EQ(outcome(CallFunction(env, id, {sym})), "nosuch");
  Token fold = evalOk(env, "(quote '(3))");
  EXPECT_EQ(outcome(CallFunction(env, id, {fold})), "'(3)");
  EXPECT_EQ(outcome(CallFunction(env, id, {EmptyList, NilToken, 7})), "()");
}

TEST(CallFunction, NativesAndMacros) {
  Lisp* env = NewLisp("t");
  Token list = evalOk(env, "'(1 2)");
  EXPECT_EQ(outcome(CallFunction(env, evalOk(env, "car"), {list})), "1");
  Token twice = evalOk(env, "(macro (a) (list a a))");
  EXPECT_EQ(outcome(CallFunction(env, twice, {list})), "((1 2) (1 2))");
  Token sum = evalOk(env, "(lambda (...xs) xs)");
  TokenVec args{Token::MakeInt(1), list, Token::MakeSymbol("s")};
  EXPECT_EQ(outcome(CallFunction(env, sum, args)), "(1 (1 2) s)");
}

// A failing callback shows a context line with the empty call name.
TEST(CallFunction, ErrorsCarryAnEmptyCallName) {
  Lisp* env = NewLisp("t");
  Token fails = evalOk(env, "(lambda (s) (raise s))");
  EXPECT_EQ(outcome(CallFunction(env, fails, {"bad"})),
            "error: bad\n    (raise s)\n    ( \"bad\")");
  Token named = evalOk(env, "(define (g) (car '()))");
  EXPECT_EQ(outcome(CallFunction(env, named, {})), "error: Car empty list\n    (car '())\n    ()");
}

// The callback runs in the environment the host chose: free names resolve from there.
TEST(CallFunction, RunsInTheChosenEnvironment) {
  Lisp* env = NewLisp("t");
  Token f = evalOk(env, "(macro () (define made-here 1))");
  Lisp* inner = MakeEnv(env, Str::Make("inner"));
  ASSERT_FALSE(CallFunction(inner, f, {}).err);
  EXPECT_TRUE(inner->bindsHere(Sym::Intern("made-here")));
  EXPECT_FALSE(env->bindsHere(Sym::Intern("made-here")));
}

}  // namespace
}  // namespace loam
