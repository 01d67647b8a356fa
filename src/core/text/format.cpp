// The printf-style formatter: directives, flags, widths, precisions, verbs and markers.
#include "core/text/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/text/unicode.h"
#include "core/walk.h"

namespace loam::text {

namespace {

constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";
// Widths, precisions and operand indexes above this are not numbers: they would only ask
// for absurd amounts of padding.
constexpr int kNumberLimit = 1000000;

// What a directive asked for besides its verb.
struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool widPresent = false, precPresent = false;
  int wid = 0, prec = 0;
};

// The kind of payload an operand token carries.
enum class Payload { None, Int, Float, Text, List, Other };

Payload payloadOf(const Token& t) {
  switch (t.type) {
    case Type::Nil:
      return Payload::None;
    case Type::Int:
      return Payload::Int;
    case Type::Float:
      return Payload::Float;
    case Type::String:
    case Type::Symbol:
      return Payload::Text;
    case Type::List:
    case Type::Fold:
      return Payload::List;
    default:
      return Payload::Other;
  }
}

std::string_view payloadName(const Token& t) {
  switch (payloadOf(t)) {
    case Payload::Int:
      return "int";
    case Payload::Float:
      return "float";
    case Payload::Text:
      return "string";
    case Payload::List:
      return "list";
    default:
      return TypeName(t.type);
  }
}

// Reads a decimal number at s[i..end); false when there is none or it is too large.
bool parseNumber(std::string_view s, size_t& i, size_t end, int& num) {
  num = 0;
  bool any = false;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (num > kNumberLimit) {
      i = end;
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    any = true;
  }
  return any;
}

// Appends a quoted text: backslash escapes for the quote, the backslash, control and
// non-printable characters, and \x for bytes that are not valid UTF-8.
void appendQuoted(std::string& out, std::string_view s, char quote, bool asciiOnly) {
  out += quote;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 15];
      i += 1;
      continue;
    }
    i += r.size;
    char32_t c = r.cp;
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (asciiOnly ? (c < 0x80 && IsPrint(c)) : IsPrint(c)) {
      AppendRune(out, c);
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          int digits = c < ' ' || c == 0x7F ? 2 : (c < 0x10000 ? 4 : 8);
          out += digits == 2 ? "\\x" : (digits == 4 ? "\\u" : "\\U");
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
            out += kLowerHex[(c >> shift) & 15];
        }
      }
    }
  }
  out += quote;
}

// Whether a text can be written between backquotes unchanged.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid || r.cp == '`' || r.cp == 0xFEFF || (r.cp < ' ' && r.cp != '\t') || r.cp == 0x7F)
      return false;
    i += r.size;
  }
  return true;
}

void appendExponent(std::string& out, char letter, int exp) {
  out += letter;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// The shortest form of a finite, non-negative double, in %g style with the exponent
// form outside decimal exponents -4..5.
std::string shortestBody(double v, char expLetter) {
  char buf[kShortestFloatRoom];
  std::string out(buf, WriteShortestFloat(buf, v));
  if (size_t e = out.find('e'); e != std::string::npos) out[e] = expLetter;
  return out;
}

// A non-negative double in hexadecimal floating point: 0x1.8p+01 (prec < 0: as many
// digits as needed).
std::string hexFloatBody(double v, int prec, bool upper) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int exp = static_cast<int>(bits >> 52) & 0x7FF;
  uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0) {
    exp++;
  } else {
    mant |= uint64_t{1} << 52;
  }
  exp -= 1023;
  if (mant == 0) exp = 0;
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  std::string_view hex = upper ? kUpperHex : kLowerHex;
  std::string out = upper ? "0X" : "0x";
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  appendExponent(out, upper ? 'P' : 'p', exp);
  return out;
}

// One call's state: the output and the flags of the directive being processed.
class Printer {
 public:
  explicit Printer(std::span<const Token> operands) : args_(operands) {}
  std::string run(std::string_view tmpl);

