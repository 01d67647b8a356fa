// The JSON text writer: strings, numbers and indentation in the exact form scripts see.
#pragma once

#include <cstdint>
#include <string_view>

#include "extensions/json/block.h"

namespace loam::json {

// Appends `s` as a quoted JSON string. '"' and '\' are escaped with a backslash; newline,
// return and tab as \n, \r, \t; other bytes below 0x20, '<', '>', '&', U+2028 and U+2029
// as \u escapes; each byte that is not part of valid UTF-8 as \ufffd. Other text is
// copied as it is.
void AppendString(Text& out, std::string_view s);

// Appends an int in decimal.
void AppendInt(Text& out, int64_t v);

// Appends a double in the shortest form that reads back to the same value: plain decimal
// for 0 and magnitudes in [1e-6, 1e21), exponent form (1e+21, 1e-7) otherwise. Returns
// false, appending nothing, for NaN and the infinities, which JSON cannot hold.
bool AppendFloat(Text& out, double v);

// Whether a JSON number literal is already the text written for the value it converts to
// (an int, or a float when it holds ".", "e" or "E"), so it can be copied as it is:
// "12", "-3.25" and "0.001" are; "1.0", "1e2", "0.10", "1e-7" and 17-digit floats are not
// (the last only because telling needs the conversion).
bool WritesAsItself(std::string_view literal);

// Appends to `out` compact JSON text (as this writer makes it) with `indent` spaces per nesting
// level: each member or element on its own line, ": " after member names, empty
// containers kept as "{}" and "[]".
void Indent(std::string_view compact, size_t indent, Text& out);

}  // namespace loam::json
