// The reader: six reader functions tried in order, nesting, and line-wise accumulation.
#include <string>

#include "core/lisp.h"
#include "parser/parse.h"

namespace loam {

namespace {

bool delimitedAt(std::string_view s, size_t pos) {
  return pos >= s.size() || isDelimiter(static_cast<unsigned char>(s[pos]));
}

// A reader either declines (count 0) or produces a token and consumes `count` bytes.
struct Read {
  size_t count = 0;
  Token token;
};

Read bracketReader(std::string_view s) {
  if (s.size() > 2 && s[0] == '\'' && s[1] == '(' && s[2] != '\'')
    return {2, Token::MakeOperator('[')};
  if (s[0] == '(' || s[0] == ')') return {1, Token::MakeOperator(s[0])};
  return {};
}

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

Read characterReader(std::string_view s) {
  if (s[0] != '\'') return {};
  CharPrefix c = ParseChar(s.substr(1));
  if (c.count == 0) return {};
  size_t close = 1 + c.count;
  if (close >= s.size() || s[close] != '\'' || !delimitedAt(s, close + 1)) return {};
  return {c.count + 2, Token::MakeInt(c.code)};
}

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
constexpr Reader kReaderTable[] = {bracketReader,   integerReader, floatReader,
                                   characterReader, stringReader,  symbolReader};

bool isSpace(unsigned char c) { return (c >= 9 && c <= 13) || c == ' '; }

}  // namespace

Outcome<TokenVec> Scan(std::string_view text) {
  TokenVec out;
  for (;;) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text[0]))) text.remove_prefix(1);
    if (text.empty()) return out;
    Read r;
    for (Reader reader : kReaderTable) {
      r = reader(text);
      if (r.count > 0) break;
    }
    if (r.count == 0) return Fail(kCannotScan);
    out.push_back(r.token);
    text.remove_prefix(r.count);
  }
}

// Nests with an explicit stack, so deeply nested input cannot exhaust the machine stack.
Outcome<TokenVec> Tree(const TokenVec& flat) {
  struct Open {
    Type kind;
    TokenVec items;
  };
  std::vector<Open, gc_allocator<Open>> stack;
  TokenVec top;
  for (const Token& t : flat) {
    if (t.type != Type::Operator) {
      (stack.empty() ? top : stack.back().items).push_back(t);
    } else if (t.op == '(' || t.op == '[') {
      stack.push_back({t.op == '(' ? Type::List : Type::Fold, {}});
    } else {
      if (stack.empty()) return Fail(kQuoteIsUnfold);
      Open done = std::move(stack.back());
      stack.pop_back();
      Token node = Token::MakeList(done.items, done.kind);
      (stack.empty() ? top : stack.back().items).push_back(node);
    }
  }
  if (!stack.empty()) return Fail(kQuoteIsUnfold);
  return top;
}

Error Section::feed(std::string_view line) {
  bool inChar = false;
  bool inString = inString_;
  int64_t depth = depth_;
  size_t end = line.size();
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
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
    } else if (c == '\'') {
      if (i + 1 >= line.size()) continue;
      if (line[i + 1] != '(' || (i + 2 < line.size() && line[i + 2] == '\'')) {
        inChar = true;
      } else {
        ++depth;
        ++i;
      }
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ';') {
      end = i;
      break;
    }
  }
  if (inChar || depth < 0) return Fail(kQuoteIsUnfold);
  inString_ = inString;
  depth_ = depth;
  text_.append(line.substr(0, end));
  return {};
}

}  // namespace loam