 private:
  void printArg(const Token& arg, char32_t verb);
  void badVerb(const Token& arg, char32_t verb);
  void pad(std::string_view s, bool allowZero = true);
  void fmtInteger(int64_t v, int base, bool upper);
  void fmtFloat(double v, char32_t verb, int prec);
  void fmtText(std::string_view s, char32_t verb, const Token& arg);
  void fmtHexBytes(std::string_view s, bool upper);
  void fmtList(const Token& arg, char32_t verb);
  bool argIndex(std::string_view tmpl, size_t& i, size_t& argNum, bool& ok);
  bool intArg(size_t& argNum, int& num);

  std::span<const Token> args_;
  std::string out_;
  Flags f_;
  bool reordered_ = false;
};

void Printer::pad(std::string_view s, bool allowZero) {
  size_t width = RuneCount(s);
  if (!f_.widPresent || static_cast<size_t>(f_.wid) <= width) {
    out_ += s;
    return;
  }
  size_t fill = static_cast<size_t>(f_.wid) - width;
  if (f_.minus) {
    out_ += s;
    out_.append(fill, ' ');
  } else {
    out_.append(fill, allowZero && f_.zero ? '0' : ' ');
    out_ += s;
  }
}

void Printer::fmtInteger(int64_t v, int base, bool upper) {
  bool negative = v < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of 0 writes nothing but the padding
      pad("", false);
      return;
    }
  } else if (f_.zero && f_.widPresent) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // leave room for the sign
  }
  std::string_view hex = upper ? kUpperHex : kLowerHex;
  std::string digits;
  do {
    digits += hex[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u);
  while (static_cast<int>(digits.size()) < prec) digits += '0';
  if (f_.sharp) {
    if (base == 2) digits += "b0";
    if (base == 8 && digits.back() != '0') digits += '0';
    if (base == 16) digits += upper ? "X0" : "x0";
  }
  if (negative) {
    digits += '-';
  } else if (f_.plus) {
    digits += '+';
  } else if (f_.space) {
    digits += ' ';
  }
  pad(std::string(digits.rbegin(), digits.rend()), false);
}

void Printer::fmtFloat(double v, char32_t verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  bool upper = verb == 'E' || verb == 'G' || verb == 'X';
  char sign = std::signbit(v) && !std::isnan(v) ? '-' : '+';
  double a = std::fabs(v);
  std::string body;
  bool special = !std::isfinite(v);
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = "Inf";
  } else if (verb == 'x' || verb == 'X') {
    body = hexFloatBody(a, prec, upper);
  } else if ((verb == 'g' || verb == 'G') && prec < 0) {
    body = shortestBody(a, upper ? 'E' : 'e');
  } else {
    char conv = verb == 'F' ? 'f' : static_cast<char>(verb);
    char directive[8] = {'%', '.', '*', conv, 0};
    int n = std::snprintf(nullptr, 0, directive, prec, a);
    body.resize(static_cast<size_t>(n) + 1);
    std::snprintf(body.data(), body.size(), directive, prec, a);
    body.resize(static_cast<size_t>(n));
  }
  if (f_.sharp && !special) {
    // The alternate form always has a decimal point; %g keeps its trailing zeros.
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'x' || verb == 'X') digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    size_t cut = body.size();
    for (size_t i = 0; i < body.size(); ++i) {
      char c = body[i];
      if ((c == 'x' || c == 'X') && i == 1) continue;
      if (c == '.') {
        point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        cut = i;
        break;
      } else {
        if (c != '0') nonzero = true;
        if (nonzero) digits--;
      }
    }
    tail = body.substr(cut);
    body.resize(cut);
    if (!point) {
      if (body == "0") digits--;
      body += '.';
    }
    if (digits > 0) body.append(static_cast<size_t>(digits), '0');
    body += tail;
  }
  if (sign == '+' && f_.space && !f_.plus) sign = ' ';
  if (special) {
    // Infinities and NaN are never zero-padded; NaN shows a sign only when asked.
    if (std::isnan(v) && !f_.space && !f_.plus) return pad(body, false);
    return pad(sign + body, false);
  }
  if (f_.plus || sign != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.widPresent && static_cast<size_t>(f_.wid) > body.size() + 1) {
      out_ += sign;
      out_.append(static_cast<size_t>(f_.wid) - body.size() - 1, '0');
      out_ += body;
      return;
    }
    return pad(sign + body);
  }
  pad(body);
}

