// Strings: join length lines split words find replace format rune bytes runes upper-case
// lower-case gbk->utf8 substring. Strings are bytes; lengths and positions count bytes
// unless a built-in works on characters.
#include <re2/re2.h>

#include <cctype>
#include <memory>
#include <string>

#include "core/args.h"
#include "core/registry.h"
#include "core/text/format.h"
#include "core/text/gbk.h"
#include "core/text/unicode.h"

namespace loam {

static std::string beginAfterEnd(int64_t begin, int64_t end) {
  return "begin index " + std::to_string(begin) + " is greater than end index " +
         std::to_string(end) + " in substring";
}
static std::string beginOutOfRange(int64_t begin, size_t length) {
  return "begin index " + std::to_string(begin) + " out of range for string of length " +
         std::to_string(length);
}
static std::string endOutOfRange(int64_t end, size_t length) {
  return "end index " + std::to_string(end) + " out of range for string of length " +
         std::to_string(length);
}
static constexpr std::string_view kBadPattern = "invalid regular expression: ";

// A list of strings.
template <class Pieces>
static Token stringList(const Pieces& pieces) {
  ListBuilder out(pieces.size());
  for (std::string_view p : pieces) out.push(Token::MakeString(p));
  return out.build();
}

// A string's own bytes, any other value's printed form.
static void appendText(std::string& out, const Token& v) {
  if (v.type == Type::String) {
    out += v.text();
  } else {
    v.appendTo(out);
  }
}

// Each element is evaluated once more, so symbols are looked up and lists are called.
static Result join(const Native&, Args& a) {
  auto items = TRY(a.evalList(0));
  TokenVec values;
  for (const Token& e : items) values.push_back(TRY(a.env()->Exec(e)));
  std::string_view sep = TRY(a.evalString(1));
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    appendText(out, values[i]);
  }
  return Token::MakeString(out);
}

static Result length(const Native&, Args& a) {
  Token v = TRY(a.eval(0));
  if (v.type == Type::List) return Token::MakeInt(static_cast<int64_t>(v.size()));
  if (v.type == Type::String) return Token::MakeInt(static_cast<int64_t>(v.text().size()));
  return ErrFitType();
}

// The text cut at every occurrence of a non-empty separator, empty pieces included.
static std::vector<std::string_view> cutAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> pieces;
  for (size_t at; (at = s.find(sep)) != std::string_view::npos; s.remove_prefix(at + sep.size()))
    pieces.push_back(s.substr(0, at));
  pieces.push_back(s);
  return pieces;
}

// Carriage returns stay; a final empty piece (text ending in a line feed) is dropped.
static Result lines(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  auto pieces = cutAt(s, "\n");
  if (pieces.back().empty()) pieces.pop_back();
  return stringList(pieces);
}

// An empty separator splits into characters; an invalid byte is a piece of its own.
static Result split(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  std::string_view sep = TRY(a.evalString(1));
  if (!sep.empty()) return stringList(cutAt(s, sep));
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < s.size();) {
    size_t n = text::DecodeRune(s, i).size;
    chars.push_back(s.substr(i, n));
    i += n;
  }
  return stringList(chars);
}

// The maximal runs of characters that are not Unicode white space.
static Result words(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  std::vector<std::string_view> found;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    bool space = r.valid && text::IsSpace(r.cp);
    if (space && start != std::string_view::npos) {
      found.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) found.push_back(s.substr(start));
  return stringList(found);
}

// Compiles a pattern anew; its syntax error is the call's error.
static Outcome<std::unique_ptr<RE2>> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return Fail(std::string(kBadPattern) + re->error());
  return re;
}

static std::string_view pieceView(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// The leftmost match: the whole match without groups, the one group's text with one
// group, a list of every group's text with more. A text that is not a string finds "".
static Result find(const Native&, Args& a) {
  Token subject = TRY(a.eval(0));
  if (subject.type != Type::String) return Token::MakeString("");
  std::string_view pattern = TRY(a.evalString(1));
  auto re = TRY(compile(pattern));
  std::string_view s = subject.text();
  int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  re2::StringPiece text(s.data(), s.size());
  if (!re->Match(text, 0, s.size(), RE2::UNANCHORED, match.data(), groups + 1))
    return Token::MakeString("");
  if (groups == 0) return Token::MakeString(pieceView(match[0]));
  if (groups == 1) return Token::MakeString(pieceView(match[1]));
  ListBuilder out(static_cast<size_t>(groups));
  for (int g = 1; g <= groups; ++g)
    out.push(Token::MakeString(pieceView(match[static_cast<size_t>(g)])));
  return out.build();
}

// A template name: the longest run of ASCII letters, digits and "_".
static size_t nameLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_')) ++n;
  return n;
}

// The text of a group named by a template name: digits are a group number, anything
// else a group name. Missing or non-participating groups give "".
static std::string_view groupText(const RE2& re, std::string_view name,
                                  const std::vector<re2::StringPiece>& match) {
  int group = -1;
  if (name.find_first_not_of("0123456789") == std::string_view::npos) {
    if (name.size() <= 9) group = std::stoi(std::string(name));
  } else {
    auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(name));
    if (it != named.end()) group = it->second;
  }
  if (group < 0 || static_cast<size_t>(group) >= match.size()) return {};
  return pieceView(match[static_cast<size_t>(group)]);
}

