// The reader: six reader functions tried in order, nesting, and line-wise accumulation.
#include <algorithm>
#include <string>

#include "core/gc.h"
#include "parser/parse.h"

namespace loam {

namespace {

// The end of the text counts as a delimiter, so a token may end the input.
bool delimitedAt(std::string_view s, size_t pos) {
  return pos >= s.size() || isDelimiter(static_cast<unsigned char>(s[pos]));
}

// A reader either declines (count 0) or produces a token and consumes `count` bytes.
struct Read {
  size_t count = 0;
  Token token;
};

// "'(" opens a fold and becomes the operator '[', which treeOf nests as a Fold. When a third byte
// "'" follows, as in "'('", it is left to characterReader as the character "(". scanText never
// passes an empty s.
Read bracketReader(std::string_view s) {
  if (s.size() > 2 && s[0] == '\'' && s[1] == '(' && s[2] != '\'')
    return {2, Token::MakeOperator('[')};
  if (s[0] == '(' || s[0] == ')') return {1, Token::MakeOperator(s[0])};
  return {};
}

// Declines when ParseFloat reads further than ParseInt, so "1.5" and "2e3" fall through to
// floatReader. A number followed by a non-delimiter, as in "12ab", is declined here and later read
// whole by symbolReader.
Read integerReader(std::string_view s) {
  IntPrefix n = ParseInt(s);
  if (n.count == 0 || n.count != ParseFloat(s).count || !delimitedAt(s, n.count)) return {};
  return {n.count, Token::MakeInt(n.value)};
}

Read floatReader(std::string_view s) {
  FloatPrefix n = ParseFloat(s);
  if (n.count == 0 || !delimitedAt(s, n.count)) return {};
  return {n.count, Token::MakeFloat(n.value)};
}

// Reads a quote, one character or escape, and a closing quote that a delimiter must follow. "'a'"
// gives the integer 97 with count 3, and "'\n'" gives 10 with count 4.
Read characterReader(std::string_view s) {
  if (s[0] != '\'') return {};
  CharPrefix c = ParseChar(s.substr(1));
  if (c.count == 0) return {};
  size_t close = 1 + c.count;
  if (close >= s.size() || s[close] != '\'' || !delimitedAt(s, close + 1)) return {};
  return {c.count + 2, Token::MakeInt(c.code)};
}

// A backslash skips the byte after it, so an escaped quote does not end the string; the token gets
// the raw bytes between the quotes. An unterminated string, or one with no delimiter after its
// closing quote, is declined.
Read stringReader(std::string_view s) {
  if (s[0] != '"') return {};
  size_t pos = 1;
  while (pos < s.size() && s[pos] != '"') pos += s[pos] == '\\' ? 2 : 1;
  if (pos >= s.size() || !delimitedAt(s, pos + 1)) return {};
  return {pos + 1, Token::MakeString(s.substr(1, pos - 1))};
}

Read symbolReader(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size() && !isDelimiter(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos == 0) return {};
  return {pos, Token::MakeSymbol(s.substr(0, pos))};
}

using Reader = Read (*)(std::string_view);
// Order settles overlapping readers: they are tried from the front, and the first that consumes
// bytes wins.
constexpr Reader kReaderTable[] = {bracketReader,   integerReader, floatReader,
                                   characterReader, stringReader,  symbolReader};

bool isSpace(unsigned char c) { return (c >= 9 && c <= 13) || c == ' '; }

}  // namespace

namespace {

// Scan, and when `offsets` is given, the offsets in the text of the tokens that Tree places:
// each "(" and "'(", each token outside every list, and a ")" that closes nothing, in the
// order Tree meets them (a few bytes per list, not per token).
Outcome<TokenVec> scanText(std::string_view text, std::vector<uint32_t>* offsets) {
  TokenVec out;
  const char* const begin = text.data();
  int64_t depth = 0;
  for (;;) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text[0]))) text.remove_prefix(1);
    if (text.empty()) return out;
    Read r;
    for (Reader reader : kReaderTable) {
      r = reader(text);
      if (r.count > 0) break;
    }
    // Every reader declined at this byte, so the whole scan fails.
    if (r.count == 0) return Fail(kCannotScan);
    out.push_back(r.token);
    if (offsets) {
      bool opener = r.token.type == Type::Operator && r.token.op != ')';
      // Openers are always recorded, other tokens only at depth 0. These are exactly the tokens
      // treeOf calls take() for, in the same order, so the two must change together. Offsets are
      // bytes from the start of the text.
      if (opener || depth <= 0) offsets->push_back(static_cast<uint32_t>(text.data() - begin));
      // Clamping depth at 0 keeps a stray ")" from making later top-level tokens look nested.
      if (opener)
        ++depth;
      else if (r.token.type == Type::Operator)
        depth = std::max<int64_t>(depth - 1, 0);
    }
    text.remove_prefix(r.count);
  }
}

// Where Tree places the lists it makes: the offsets scanText gave, taken in order, and the
// section they were read from. Without one, lists carry no place.
struct Placing {
  const std::vector<uint32_t>& offsets;
  const Section& section;
  uint32_t source;
  // Index of the next offset take hands out.
  size_t next = 0;

  // Hands out the next recorded offset as a place in `source`; once the offsets run out the place
  // is empty.
  Place take() {
    if (next >= offsets.size()) return {};
    SourcePoint p = section.pointAt(offsets[next++]);
    return {source, p.line, p.column};
  }
};