void Printer::fmtHexBytes(std::string_view s, bool upper) {
  size_t length = s.size();
  if (f_.precPresent && static_cast<size_t>(f_.prec) < length)
    length = static_cast<size_t>(f_.prec);
  std::string_view hex = upper ? kUpperHex : kLowerHex;
  std::string enc;
  for (size_t i = 0; i < length; ++i) {
    if (f_.sharp && (i == 0 || f_.space)) {
      enc += '0';
      enc += hex[16];
    }
    auto b = static_cast<unsigned char>(s[i]);
    enc += hex[b >> 4];
    enc += hex[b & 15];
    if (f_.space && i + 1 < length) enc += ' ';
  }
  // The padding counts bytes of the encoding; it is all ASCII.
  pad(enc);
}

// Cuts a text to its first `prec` characters when a precision is given.
std::string_view truncated(std::string_view s, const Flags& f) {
  if (!f.precPresent) return s;
  size_t i = 0;
  for (int n = 0; i < s.size() && n < f.prec; ++n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

void Printer::fmtText(std::string_view s, char32_t verb, const Token& arg) {
  switch (verb) {
    case 'v':
    case 's':
      pad(truncated(s, f_));
      return;
    case 'q': {
      std::string_view t = truncated(s, f_);
      std::string q;
      if (f_.sharp && canBackquote(t)) {
        q = "`" + std::string(t) + "`";
      } else {
        appendQuoted(q, t, '"', f_.plus);
      }
      pad(q);
      return;
    }
    case 'x':
    case 'X':
      fmtHexBytes(s, verb == 'X');
      return;
    default:
      badVerb(arg, verb);
  }
}

// Lists print as "[" elements "]": printed forms under v and s, quoted printed forms
// under q, and each element under the verb for every other verb. Lists inside lists are
// walked with a stack of their own, as they may nest deeper than the machine stack allows.
void Printer::fmtList(const Token& arg, char32_t verb) {
  struct Open {
    std::span<const Token> items;
    size_t next;
  };
  WalkStack<Open> open;
  out_ += '[';
  open.push({arg.items(), 0});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.items.size()) {
      out_ += ']';
      open.pop();
      continue;
    }
    const Token& e = top.items[top.next++];
    if (top.next > 1) out_ += ' ';
    if (verb == 'v' || verb == 's') {
      pad(e.String());
    } else if (verb == 'q') {
      std::string q;
      appendQuoted(q, e.String(), '"', f_.plus);
      pad(q);
    } else if (payloadOf(e) == Payload::List) {
      out_ += '[';
      open.push({e.items(), 0});
    } else {
      printArg(e, verb);
    }
  }
}

