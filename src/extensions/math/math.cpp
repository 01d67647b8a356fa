// Mathematics: the elementary functions of floating-point arithmetic.
//
// Operands must be floats (an int is a type error, not converted). Domain errors, poles and
// overflows give NaN or an infinity, as the C library does; none of them fails the call.
#include <cmath>

#include "core/args.h"
#include "core/registry.h"

namespace loam {

using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);

// The adapter of a one-operand function: exactly one operand, which must be a float.
template <Fn1 F>
static Result wrap1(const Native&, Args& a) {
  double x = TRY(a.evalFloat(0));
  return Token::MakeFloat(F(x));
}

// The adapter of a two-operand function: both floats, checked one after the other.
template <Fn2 F>
static Result wrap2(const Native&, Args& a) {
  double x = TRY(a.evalFloat(0));
  double y = TRY(a.evalFloat(1));
  return Token::MakeFloat(F(x, y));
}

static double sin(double x) { return std::sin(x); }
static double sinh(double x) { return std::sinh(x); }
static double asin(double x) { return std::asin(x); }
static double asinh(double x) { return std::asinh(x); }
static double cos(double x) { return std::cos(x); }
static double cosh(double x) { return std::cosh(x); }
static double acos(double x) { return std::acos(x); }
static double acosh(double x) { return std::acosh(x); }
static double tan(double x) { return std::tan(x); }
static double tanh(double x) { return std::tanh(x); }
static double atan(double x) { return std::atan(x); }
static double atanh(double x) { return std::atanh(x); }
static double exp(double x) { return std::exp(x); }
static double log(double x) { return std::log(x); }
static double pow(double x, double y) { return std::pow(x, y); }
static double sqrt(double x) { return std::sqrt(x); }

static const BuiltinDef kMathBuiltins[] = {
    {"sin", wrap1<sin>, Exactly(1), "(sin x) -> the sine of the float x (radians)"},
    {"sinh", wrap1<sinh>, Exactly(1), "(sinh x) -> the hyperbolic sine of x"},
    {"asin", wrap1<asin>, Exactly(1),
     "(asin x) -> the arc sine of x in radians; NaN outside [-1, 1]"},
    {"asinh", wrap1<asinh>, Exactly(1), "(asinh x) -> the inverse hyperbolic sine of x"},
    {"cos", wrap1<cos>, Exactly(1), "(cos x) -> the cosine of x (radians)"},
    {"cosh", wrap1<cosh>, Exactly(1), "(cosh x) -> the hyperbolic cosine of x"},
    {"acos", wrap1<acos>, Exactly(1),
     "(acos x) -> the arc cosine of x in radians; NaN outside [-1, 1]"},
    {"acosh", wrap1<acosh>, Exactly(1),
     "(acosh x) -> the inverse hyperbolic cosine of x; NaN below 1"},
    {"tan", wrap1<tan>, Exactly(1), "(tan x) -> the tangent of x (radians)"},
    {"tanh", wrap1<tanh>, Exactly(1), "(tanh x) -> the hyperbolic tangent of x"},
    {"atan", wrap1<atan>, Exactly(1), "(atan x) -> the arc tangent of x in radians"},
    {"atanh", wrap1<atanh>, Exactly(1), "(atanh x) -> the inverse hyperbolic tangent of x"},
    {"exp", wrap1<exp>, Exactly(1), "(exp x) -> e raised to x"},
    {"log", wrap1<log>, Exactly(1), "(log x) -> the natural logarithm of x; -Inf at 0, NaN below"},
    {"pow", wrap2<pow>, Exactly(2), "(pow x y) -> x raised to the power y"},
    {"sqrt", wrap1<sqrt>, Exactly(1), "(sqrt x) -> the square root of x; NaN below 0"},
};

void registerMath() { RegisterBuiltins(kMathBuiltins); }

}  // namespace loam
