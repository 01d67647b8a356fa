// Arithmetic: + - * / %. Ints wrap around modulo 2^64; an int meeting a float becomes a
// double. The int paths allocate nothing: they run in every loop of every script.
#include <cstdint>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

static constexpr std::string_view kDivisionByZero = "integer division by zero";
static constexpr std::string_view kRemainderByZero = "integer remainder by zero";

// Wrapping int arithmetic, done on unsigned values so that overflow is defined.
static int64_t wrapAdd(int64_t x, int64_t y) {
  return static_cast<int64_t>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
}
static int64_t wrapSub(int64_t x, int64_t y) {
  return static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
}
static int64_t wrapMul(int64_t x, int64_t y) {
  return static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
}

static bool isNumber(const Token& v) { return v.type == Type::Int || v.type == Type::Float; }
static double asDouble(const Token& v) {
  return v.type == Type::Int ? static_cast<double>(v.i) : v.f;
}

// The sum of two numbers: an int for two ints, else a float.
static Token addNumbers(const Token& x, const Token& y) {
  if (x.type == Type::Int && y.type == Type::Int) return Token::MakeInt(wrapAdd(x.i, y.i));
  return Token::MakeFloat(asDouble(x) + asDouble(y));
}

// Strings concatenate: every further operand must be a string too.
static Result addStrings(Args& a, const Token& first, const Token& second) {
  std::string out(first.text());
  out += second.text();
  for (size_t i = 2; i < a.size(); ++i) out += TRY(a.evalString(i));
  return Token::MakeString(out);
}

// Lists join into a new list: every further operand must be a list too.
static Result addLists(Args& a, const Token& first, const Token& second) {
  ListBuilder out(first.size() + second.size());
  for (const Token& t : first.items()) out.push(t);
  for (const Token& t : second.items()) out.push(t);
  for (size_t i = 2; i < a.size(); ++i)
    for (const Token& t : TRY(a.evalList(i))) out.push(t);
  return out.build();
}

// Adds numbers, or joins strings or lists. Two or more operands, all of them combined.
static Result add(const Native&, Args& a) {
  Token x = TRY(a.eval(0));
  Token y = TRY(a.eval(1));
  if (x.type == Type::Int && y.type == Type::Int && a.size() == 2) [[likely]]
    return Token::MakeInt(wrapAdd(x.i, y.i));
  if (isNumber(x) && isNumber(y)) {
    Token sum = addNumbers(x, y);
    for (size_t i = 2; i < a.size(); ++i) {
      Token v = TRY(a.eval(i));
      if (!isNumber(v)) return ErrFitType();
      sum = addNumbers(sum, v);
    }
    return sum;
  }
  if (x.type == Type::String && y.type == Type::String) return addStrings(a, x, y);
  if (x.type == Type::List && y.type == Type::List) return addLists(a, x, y);
  return ErrFitType();
}

// The two-operand arithmetic of - * / (the table asks for exactly two): both evaluated, then int
// with int goes to intOp, any pair with a float to floatOp on doubles. Kept free of wrappers: it is
// hot.
template <class IntOp, class FloatOp>
static Result arithmetic(Args& a, IntOp intOp, FloatOp floatOp,
                         std::source_location at = std::source_location::current()) {
  Result x = a.eval(0);
  if (x.err) [[unlikely]]
    return x.err;
  Result y = a.eval(1);
  if (y.err) [[unlikely]]
    return y.err;
  if (x.value.type == Type::Int && y.value.type == Type::Int) [[likely]]
    return intOp(x.value.i, y.value.i);
  if (!isNumber(x.value) || !isNumber(y.value)) return ErrFitType(at);
  return Token::MakeFloat(floatOp(asDouble(x.value), asDouble(y.value)));
}

static Result subtract(const Native&, Args& a) {
  return arithmetic(
      a, [](int64_t x, int64_t y) -> Result { return Token::MakeInt(wrapSub(x, y)); },
      [](double x, double y) { return x - y; });
}