void Printer::printArg(const Token& arg, char32_t verb) {
  switch (payloadOf(arg)) {
    case Payload::None:
      if (verb == 'v') {
        pad("<nil>");
      } else {
        badVerb(arg, verb);
      }
      return;
    case Payload::Int:
      switch (verb) {
        case 'v':
        case 'd':
          return fmtInteger(arg.i, 10, false);
        case 'b':
          return fmtInteger(arg.i, 2, false);
        case 'o':
          return fmtInteger(arg.i, 8, false);
        case 'x':
          return fmtInteger(arg.i, 16, false);
        case 'X':
          return fmtInteger(arg.i, 16, true);
        case 'c':
        case 'q': {
          auto u = static_cast<uint64_t>(arg.i);
          char32_t cp = u > 0x10FFFF ? kReplacement : static_cast<char32_t>(u);
          std::string s;
          if (verb == 'c') {
            AppendRune(s, cp);
          } else {
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
            std::string r;
            AppendRune(r, cp);
            appendQuoted(s, r, '\'', f_.plus);
          }
          return pad(s);
        }
        default:
          return badVerb(arg, verb);
      }
    case Payload::Float:
      switch (verb) {
        case 'v':
          return fmtFloat(arg.f, 'g', -1);
        case 'g':
        case 'G':
        case 'x':
        case 'X':
          return fmtFloat(arg.f, verb, -1);
        case 'e':
        case 'E':
        case 'f':
        case 'F':
          return fmtFloat(arg.f, verb, 6);
        default:
          return badVerb(arg, verb);
      }
    case Payload::Text:
      return fmtText(arg.text(), verb, arg);
    case Payload::List:
      return fmtList(arg, verb);
    case Payload::Other:
      if (verb == 'v' || verb == 's') return pad(arg.String());
      return badVerb(arg, verb);
  }
}

// "%!d(string=x)": the verb, then the operand's payload type and value; "%!d(<nil>)".
void Printer::badVerb(const Token& arg, char32_t verb) {
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  if (payloadOf(arg) == Payload::None) {
    out_ += "<nil>";
  } else {
    out_ += payloadName(arg);
    out_ += '=';
    Flags saved = f_;
    f_ = Flags();
    printArg(arg, 'v');
    f_ = saved;
  }
  out_ += ')';
}

// An operand index "[n]" at tmpl[i]: moves argNum to it. `ok` turns false for an index
// that is malformed or out of range. Returns whether an index was written.
bool Printer::argIndex(std::string_view tmpl, size_t& i, size_t& argNum, bool& ok) {
  if (i >= tmpl.size() || tmpl[i] != '[') return false;
  reordered_ = true;
  size_t close = tmpl.find(']', i + 1);
  if (close == std::string_view::npos) {
    i += 1;
    ok = false;
    return false;
  }
  size_t j = i + 1;
  int index = 0;
  bool number = parseNumber(tmpl, j, close, index) && j == close;
  i = close + 1;
  if (number && index >= 1 && static_cast<size_t>(index) <= args_.size()) {
    argNum = static_cast<size_t>(index - 1);
    return true;
  }
  ok = false;
  return number;
}

// A width or precision taken from an int operand ("*").
bool Printer::intArg(size_t& argNum, int& num) {
  if (argNum >= args_.size()) return false;
  const Token& t = args_[argNum++];
  if (t.type != Type::Int || t.i > kNumberLimit || t.i < -kNumberLimit) return false;
  num = static_cast<int>(t.i);
  return true;
}

