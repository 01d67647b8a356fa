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
  // Only operand 0 is read here. The number of operands a call may have is declared beside the
  // adapter in kMathBuiltins (Exactly(1)), and is not checked in this function. An int operand is
  // not widened, so (sin 2) is a type error while (sin 2.0) reaches F.
  double x = TRY(a.evalFloat(0));
  // Whatever F returns is wrapped as it is, NaN and the infinities included. So (log 0.0) becomes
  // -Inf and (sqrt -1.0) becomes NaN, as the table's examples show, and no error is raised for
  // either.
  return Token::MakeFloat(F(x));
}

// The adapter of a two-operand function: both floats, checked one after the other.
template <Fn2 F>
static Result wrap2(const Native&, Args& a) {
  double x = TRY(a.evalFloat(0));
  double y = TRY(a.evalFloat(1));
  // F receives x and y in operand order, so (pow 2.0 10.0) calls std::pow(2.0, 10.0) and gives
  // 1024.0.
  return Token::MakeFloat(F(x, y));
}

// Each function below gives a single plain double(double), or double(double, double) for pow,
// whose address can be a template argument of wrap1 or wrap2. std::sin itself is overloaded for
// float, double and long double, and the standard does not let a program take the address of most
// library functions. The std:: prefix is required: inside namespace loam, an unqualified sin would
// find this function and call itself.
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
// At exactly 1.0 and -1.0, std::atanh reaches its poles and gives +Inf and -Inf. Beyond them it
// gives NaN, and wrap1 passes both on as floats.
static double atanh(double x) { return std::atanh(x); }
// For large x (above about 709.78), std::exp overflows to +Inf, which is returned as a float
// rather than an error.
static double exp(double x) { return std::exp(x); }
// At 0.0 std::log hits its pole and gives -Inf; below 0 it gives NaN, matching the row's example
// (list (log 1.0) (log 0.0) (log -1.0)).
static double log(double x) { return std::log(x); }
// pow is the only two-operand function here, so it is the only one used with wrap2 and registered
// with Exactly(2).
static double pow(double x, double y) { return std::pow(x, y); }
static double sqrt(double x) { return std::sqrt(x); }

// Each row gives a builtin's name, its adapter, its arity, a one-line usage and its Doc. Arity and
// adapter must agree: every wrap1 row declares Exactly(1) and the wrap2 row declares Exactly(2),
// because the adapters read operands by index without counting them. The .shows texts write floats
// with six decimals, for example 1024.000000 for (pow 2.0 10.0).
static const BuiltinDef kMathBuiltins[] = {
    {"sin", wrap1<sin>, Exactly(1), "(sin x) -> the sine of x (radians)",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The sine of x (radians), a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(sin 0.5)",
         .shows = "=> 0.479426"}},
    {"sinh", wrap1<sinh>, Exactly(1), "(sinh x) -> the hyperbolic sine of x",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The hyperbolic sine of x, a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(sinh 1.0)",
         .shows = "=> 1.175201"}},
    {"asin", wrap1<asin>, Exactly(1),
     "(asin x) -> the arc sine of x in radians; NaN outside [-1, 1]",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The arc sine of x in radians; NaN outside [-1, 1], a float. Domain errors "
                    "give NaN and poles an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(list (asin 1.0) (asin 2.0))",
         .shows = "=> (1.570796 NaN)"}},
    {"asinh", wrap1<asinh>, Exactly(1), "(asinh x) -> the inverse hyperbolic sine of x",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The inverse hyperbolic sine of x, a float. Domain errors give NaN and poles "
                    "an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(asinh 1.0)",
         .shows = "=> 0.881374"}},
    {"cos", wrap1<cos>, Exactly(1), "(cos x) -> the cosine of x (radians)",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The cosine of x (radians), a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(cos 0.0)",
         .shows = "=> 1.000000"}},
    {"cosh", wrap1<cosh>, Exactly(1), "(cosh x) -> the hyperbolic cosine of x",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The hyperbolic cosine of x, a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(cosh 1.0)",
         .shows = "=> 1.543081"}},
    {"acos", wrap1<acos>, Exactly(1),
     "(acos x) -> the arc cosine of x in radians; NaN outside [-1, 1]",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The arc cosine of x in radians; NaN outside [-1, 1], a float. Domain errors "
                    "give NaN and poles an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(acos -1.0)",
         .shows = "=> 3.141593"}},
    {"acosh", wrap1<acosh>, Exactly(1),
     "(acosh x) -> the inverse hyperbolic cosine of x; NaN below 1",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The inverse hyperbolic cosine of x; NaN below 1, a float. Domain errors give "
                    "NaN and poles an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(list (acosh 1.0) (acosh 0.5))",
         .shows = "=> (0.000000 NaN)"}},
    {"tan", wrap1<tan>, Exactly(1), "(tan x) -> the tangent of x (radians)",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The tangent of x (radians), a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(tan 0.25)",
         .shows = "=> 0.255342"}},
    {"tanh", wrap1<tanh>, Exactly(1), "(tanh x) -> the hyperbolic tangent of x",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The hyperbolic tangent of x, a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(tanh 0.5)",
         .shows = "=> 0.462117"}},
    {"atan", wrap1<atan>, Exactly(1), "(atan x) -> the arc tangent of x in radians",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The arc tangent of x in radians, a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(* 4 (atan 1.0))",
         .shows = "=> 3.141593"}},
    {"atanh", wrap1<atanh>, Exactly(1),
     "(atanh x) -> the inverse hyperbolic tangent of x; +Inf and -Inf at 1 and -1, NaN beyond",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The inverse hyperbolic tangent of x; +Inf and -Inf at 1 and -1, NaN beyond, a "
                    "float. Domain errors give NaN and poles an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(list (atanh 0.5) (atanh 1.0))",
         .shows = "=> (0.549306 +Inf)"}},
    {"exp", wrap1<exp>, Exactly(1), "(exp x) -> e raised to x",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns =
             "E raised to x, a float. Domain errors give NaN and poles an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(exp 1.0)",
         .shows = "=> 2.718282"}},
    {"log", wrap1<log>, Exactly(1), "(log x) -> the natural logarithm of x; -Inf at 0, NaN below",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The natural logarithm of x; -Inf at 0, NaN below, a float. Domain errors give "
                    "NaN and poles an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(list (log 1.0) (log 0.0) (log -1.0))",
         .shows = "=> (0.000000 -Inf NaN)"}},
    {"pow", wrap2<pow>, Exactly(2), "(pow x y) -> x raised to the power y",
     Doc{.args = "x: float (an int is not accepted: write 2.0)\ny: float",
         .returns = "X raised to the power y, a float. Domain errors give NaN and poles an "
                    "infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(pow 2.0 10.0)",
         .shows = "=> 1024.000000"}},
    {"sqrt", wrap1<sqrt>, Exactly(1), "(sqrt x) -> the square root of x; NaN below 0",
     Doc{.args = "x: float (an int is not accepted: write 2.0)",
         .returns = "The square root of x; NaN below 0, a float. Domain errors give NaN and poles "
                    "an infinity, not an error.",
         .errors = "\"Param type wrong\" for a value that is not a float.",
         .example = "(list (sqrt 2.0) (sqrt -1.0))",
         .shows = "=> (1.414214 NaN)"}},
};

// Hands the whole table to RegisterBuiltins in one call, so a new function needs only a wrapper
// above and a row in kMathBuiltins.
void registerMath() { RegisterBuiltins(kMathBuiltins); }

}  // namespace loam
