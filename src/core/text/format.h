// src/core/text/: text handling for the core: the formatter, UTF-8 and Unicode tables, GBK.
//
// The printf-style formatter behind `format`.
//
// Directives are "%", optional flags (- + # 0 space), an optional operand index "[n]", an
// optional width and "." precision (digits, or "*" to take an int operand), then a verb.
// Formatting never fails: a verb that does not fit its operand, a missing operand, a bad
// index and leftover operands are written into the text as markers beginning with "%!".
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/token.h"

namespace loam::text {

// Formats the operands by the template. Each token's payload is one operand: an int, a
// float, the text of a string or symbol, the elements of a list, no value for nil, and
// the printed form of a function or native. Never fails; needs no environment, so it may
// be called from anywhere (a fuzz target, for one).
std::string FormatValues(std::string_view tmpl, std::span<const Token> operands);

// The shortest text that reads back as the same double: plain notation for decimal
// exponents from -4 to 5, exponent notation ("1e+06") outside. No sign for positive
// values; "NaN", "+Inf", "-Inf" for the special values. The formatter's %v, JSON and the
// database layer all print floats through it (or WriteShortestFloat).
std::string ShortestFloat(double v);

// Where the shortest digits go plain and where they take an exponent: plain notation for
// decimal exponents from minPlain to maxPlain, and at least exponentDigits digits after
// "e+" or "e-" outside. The default is ShortestFloat's. Plain text is the shortest digits
// with the point placed and zeros added (3e+20 plain is 300000000000000000000), so the
// plain range must stay within -30..30 for the text to fit kShortestFloatRoom.
struct FloatLayout {
  int minPlain = -4;
  int maxPlain = 5;
  int exponentDigits = 2;
};
// JSON numbers: plain from 1e-6 up to below 1e21, else "1e+21", "1e-7".
inline constexpr FloatLayout kJsonFloatLayout{-6, 20, 1};

// The room WriteShortestFloat needs.
inline constexpr size_t kShortestFloatRoom = 64;
// Writes the shortest text of a finite double in the layout into buf (kShortestFloatRoom
// bytes) and returns its length; a negative value (and -0) starts with "-".
size_t WriteShortestFloat(char* buf, double v, FloatLayout layout = {});

}  // namespace loam::text
