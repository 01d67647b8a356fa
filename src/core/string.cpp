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

// Error texts for substring. They carry the indices after negative ones were counted from the end:
// (substring "hello" 4 -3) turns end into 2 and reports "begin index 4 is greater than end index 2
// in substring".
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
// Put in front of RE2's own error text when a pattern does not compile, in find and replace alike.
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
  // Strings go in without quotes, so (join (list "b") "") gives b rather than "b"; other values
  // use their printed forms, 2.5 giving 2.500000 as the reference example shows.
  if (v.type == Type::String) {
    out += v.text();
  } else {
    v.appendTo(out);
  }
}

// Each element is evaluated once more, so symbols are looked up and lists are called.
static Result join(const Native&, Args& a) {
  // The list itself is evaluated first, then each element in the caller's scope: '(x "a") looks up
  // x. An element that fails stops the call before sep is ever evaluated.
  auto items = TRY(a.evalList(0));
  TokenVec values;
  for (const Token& e : items) values.push_back(TRY(a.scope()->Exec(e)));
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
  // Lists count elements and strings count bytes, so "hé" has length 3; any other type is a type
  // error.
  if (v.type == Type::List) return Token::MakeInt(static_cast<int64_t>(v.size()));
  if (v.type == Type::String) return Token::MakeInt(static_cast<int64_t>(v.text().size()));
  return ErrFitType();
}

// The text cut at every occurrence of a non-empty separator, empty pieces included.
static std::vector<std::string_view> cutAt(std::string_view s, std::string_view sep) {
  // Each separator found ends a piece and is skipped; what follows the last one is always the
  // final piece. "a,b,,c" with "," gives "a", "b", "", "c", and "" gives one empty piece. sep must
  // not be empty: find("") matches at 0 and the loop would never advance.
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
  // Only one trailing empty piece goes: "a\n\n" gives ("a" ""), and "" gives no lines at all since
  // its single piece is empty.
  if (pieces.back().empty()) pieces.pop_back();
  return stringList(pieces);
}

// An empty separator splits into characters; an invalid byte is a piece of its own.
static Result split(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  std::string_view sep = TRY(a.evalString(1));
  // With a separator an empty string still gives one piece, (""); with "" as separator it gives no
  // pieces.
  if (!sep.empty()) return stringList(cutAt(s, sep));
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < s.size();) {
    // Each step takes one decoded character's width, so a multi-byte character stays whole and the
    // loop always advances.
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
    // Invalid bytes never count as space, so they join the word around them.
    bool space = r.valid && text::IsSpace(r.cp);
    // A word opens at its first non-space character and closes at the next space, so runs of
    // spaces produce no empty words; a word still open at the end is closed after the loop.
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
  // Keeps RE2 from printing the syntax error itself; the message reaches the script through Fail
  // instead. The pattern is compiled on every call and nothing is cached.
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
  // Checked before the pattern is evaluated, so with a non-string subject the pattern is neither
  // evaluated nor compiled, and an invalid one is not reported.
  if (subject.type != Type::String) return Token::MakeString("");
  std::string_view pattern = TRY(a.evalString(1));
  auto re = TRY(compile(pattern));
  std::string_view s = subject.text();
  int groups = re->NumberOfCapturingGroups();
  // Slot 0 holds the whole match and slot g group g; Match fills as many slots as the count passed
  // to it.
  std::vector<re2::StringPiece> match(static_cast<size_t>(groups) + 1);
  re2::StringPiece text(s.data(), s.size());
  // Searches the whole subject for the leftmost match. No match and an empty match both give "",
  // so the two cannot be told apart.
  if (!re->Match(text, 0, s.size(), RE2::UNANCHORED, match.data(), groups + 1))
    return Token::MakeString("");
  if (groups == 0) return Token::MakeString(pieceView(match[0]));
  // A group that took no part in the match has an empty piece and yields "": "(a)|(b)" on "b"
  // gives ("" "b").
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
  // Only names of nine digits or fewer become numbers, which always fit an int; a longer digit run
  // leaves group at -1 and gives "". "$0" is the whole match.
  if (name.find_first_not_of("0123456789") == std::string_view::npos) {
    if (name.size() <= 9) group = std::stoi(std::string(name));
  } else {
    // Other names are looked up among the pattern's named groups, as (?P<year>\d+) for ${year}; an
    // unknown name gives "".
    auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(name));
    if (it != named.end()) group = it->second;
  }
  // A group number past the pattern's groups, such as $5 with two groups, also gives "".
  if (group < 0 || static_cast<size_t>(group) >= match.size()) return {};
  return pieceView(match[static_cast<size_t>(group)]);
}