static Result multiply(const Native&, Args& a) {
  return arithmetic(
      a, [](int64_t x, int64_t y) -> Result { return Token::MakeInt(wrapMul(x, y)); },
      [](double x, double y) { return x * y; });
}

// Int division truncates toward zero; the smallest int divided by -1 wraps to itself.
// Float division follows IEEE-754: dividing by zero gives an infinity or NaN.
static Result divide(const Native&, Args& a) {
  return arithmetic(
      a,
      [](int64_t x, int64_t y) -> Result {
        if (y == 0) return Fail(kDivisionByZero);
        if (y == -1) return Token::MakeInt(wrapSub(0, x));
        return Token::MakeInt(x / y);
      },
      [](double x, double y) { return x / y; });
}

// The remainder of truncated division, with the sign of the dividend. Ints only.
static Result remainder(const Native&, Args& a) {
  Token xv = TRY(a.eval(0));
  Token yv = TRY(a.eval(1));
  int64_t x = TRY(requireInt(xv));
  int64_t y = TRY(requireInt(yv));
  if (y == 0) return Fail(kRemainderByZero);
  if (y == -1) return Token::MakeInt(0);
  return Token::MakeInt(x % y);
}

static const BuiltinDef kCompute[] = {
    {"+", add, AtLeast(2), "(+ a b ...) -> the sum of numbers, or the strings or lists joined",
     Doc{.args = "a, b ...: all numbers (int or float), all strings, or all lists",
         .returns = "For numbers, their sum: an int when all are ints (wrapping around on\n"
                    "overflow), else a float. For strings, one string of them all. For lists, one\n"
                    "new list of all their elements; the lists given are not changed.",
         .errors = "\"Param type wrong\" when the kinds do not match (a string and a number).",
         .example = "(list (+ 1 2 3) (+ 1 2.5) (+ \"ab\" \"cd\") (+ '(1) '(2 3)))",
         .shows = "=> (6 3.500000 \"abcd\" (1 2 3))"}},
    {"-", subtract, Exactly(2), "(- a b) -> a minus b",
     Doc{.args = "a: int or float\nb: int or float",
         .returns = "a minus b: an int for two ints (wrapping around), else a float. There is no\n"
                    "unary minus: write (- 0 x), or a negative literal.",
         .errors = "\"Param type wrong\" for a value that is not a number.",
         .example = "(list (- 10 4) (- 1 0.5))",
         .shows = "=> (6 0.500000)"}},
    {"*", multiply, Exactly(2), "(* a b) -> a times b",
     Doc{.args = "a: int or float\nb: int or float",
         .returns = "a times b: an int for two ints (wrapping around), else a float.",
         .errors = "\"Param type wrong\" for a value that is not a number.",
         .example = "(list (* 6 7) (* 2 3.0))",
         .shows = "=> (42 6.000000)"}},
    {"/", divide, Exactly(2), "(/ a b) -> a divided by b; ints truncate toward zero",
     Doc{.args = "a: int or float\nb: int or float",
         .returns = "For two ints, the quotient truncated toward zero; otherwise a float, with\n"
                    "IEEE rules for a zero divisor (+Inf, -Inf or NaN).",
         .errors =
             "\"integer division by zero\" for two ints with b = 0; \"Param type wrong\" for\n"
             "a value that is not a number.",
         .example = "(list (/ 7 2) (/ -7 2) (/ 7.0 2) (/ 1.0 0))",
         .shows = "=> (3 -3 3.500000 +Inf)"}},
    {"%", remainder, Exactly(2), "(% a b) -> the remainder of int a divided by int b",
     Doc{.args = "a: int\nb: int",
         .returns = "The remainder of the truncated division, with the sign of a.",
         .errors = "\"integer remainder by zero\" for b = 0; \"Param type wrong\" for a float or\n"
                   "any other value that is not an int.",
         .example = "(list (% 7 2) (% -7 2) (% 7 -2))",
         .shows = "=> (1 -1 1)"}},
};

void registerCompute() { RegisterBuiltins(kCompute); }

}  // namespace loam