// Expands "$$", "$name" and "${name}" in a replacement template.
static void expand(std::string& out, std::string_view tmpl, const RE2& re,
                   const std::vector<re2::StringPiece>& match) {
  for (size_t dollar; (dollar = tmpl.find('$')) != std::string_view::npos;) {
    out += tmpl.substr(0, dollar);
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    size_t n = nameLength(tmpl.substr(brace ? 1 : 0));
    if (n == 0 || (brace && (n + 1 >= tmpl.size() || tmpl[n + 1] != '}'))) {
      out += '$';  // not a valid name: the "$" stays as written
      continue;
    }
    out += groupText(re, tmpl.substr(brace ? 1 : 0, n), match);
    tmpl.remove_prefix(brace ? n + 2 : n);
  }
  out += tmpl;
}

// Replaces every non-overlapping match from the left. An empty match right after the
// previous match is not replaced, so "x*" turns "abc" into "-a-b-c-".
static Result replace(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  std::string_view pattern = TRY(a.evalString(1));
  std::string_view repl = TRY(a.evalString(2));
  auto re = TRY(compile(pattern));
  std::vector<re2::StringPiece> match(static_cast<size_t>(re->NumberOfCapturingGroups()) + 1);
  re2::StringPiece text(s.data(), s.size());
  std::string out;
  size_t pos = 0, lastEnd = 0;
  while (pos <= s.size() && re->Match(text, pos, s.size(), RE2::UNANCHORED, match.data(),
                                      static_cast<int>(match.size()))) {
    size_t begin = static_cast<size_t>(match[0].data() - s.data());
    size_t end = begin + match[0].size();
    out += s.substr(lastEnd, begin - lastEnd);
    if (end > lastEnd || begin == 0) expand(out, repl, *re, match);
    lastEnd = end;
    size_t width = pos < s.size() ? text::DecodeRune(s, pos).size : 1;
    pos = pos + width > end ? pos + width : end;
  }
  out += s.substr(lastEnd);
  return Token::MakeString(out);
}

static Result format(const Native&, Args& a) {
  std::string_view tmpl = TRY(a.evalString(0));
  TokenVec operands;
  for (size_t i = 1; i < a.size(); ++i) operands.push_back(TRY(a.eval(i)));
  return Token::MakeString(text::FormatValues(tmpl, operands));
}

// The low 32 bits as a signed code point; anything that is not a character is U+FFFD.
static Result rune(const Native&, Args& a) {
  int64_t v = TRY(a.evalInt(0));
  auto cp = static_cast<int32_t>(static_cast<uint32_t>(v));
  std::string out;
  text::AppendRune(out, cp < 0 ? text::kReplacement : static_cast<char32_t>(cp));
  return Token::MakeString(out);
}

static Result bytes(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  ListBuilder out(s.size());
  for (char c : s) out.push(Token::MakeInt(static_cast<unsigned char>(c)));
  return out.build();
}

// One code point per character; every invalid byte is 65533.
static Result runes(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  ListBuilder out(s.size());
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    out.push(Token::MakeInt(r.cp));
    i += r.size;
  }
  return out.build();
}

static Result upperCase(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  return Token::MakeString(text::UpperCase(s));
}

static Result lowerCase(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  return Token::MakeString(text::LowerCase(s));
}

static Result gbkToUtf8(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  return Token::MakeString(text::GbkToUtf8(s));
}

// Byte indices; a negative begin and an end of 0 or less count from the end. Operands
// after the third are ignored and not evaluated.
static Result substring(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  int64_t begin = TRY(a.evalInt(1));
  auto length = static_cast<int64_t>(s.size());
  int64_t end = length;
  if (a.size() >= 3) {
    end = TRY(a.evalInt(2));
    if (end <= 0) end += length;
  }
  if (begin < 0) begin += length;
  if (end < begin) return Fail(beginAfterEnd(begin, end));
  if (begin < 0 || begin > length) return Fail(beginOutOfRange(begin, s.size()));
  if (end > length) return Fail(endOutOfRange(end, s.size()));
  return Token::MakeString(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

static const BuiltinDef kString[] = {
    {"join", join, Exactly(2), "(join list sep) -> the elements' texts joined by sep"},
    {"length", length, Exactly(1), "(length x) -> element count of a list, byte count of a string"},
    {"lines", lines, Exactly(1), "(lines s) -> the lines of s"},
    {"split", split, Exactly(2), "(split s sep) -> the pieces of s between separators"},
    {"words", words, Exactly(1), "(words s) -> the white-space separated words of s"},
    {"find", find, Exactly(2), "(find s pattern) -> the leftmost match, or its groups"},
    {"replace", replace, Exactly(3),
     "(replace s pattern repl) -> every match replaced; $1 ${name} $$"},
    {"format", format, AtLeast(1), "(format template x ...) -> the values formatted printf-style"},
    {"rune", rune, Exactly(1), "(rune code) -> the one-character string of a code point"},
    {"bytes", bytes, Exactly(1), "(bytes s) -> the bytes of s as ints"},
    {"runes", runes, Exactly(1), "(runes s) -> the code points of s"},
    {"upper-case", upperCase, Exactly(1), "(upper-case s) -> s in upper case"},
    {"lower-case", lowerCase, Exactly(1), "(lower-case s) -> s in lower case"},
    {"gbk->utf8", gbkToUtf8, Exactly(1), "(gbk->utf8 s) -> GBK text s as UTF-8"},
    {"substring", substring, AtLeast(2),
     "(substring s begin [end]) -> the bytes from begin to end"},
};

void registerString() { RegisterBuiltins(kString); }

}  // namespace loam