std::string Printer::run(std::string_view tmpl) {
  size_t argNum = 0;
  size_t end = tmpl.size();
  for (size_t i = 0; i < end;) {
    size_t next = tmpl.find('%', i);
    if (next == std::string_view::npos) next = end;
    out_.append(tmpl.substr(i, next - i));
    if (next >= end) break;
    i = next + 1;

    f_ = Flags();
    for (; i < end; ++i) {
      char c = tmpl[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zeros pad on the left only
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    bool goodArg = true;
    bool afterIndex = argIndex(tmpl, i, argNum, goodArg);
    if (i < end && tmpl[i] == '*') {
      ++i;
      f_.widPresent = intArg(argNum, f_.wid);
      if (!f_.widPresent) out_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      afterIndex = false;
    } else {
      f_.widPresent = parseNumber(tmpl, i, end, f_.wid);
      if (afterIndex && f_.widPresent) goodArg = false;  // "%[3]2d"
    }

    if (i + 1 < end && tmpl[i] == '.') {
      ++i;
      if (afterIndex) goodArg = false;  // "%[3].2d"
      afterIndex = argIndex(tmpl, i, argNum, goodArg);
      if (i < end && tmpl[i] == '*') {
        ++i;
        f_.precPresent = intArg(argNum, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.precPresent = false;
        }
        if (!f_.precPresent) out_ += "%!(BADPREC)";
        afterIndex = false;
      } else {
        parseNumber(tmpl, i, end, f_.prec);
        f_.precPresent = true;  // "%.f" means precision 0
      }
    }

    if (!afterIndex) afterIndex = argIndex(tmpl, i, argNum, goodArg);

    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    Rune verb = DecodeRune(tmpl, i);
    i += verb.size;

    if (verb.cp == '%') {
      out_ += '%';
    } else if (!goodArg) {
      out_ += "%!";
      AppendRune(out_, verb.cp);
      out_ += "(BADINDEX)";
    } else if (argNum >= args_.size()) {
      out_ += "%!";
      AppendRune(out_, verb.cp);
      out_ += "(MISSING)";
    } else {
      printArg(args_[argNum++], verb.cp);
    }
  }

  // Leftover operands, unless the template chose operands by index.
  if (!reordered_ && argNum < args_.size()) {
    f_ = Flags();
    out_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args_.size(); ++k) {
      if (k > argNum) out_ += ", ";
      if (payloadOf(args_[k]) == Payload::None) {
        out_ += "<nil>";
        continue;
      }
      out_ += payloadName(args_[k]);
      out_ += '=';
      printArg(args_[k], 'v');
    }
    out_ += ')';
  }
  return std::move(out_);
}

}  // namespace

std::string FormatValues(std::string_view tmpl, std::span<const Token> operands) {
  return Printer(operands).run(tmpl);
}

size_t WriteShortestFloat(char* buf, double v, FloatLayout layout) {
  // The scientific form carries the shortest digits and the decimal exponent. The plain
  // form is laid out from those same digits: the library's own fixed form would write a
  // large double's exact digits (882539334276452843520 for 8.825393342764528e+20) where
  // the shortest ones padded with zeros (882539334276452800000) read back the same.
  auto sci = std::to_chars(buf, buf + kShortestFloatRoom, v, std::chars_format::scientific);
  auto n = static_cast<size_t>(sci.ptr - buf);
  size_t e = std::string_view(buf, n).find('e');
  int exponent = 0;
  std::from_chars(buf + e + 2, buf + n, exponent);
  if (buf[e + 1] == '-') exponent = -exponent;
  if (exponent >= layout.minPlain && exponent <= layout.maxPlain) {
    // At most 17 significant digits; a plain range within -30..30 keeps the text inside
    // kShortestFloatRoom.
    size_t sign = buf[0] == '-' ? 1 : 0;
    char digits[24];
    size_t count = 0;
    for (size_t i = sign; i < e; ++i)
      if (buf[i] != '.') digits[count++] = buf[i];
    size_t at = sign;
    if (exponent < 0) {
      buf[at++] = '0';
      buf[at++] = '.';
      for (int z = -1; z > exponent; --z) buf[at++] = '0';
      std::memcpy(buf + at, digits, count);
      return at + count;
    }
    auto whole = static_cast<size_t>(exponent) + 1;
    for (size_t i = 0; i < whole; ++i) buf[at++] = i < count ? digits[i] : '0';
    if (count > whole) {
      buf[at++] = '.';
      std::memcpy(buf + at, digits + whole, count - whole);
      at += count - whole;
    }
    return at;
  }
  // to_chars writes at least two exponent digits: drop leading zeros down to the layout's.
  size_t digits = n - (e + 2);
  size_t drop = 0;
  while (digits - drop > static_cast<size_t>(layout.exponentDigits) && buf[e + 2 + drop] == '0')
    ++drop;
  if (drop > 0) {
    std::memmove(buf + e + 2, buf + e + 2 + drop, digits - drop);
    n -= drop;
  }
  return n;
}

std::string ShortestFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[kShortestFloatRoom];
  return std::string(buf, WriteShortestFloat(buf, v));
}

}  // namespace loam::text
