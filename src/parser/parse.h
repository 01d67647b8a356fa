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

#include "core/place.h"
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

// A line and a byte column in a source, both from 1; line 0 when unknown.
struct SourcePoint {
  uint32_t line = 0;
  uint32_t column = 0;
};

// The accumulator for line-wise input (files, standard input). It also remembers where in
// the source each line's text begins, so that offsets into text() can be turned into lines
// and columns, and where the parentheses that are still open were.
class Section {
 public:
  // Takes one line, including its line feed if it has one. On "Quote is unfold" the line
  // is not added and the caller abandons the section.
  Error feed(std::string_view line);
  bool complete() const { return depth_ == 0 && !inString_; }
  bool inString() const { return inString_; }
  int64_t depth() const { return depth_; }
  const std::string& text() const { return text_; }

  // The source line number of the first line fed (1 unless told otherwise: a skipped
  // first line makes it 2).
  void startAtLine(uint32_t line) { firstLine_ = line; }
  // The source line and column of a byte of text().
  SourcePoint pointAt(size_t offset) const;
  // Where reading went wrong. After feed failed: the ")" that closes nothing, or the "'" of
  // a character literal the line leaves open. For a section that ended incomplete: the
  // string literal left open, else the outermost "(" left open.
  SourcePoint problem() const;

 private:
  bool inString_ = false;
  int64_t depth_ = 0;
  std::string text_;
  uint32_t firstLine_ = 1;
  std::vector<uint32_t> lineStarts_;  // where each fed line begins in text_
  std::vector<SourcePoint> opens_;    // every "(" and "'(" still open, outermost first
  SourcePoint stringStart_;           // the string literal still open
  SourcePoint failure_;               // what made feed fail
};

// A section's text read into its nested form (Scan and Tree), each list and fold placed in
// the given source. `tops` receives the place of each top-level expression. On failure,
// `failure` is the place of the parenthesis that has no partner.
Outcome<TokenVec> ReadPlaced(const Section& section, uint32_t source, std::vector<Place>* tops,
                             Place* failure);

// The core's fixed reader messages.
inline constexpr std::string_view kQuoteIsUnfold = "Quote is unfold";
inline constexpr std::string_view kCannotScan = "Cannot scan to the end";

}  // namespace loam