// Nests with an explicit stack, so deeply nested input cannot exhaust the machine stack.
Outcome<TokenVec> treeOf(const TokenVec& flat, Placing* placing, std::vector<Place>* tops,
                         Place* failure) {
  // A list still being filled: its kind, where it opened, and the items read so far.
  struct Open {
    Type kind;
    Place at;  // where the opener was read (unknown without placing)
    TokenVec items;
  };
  std::vector<Open, gc_allocator<Open>> stack;
  TokenVec top;
  for (const Token& t : flat) {
    if (t.type != Type::Operator) {
      if (!stack.empty()) {
        stack.back().items.push_back(t);
        continue;
      }
      top.push_back(t);
      if (placing) {
        Place at = placing->take();
        if (tops) tops->push_back(at);
      }
    } else if (t.op == '(' || t.op == '[') {
      stack.push_back(
          {t.op == '(' ? Type::List : Type::Fold, placing ? placing->take() : Place{}, {}});
    } else {
      // A ")" with no open list fails at once. With placing, its offset is the next one recorded,
      // since scanText saw it at depth 0.
      if (stack.empty()) {
        if (placing && failure) *failure = placing->take();
        return Fail(kQuoteIsUnfold);
      }
      // The closed list becomes one token in its parent, or a top-level expression placed where
      // its opener was.
      Open done = std::move(stack.back());
      stack.pop_back();
      Token node = placing ? MakePlacedList(done.items, done.kind, done.at)
                           : Token::MakeList(done.items, done.kind);
      if (!stack.empty()) {
        stack.back().items.push_back(node);
        continue;
      }
      top.push_back(node);
      if (tops) tops->push_back(done.at);
    }
  }
  // Input that ends with lists open fails at the outermost one, the first pushed.
  if (!stack.empty()) {
    if (failure) *failure = stack.front().at;
    return Fail(kQuoteIsUnfold);
  }
  return top;
}

}  // namespace

Outcome<TokenVec> Scan(std::string_view text) { return scanText(text, nullptr); }

Outcome<TokenVec> Tree(const TokenVec& flat) { return treeOf(flat, nullptr, nullptr, nullptr); }

// Scans while recording offsets, then nests with a Placing over them, so each list and top-level
// token gets the line and column where it begins.
Outcome<TokenVec> ReadPlaced(const Section& section, uint32_t source, std::vector<Place>* tops,
                             Place* failure) {
  std::vector<uint32_t> offsets;
  TokenVec flat = TRY(scanText(section.text(), &offsets));
  Placing placing{offsets, section, source};
  return treeOf(flat, &placing, tops, failure);
}

SourcePoint Section::pointAt(size_t offset) const {
  auto after = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), offset);
  if (after == lineStarts_.begin()) return {};
  size_t index = static_cast<size_t>(after - lineStarts_.begin()) - 1;
  return {firstLine_ + static_cast<uint32_t>(index),
          static_cast<uint32_t>(offset - lineStarts_[index] + 1)};
}

// A recorded feed failure comes before an open string, which comes before an open parenthesis.
SourcePoint Section::problem() const {
  if (failure_.line) return failure_;
  if (inString_) return stringStart_;
  if (!opens_.empty()) return opens_.front();
  return {};
}

// Works on local copies of the string flag and depth; inString_ and depth_ change only once the
// line is accepted.
Error Section::feed(std::string_view line) {
  auto lineNumber = firstLine_ + static_cast<uint32_t>(lineStarts_.size());
  auto here = [&](size_t i) { return SourcePoint{lineNumber, static_cast<uint32_t>(i + 1)}; };
  bool inChar = false;
  SourcePoint charStart;
  SourcePoint strayClose;
  bool inString = inString_;
  int64_t depth = depth_;
  size_t end = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Inside a string or character literal a backslash skips the next byte, so an escaped quote
    // does not close it. A string may run on over later lines.
    if (inString) {
      if (c == '"')
        inString = false;
      else if (c == '\\')
        ++i;
    } else if (inChar) {
      if (c == '\'')
        inChar = false;
      else if (c == '\\')
        ++i;
    } else if (c == '"') {
      inString = true;
      stringStart_ = here(i);
    } else if (c == '\'') {
      // A "'" at the end of the line starts nothing. "'(" not followed by "'" opens like "(", and
      // its "(" is skipped. Anything else begins a character literal, which must close on this
      // line.
      if (i + 1 >= line.size()) continue;
      if (line[i + 1] != '(' || (i + 2 < line.size() && line[i + 2] == '\'')) {
        inChar = true;
        charStart = here(i);
      } else {
        ++depth;
        opens_.push_back(here(i));
        ++i;
      }
    } else if (c == '(') {
      ++depth;
      opens_.push_back(here(i));
    } else if (c == ')') {
      // A ")" that matches nothing still open is remembered at its first occurrence, which becomes
      // the failure point when depth ends below zero.
      --depth;
      if (!opens_.empty())
        opens_.pop_back();
      else if (!strayClose.line)
        strayClose = here(i);
    } else if (c == ';') {
      // A ";" outside strings and characters starts a comment: the rest of the line, line feed
      // included, is left out of text_.
      end = i;
      break;
    }
  }
  if (inChar || depth < 0) {
    failure_ = inChar ? charStart : strayClose;
    return Fail(kQuoteIsUnfold);
  }
  inString_ = inString;
  depth_ = depth;
  // The line's start is recorded before its text is appended, so pointAt maps offsets inside it to
  // this line.
  lineStarts_.push_back(static_cast<uint32_t>(text_.size()));
  text_.append(line.substr(0, end));
  return {};
}

}  // namespace loam
