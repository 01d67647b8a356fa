// The value rules: printing, truth, equality and ordering.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/lisp.h"
#include "parser/parse.h"

namespace loam {
namespace {

// Scans and builds the tree, then returns the first top-level form unevaluated, so "'()" stays a
// quote form rather than the empty list; no error is checked, so the inputs must parse.
Token read(std::string_view text) {
  auto flat = Scan(text);
  auto tree = Tree(flat.value);
  return tree.value.at(0);
}

// A fresh interpreter for each call; an evaluation error fails the test, but whatever value the
// result holds is still returned.
Token evalIn(std::string_view text) {
  Lisp* env = NewLisp("test");
  Result r = env->Eval(text);
  EXPECT_FALSE(r.err) << r.err.text();
  return r.value;
}

TEST(TokenString, PrintedForms) {
  // Floats print with six fixed decimals, so 1e20 is written out in full, and -0.0 keeps its sign.
  EXPECT_EQ(Token::MakeFloat(0.1).String(), "0.100000");
  EXPECT_EQ(Token::MakeFloat(3).String(), "3.000000");
  EXPECT_EQ(Token::MakeFloat(-0.0).String(), "-0.000000");
  EXPECT_EQ(Token::MakeFloat(1e20).String(), "100000000000000000000.000000");
  EXPECT_EQ(Token::MakeFloat(std::numeric_limits<double>::infinity()).String(), "+Inf");
  EXPECT_EQ(Token::MakeFloat(-std::numeric_limits<double>::infinity()).String(), "-Inf");
  EXPECT_EQ(Token::MakeFloat(std::nan("")).String(), "NaN");
  EXPECT_EQ(Token::MakeInt(-3).String(), "-3");
  // The inner quote is not escaped; the text is only wrapped in quotes.
  EXPECT_EQ(Token::MakeString("a\"b").String(), "\"a\"b\"");
  EXPECT_EQ(NilToken.String(), "");
  EXPECT_EQ(EmptyList.String(), "()");
  EXPECT_EQ(Token::MakeOperator('(').String(), "unknown_token");
  EXPECT_EQ(Token::MakeHost(nullptr).String(), "'native");
  EXPECT_EQ(evalIn("println").String(), "println");
  EXPECT_EQ(evalIn("(lambda (x y) (f x y))").String(), "(lambda (x y) (f x y))");
  // A lambda with several body forms prints them wrapped in one begin.
  EXPECT_EQ(evalIn("(lambda (x) a b)").String(), "(lambda (x) (begin a b))");
  // The macro's second list follows the parameters with no space, and prints as () when it is
  // absent.
  EXPECT_EQ(evalIn("(macro (a b) (a) (list a b))").String(), "(macro (a b)(a) (list a b))");
  EXPECT_EQ(evalIn("(macro (a b) (list a b))").String(), "(macro (a b)() (list a b))");
}

TEST(TokenBool, Truth) {
  // Zero of either sign, the empty string and the empty list are false; NaN, a host token, the
  // string "0" and the quote form of () are true.
  for (const char* falsy : {"0", "0.0", "-0.0", "\"\"", "()"})
    EXPECT_FALSE(read(falsy).Bool()) << falsy;
  EXPECT_FALSE(NilToken.Bool());
  for (const char* truthy : {"x", "\"0\"", "'()", "1", "0.5"})
    EXPECT_TRUE(read(truthy).Bool()) << truthy;
  EXPECT_TRUE(Token::MakeFloat(std::nan("")).Bool());
  EXPECT_TRUE(Token::MakeHost(nullptr).Bool());
}

TEST(TokenEq, Equality) {
  EXPECT_TRUE(read("(1 (2 \"a\"))").Eq(read("(1 (2 \"a\"))")));
  // Equality needs the same type, so 1 and 1.0 differ, while 0.0 and -0.0 compare equal and NaN
  // never equals itself.
  EXPECT_FALSE(read("1").Eq(read("1.0")));
  EXPECT_TRUE(read("0.0").Eq(read("-0.0")));
  EXPECT_FALSE(Token::MakeFloat(std::nan("")).Eq(Token::MakeFloat(std::nan(""))));
  EXPECT_FALSE(read("(1 2)").Eq(read("'(1 2)")));
  Token car = evalIn("car");
  // A built-in is not equal even to itself; lambdas with the same text are equal within one
  // interpreter but not across two.
  EXPECT_FALSE(car.Eq(car));
  Lisp* env = NewLisp("test");
  Result f = env->Eval("(lambda (x) x)");
  Result g = env->Eval("(lambda (x) x)");
  EXPECT_TRUE(f.value.Eq(g.value));
  Result h = NewLisp("other")->Eval("(lambda (x) x)");
  EXPECT_FALSE(f.value.Eq(h.value));
}

TEST(TokenCmp, OrderingIsDecidedByTheReceiver) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The receiver's type decides: a string against a number gives 1, a number against a string
  // gives 0, and a symbol against a number gives 0. Mixed numbers compare by value (2 against 1.5
  // gives 1). Lists compare element by element and then by length, so (1 2) against (1 2 3) gives
  // -1.
  const Case cases[] = {
      {"\"a\"", "5", 1}, {"5", "\"a\"", 0},     {"(1 2)", "(1 2 3)", -1},  {"(2)", "(1 5)", 1},
      {"2", "1.5", 1},   {"1.5", "2", -1},      {"\"b\"", "\"a\"", 1},     {"(1)", "\"a\"", 1},
      {"x", "1", 0},     {"(1 2)", "(1 2)", 0}, {"\"ab\"", "\"abc\"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.a).Cmp(read(c.b)), c.expected) << c.a << " " << c.b;
  // NaN compared with any number yields 0.
  EXPECT_EQ(Token::MakeFloat(std::nan("")).Cmp(Token::MakeInt(1)), 0);
}

// A result carries its error in the token's own bytes; nothing may leak between the two.
Result passOn(Result r) {
  // TRY returns the failed result at once; otherwise it unwraps the value.
  Token t = TRY(r);
  return Token::MakeInt(t.i + 1);
}

TEST(ResultRepresentation, ErrorsAndValuesStayApart) {
  Result ok = Token::MakeInt(41);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.err.text(), "");
  EXPECT_EQ(passOn(ok).value.i, 42);

  Result failed = Fail("broken");
  EXPECT_FALSE(failed);
  EXPECT_EQ(Error(failed.err).text(), "broken");
  EXPECT_EQ(passOn(failed).err.text(), "broken");

  Result none = Error();  // an empty error is a success with nil
  EXPECT_TRUE(none);
  EXPECT_EQ(none.value.type, Type::Nil);
  Result copied = ok.err;  // passing on "no error" gives nil, never the value
  EXPECT_EQ(copied.value.type, Type::Nil);
}

TEST(TokenString, DeeplyNestedValuesNeverCrashPrinting) {
  Token t = EmptyList;
  // Each pass wraps t in a one-element list, building nesting one million deep to check that
  // printing does not exhaust the stack.
  for (int i = 0; i < 1000000; ++i) t = Token::MakeList({&t, 1});
  std::string s = t.String();
  EXPECT_GT(s.size(), 1000u);
  (void)t.Eq(t);  // too deep to compare fully, but it must not crash
  (void)t.Cmp(t);
}

}  // namespace
}  // namespace loam
