// src/parser/: turning source text into tokens.
//
// Number and character literals, and the reader that turns text into tokens.
//
// The reader works on bytes and never decodes the text as a whole: a table of six reader
// functions cuts the text into a flat token sequence (Scan), Tree nests it into lists and
// folds, and Section gathers line-wise input, strips comments and tells when the lines so
// far form complete expressions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/token.h"

namespace loam {

// Each parses a prefix of its input; a count of 0 means no number (or character) starts it.
struct IntPrefix {
  int64_t value;
  size_t count;
};
struct FloatPrefix {
  size_t count;
  double value;
};
struct CharPrefix {
  int64_t code;
  size_t count;
};
IntPrefix ParseInt(std::string_view s);
FloatPrefix ParseFloat(std::string_view s);
CharPrefix ParseChar(std::string_view s);

// Whether a byte ends a token: bytes 9-13, space, "(" and ")".
inline bool isDelimiter(unsigned char c) {
  return (c >= 9 && c <= 13) || c == ' ' || c == '(' || c == ')';
}

// The whole text as a flat token sequence; "Cannot scan to the end" if text is left over.
Outcome<TokenVec> Scan(std::string_view source);
// The nested form of a flat sequence; "Quote is unfold" for unbalanced parentheses.
Outcome<TokenVec> Tree(const TokenVec& flat);

// The accumulator for line-wise input (files, standard input).
class Section {
 public:
  // Takes one line, including its line feed if it has one. On "Quote is unfold" the line
  // is not added and the caller abandons the section.
  Error feed(std::string_view line);
  bool complete() const { return depth_ == 0 && !inString_; }
  bool inString() const { return inString_; }
  int64_t depth() const { return depth_; }
  const std::string& text() const { return text_; }

 private:
  bool inString_ = false;
  int64_t depth_ = 0;
  std::string text_;
};

// The core's fixed reader messages.
inline constexpr std::string_view kQuoteIsUnfold = "Quote is unfold";
inline constexpr std::string_view kCannotScan = "Cannot scan to the end";

}  // namespace loam