// Expands "$$", "$name" and "${name}" in a replacement template.
static void expand(std::string& out, std::string_view tmpl, const RE2& re,
                   const std::vector<re2::StringPiece>& match) {
  // Text up to each "$" is copied, then the "$" and what follows it are consumed; after the last
  // "$" the rest is copied unchanged.
  for (size_t dollar; (dollar = tmpl.find('$')) != std::string_view::npos;) {
    out += tmpl.substr(0, dollar);
    tmpl.remove_prefix(dollar + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      out += '$';
      tmpl.remove_prefix(1);
      continue;
    }
    bool brace = !tmpl.empty() && tmpl[0] == '{';
    // A bare name takes every following letter, digit and "_": "$1a" names a group "1a", not group
    // 1 then "a"; "${1}a" is needed for that.
    size_t n = nameLength(tmpl.substr(brace ? 1 : 0));
    // With a brace, the name must be followed directly by "}": for "{1}" n is 1 and tmpl[2] is
    // "}". A "$" at the end of the template, or before any other character, stays a "$" and the
    // scan goes on right after it.
    if (n == 0 || (brace && (n + 1 >= tmpl.size() || tmpl[n + 1] != '}'))) {
      out += '$';  // not a valid name: the "$" stays as written
      continue;
    }
    out += groupText(re, tmpl.substr(brace ? 1 : 0, n), match);
    // Skips the name, plus both braces when it was written as ${name}.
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
  // pos is where the next search starts; lastEnd is where the previous match ended, so the text
  // between matches is copied unchanged.
  size_t pos = 0, lastEnd = 0;
  // pos may equal s.size() so an empty match at the very end is still found; the step below then
  // takes pos past it and the loop ends.
  while (pos <= s.size() && re->Match(text, pos, s.size(), RE2::UNANCHORED, match.data(),
                                      static_cast<int>(match.size()))) {
    size_t begin = static_cast<size_t>(match[0].data() - s.data());
    size_t end = begin + match[0].size();
    out += s.substr(lastEnd, begin - lastEnd);
    // An empty match at lastEnd touches the previous match and is skipped, except at the start of
    // the text. "x*" on "xa": "x" at 0 gives "-", the empty match at 1 is skipped, the one at 2
    // gives "-", so "-a-".
    if (end > lastEnd || begin == 0) expand(out, repl, *re, match);
    lastEnd = end;
    // Advancing by at least one whole character keeps empty matches from repeating at one place
    // and never resumes inside a UTF-8 sequence; at the end of the text a width of 1 moves pos
    // past it. A longer match moves pos to its end.
    size_t width = pos < s.size() ? text::DecodeRune(s, pos).size : 1;
    pos = pos + width > end ? pos + width : end;
  }
  out += s.substr(lastEnd);
  return Token::MakeString(out);
}

static Result format(const Native&, Args& a) {
  std::string_view tmpl = TRY(a.evalString(0));
  TokenVec operands;
  // Every operand is evaluated, left to right, before formatting; a mismatch between directives
  // and values becomes a marker in the text, not an error.
  for (size_t i = 1; i < a.size(); ++i) operands.push_back(TRY(a.eval(i)));
  return Token::MakeString(text::FormatValues(tmpl, operands));
}

// The low 32 bits as a signed code point; anything that is not a character is U+FFFD.
static Result rune(const Native&, Args& a) {
  int64_t v = TRY(a.evalInt(0));
  // Only the low 32 bits count, read as signed: 4294967361 (0x100000041) becomes 65, "A", while -1
  // or any value with bit 31 set becomes U+FFFD.
  auto cp = static_cast<int32_t>(static_cast<uint32_t>(v));
  std::string out;
  text::AppendRune(out, cp < 0 ? text::kReplacement : static_cast<char32_t>(cp));
  return Token::MakeString(out);
}

static Result bytes(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  ListBuilder out(s.size());
  // Going through unsigned char makes bytes above 127 come out as 128..255, not negative: "é"
  // gives 195 169.
  for (char c : s) out.push(Token::MakeInt(static_cast<unsigned char>(c)));
  return out.build();
}

// One code point per character; every invalid byte is 65533.
static Result runes(const Native&, Args& a) {
  std::string_view s = TRY(a.evalString(0));
  // Sized by bytes, an upper bound since every character takes at least one byte.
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
  // Without a third operand end stays at the length, so (substring s 2) runs to the end; an end of
  // 0 likewise means the end of s.
  if (a.size() >= 3) {
    end = TRY(a.evalInt(2));
    if (end <= 0) end += length;
  }
  // A negative begin counts from the end once: for "hello", -3 becomes 2 and gives "llo", while -9
  // becomes -4 and fails as out of range.
  if (begin < 0) begin += length;
  // The order of the checks picks the error: (substring "hello" 7) meets end 5 first and reports
  // begin greater than end, not begin out of range.
  if (end < begin) return Fail(beginAfterEnd(begin, end));
  if (begin < 0 || begin > length) return Fail(beginOutOfRange(begin, s.size()));
  // Past these checks 0 <= begin <= end <= length holds, so the casts and substr stay within s.
  if (end > length) return Fail(endOutOfRange(end, s.size()));
  return Token::MakeString(s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

// Entries are bound and listed in this order; format and substring are the only ones taking a
// variable number of operands.
static const BuiltinDef kString[] = {
    {"join", join, Exactly(2), "(join list sep) -> the elements' texts joined by sep",
     Doc{.args = "list: list; each element is evaluated once more (a symbol is looked up)\n"
                 "sep: string",
         .returns = "One string: the elements' texts with sep between neighbours; a string\n"
                    "element gives its bytes, any other its printed form. \"\" for ().",
         .errors = "Errors of evaluating an element.",
         .example = "(list (join '(\"a\" \"b\" \"c\") \"-\") (join (list 1 \"b\" 2.5) \", \"))",
         .shows = "=> (\"a-b-c\" \"1, b, 2.500000\")"}},
    {"length", length, Exactly(1), "(length x) -> element count of a list, byte count of a string",
     Doc{.args = "x: list or string",
         .returns = "The number of elements of a list, or of bytes (not characters) of a string.",
         .errors = "\"Param type wrong\" for any other value.",
         .example = "(list (length \"hé\") (length '(1 2)))",
         .shows = "=> (3 2)"}},
    {"lines", lines, Exactly(1), "(lines s) -> the lines of s",
     Doc{.args = "s: string",
         .returns = "The pieces of s between line feeds, without a last empty piece; carriage\n"
                    "returns stay.",
         .errors = "",
         .example = "(lines (+ \"one\" (rune 10) \"two\" (rune 10)))",
         .shows = "=> (\"one\" \"two\")"}},
    {"split", split, Exactly(2), "(split s sep) -> the pieces of s between separators",
     Doc{.args = "s: string\nsep: string; \"\" splits into characters",
         .returns = "Every piece of s between occurrences of sep, empty ones included; with an\n"
                    "empty sep, one string per UTF-8 character.",
         .errors = "",
         .example = "(list (split \"a,b,,c\" \",\") (split \"hé\" \"\"))",
         .shows = "=> ((\"a\" \"b\" \"\" \"c\") (\"h\" \"é\"))"}},
    {"words", words, Exactly(1), "(words s) -> the white-space separated words of s",
     Doc{.args = "s: string",
         .returns = "The runs of s between Unicode white space, without empty strings.",
         .errors = "",
         .example = "(words \"  one two   three \")",
         .shows = "=> (\"one\" \"two\" \"three\")"}},
    {"find", find, Exactly(2), "(find s pattern) -> the leftmost match, or its groups",
     Doc{.args = "s: string (any other value gives \"\")\n"
                 "pattern: string, a regular expression in RE2 syntax; strings have no escapes, "
                 "so \"\\d+\" reaches the engine as written",
         .returns = "\"\" when nothing matches; else the leftmost match for a pattern without\n"
                    "groups, the group's text for one group, a list of the groups' texts for two\n"
                    "or more.",
         .errors = "The compiler's message for a pattern that is not valid.",
         .example = "(list (find \"order 66\" \"\\d+\") (find \"k=v\" \"(\\w+)=(\\w+)\") (find "
                    "\"abc\" \"z\"))",
         .shows = "=> (\"66\" (\"k\" \"v\") \"\")"}},
    {"replace", replace, Exactly(3),
     "(replace s pattern repl) -> every match replaced; $1 ${name} $$",
     Doc{.args = "s: string\npattern: string, a regular expression in RE2 syntax\n"
                 "repl: string; $1 or ${1} is a group, ${name} a named group, $0 the whole "
                 "match, $$ a dollar sign",
         .returns = "s with every match of pattern replaced by repl, groups filled in.",
         .errors = "The compiler's message for a pattern that is not valid.",
         .example = "(replace \"2024-01-02\" \"(\\d+)-(\\d+)-(\\d+)\" \"$3.$2.$1\")",
         .shows = "=> \"02.01.2024\""}},
    {"format", format, AtLeast(1), "(format template x ...) -> the values formatted printf-style",
     Doc{.args = "template: string with directives: % [flags - + # 0 space] [width] [.precision] "
                 "verb; %% is a percent sign; %[n]d takes the n-th value\n"
                 "x: the values, one per directive",
         .returns =
             "The formatted string. Verbs: v any value in its natural form, d int, s string,\n"
             "q quoted, f F e E g G float, x X hexadecimal, o octal, b binary, c character.\n"
             "A directive that does not fit its value writes a marker such as %!d(string=x)\n"
             "instead of failing.",
         .errors = "",
         .example = "(format \"%-5s|%05.1f|%x|%v\" \"ab\" 3.14159 255 2.5)",
         .shows = "=> \"ab   |003.1|ff|2.5\""}},
    {"rune", rune, Exactly(1), "(rune code) -> the one-character string of a code point",
     Doc{.args = "code: int, a Unicode code point",
         .returns = "The character as a UTF-8 string; U+FFFD for a code that is not a character.\n"
                    "Strings have no escapes: (rune 10) is a line feed, (rune 34) a double quote.",
         .errors = "",
         .example = "(list (rune 955) (length (rune 10)))",
         .shows = "=> (\"λ\" 1)"}},
    {"bytes", bytes, Exactly(1), "(bytes s) -> the bytes of s as ints",
     Doc{.args = "s: string",
         .returns = "A list with one int from 0 to 255 per byte.",
         .errors = "",
         .example = "(bytes \"hé\")",
         .shows = "=> (104 195 169)"}},
    {"runes", runes, Exactly(1), "(runes s) -> the code points of s",
     Doc{.args = "s: string, read as UTF-8",
         .returns = "A list with one code point per character; 65533 for each byte that is not\n"
                    "valid UTF-8.",
         .errors = "",
         .example = "(runes \"hé\")",
         .shows = "=> (104 233)"}},
    {"upper-case", upperCase, Exactly(1), "(upper-case s) -> s in upper case",
     Doc{.args = "s: string",
         .returns = "s with every character mapped to its simple Unicode upper case (one\n"
                    "character for one: ß stays ß).",
         .errors = "",
         .example = "(upper-case \"straße\")",
         .shows = "=> \"STRAßE\""}},
    {"lower-case", lowerCase, Exactly(1), "(lower-case s) -> s in lower case",
     Doc{.args = "s: string",
         .returns = "s with every character mapped to its simple Unicode lower case.",
         .errors = "",
         .example = "(lower-case \"ÀB\")",
         .shows = "=> \"àb\""}},
    {"gbk->utf8", gbkToUtf8, Exactly(1), "(gbk->utf8 s) -> GBK text s as UTF-8",
     Doc{.args = "s: string of GBK (code page 936) bytes",
         .returns = "The same text encoded as UTF-8; a byte sequence GBK does not have gives\n"
                    "U+FFFD.",
         .errors = "",
         .example = "(gbk->utf8 (base64-decode \"1tDOxA==\"))",
         .shows = "=> \"中文\""}},
    {"substring", substring, AtLeast(2), "(substring s begin [end]) -> the bytes from begin to end",
     Doc{.args = "s: string\n"
                 "begin: int, a byte index; a negative one counts from the end\n"
                 "end: optional int, the byte index after the last; 0 or negative counts from "
                 "the end; the end of s without it",
         .returns = "The bytes of s from begin up to, not including, end.",
         .errors =
             "\"begin index B is greater than end index E in substring\", \"begin index B out\n"
             "of range for string of length N\", \"end index E out of range for string of\n"
             "length N\" (with the indices after counting from the end).",
         .example =
             "(list (substring \"hello\" 1 3) (substring \"hello\" -3) (substring \"hello\" 1 -1))",
         .shows = "=> (\"el\" \"llo\" \"ell\")"}},
};

// group defaults to this call site, so a wrong argument count to any of these built-ins names this
// file and line.
void registerString() { RegisterBuiltins(kString); }

}  // namespace loam
