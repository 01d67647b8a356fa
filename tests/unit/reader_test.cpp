// The reader: number and character literals, the six readers, nesting, line accumulation.
#include <gtest/gtest.h>

#include <string>

#include "core/lisp.h"
#include "core/place.h"
#include "parser/parse.h"

namespace loam {
namespace {

// Scans and nests a text, then prints each top-level token with its kind.
std::string readForms(std::string_view text) {
  auto flat = Scan(text);
  if (flat.err) return "error: " + std::string(flat.err.text());
  auto tree = Tree(flat.value);
  if (tree.err) return "error: " + std::string(tree.err.text());
  std::string out;
  for (const Token& t : tree.value) {
    if (!out.empty()) out += " | ";
    out += std::string(TypeName(t.type)) + " " + t.String();
  }
  return out;
}

struct ReadCase {
  const char* text;
  const char* expected;
};

TEST(Reader, TokensAndKinds) {
  const ReadCase cases[] = {
      {"(a 'b)", "list (a 'b)"},
      {"'(1 2)", "fold '(1 2)"},
      {"'('", "int 40"},
      {"'''", "int 39"},
      {"-5", "int -5"},
      {"- 5", "symbol - | int 5"},
      {"+", "symbol +"},
      {"-", "symbol -"},
      {"12abc", "symbol 12abc"},
      {"1.", "symbol 1."},
      {"5e", "symbol 5e"},
      {".", "symbol ."},
      {"1e+", "symbol 1e+"},
      {"0x10", "symbol 0x10"},
      {".5", "float 0.500000"},
      {"-.5", "float -0.500000"},
      {"5.0", "float 5.000000"},
      {"1e10", "float 10000000000.000000"},
      {"1E-2", "float 0.010000"},
      {"1e3", "float 1000.000000"},
      {"12345678901234567", "symbol 12345678901234567"},
      {"9999999999999999", "int 9999999999999999"},
      {"'\\101'", "int 65"},
      {"'\\x41'", "int 65"},
      {"'\\u0041'", "int 65"},
      {"'\\400'", "symbol '\\400'"},
      {"'\\n'", "int 10"},
      {"'\\q'", "int 113"},
      {"'ab'", "symbol 'ab'"},
      {"'\xe4\xb8\xad'", "int 20013"},
      {"\"a b\"c", "symbol \"a | symbol b\"c"},
      {"\"a b\" c", "string \"a b\" | symbol c"},
      {"\"x\\ny\"", "string \"x\\ny\""},
      {"\"a\\\"b\"", "string \"a\\\"b\""},
      {"\"abc", "symbol \"abc"},
      {"()", "list ()"},
      {"'()", "fold '()"},
      {"'(", "error: Quote is unfold"},  // as the last two bytes "'(" is a symbol and an opener
      {"1e400", "float +Inf"},
      {"-1e400", "float -Inf"},
      {"1e-400", "float 0.000000"},
      {"a;b", "symbol a;b"},
      {"[x]", "symbol [x]"},
  };
  for (const auto& c : cases) EXPECT_EQ(readForms(c.text), c.expected) << "text: " << c.text;
}

TEST(Reader, UnbalancedInput) {
  EXPECT_EQ(readForms(")"), "error: Quote is unfold");
  EXPECT_EQ(readForms("("), "error: Quote is unfold");
  EXPECT_EQ(readForms("(a (b)"), "error: Quote is unfold");
  EXPECT_EQ(readForms("   "), "");
}

TEST(Reader, DeepNestingDoesNotExhaustTheStack) {
  std::string deep(200000, '(');
  deep += std::string(200000, ')');
  auto flat = Scan(deep);
  ASSERT_FALSE(flat.err);
  auto tree = Tree(flat.value);
  ASSERT_FALSE(tree.err);
  ASSERT_EQ(tree.value.size(), 1u);
}

TEST(Reader, StringLiteralKeepsEscapesAsWritten) {
  auto flat = Scan("\"x\\ny\"");
  ASSERT_FALSE(flat.err);
  EXPECT_EQ(flat.value[0].text().size(), 4u);
}

TEST(ParseNumbers, Prefixes) {
  EXPECT_EQ(ParseInt("").count, 0u);
  EXPECT_EQ(ParseInt("-").count, 0u);
  EXPECT_EQ(ParseInt("+12x").value, 12);
  EXPECT_EQ(ParseInt("+12x").count, 3u);
  EXPECT_EQ(ParseInt("12345678901234567").count, 16u);
  EXPECT_EQ(ParseFloat("1.").count, 1u);
  EXPECT_EQ(ParseFloat("1e").count, 1u);
  EXPECT_EQ(ParseFloat(".e5").count, 0u);
  EXPECT_DOUBLE_EQ(ParseFloat("2.5e2").value, 250.0);
  EXPECT_DOUBLE_EQ(ParseFloat("1e-5").value, 1e-5);
  EXPECT_EQ(ParseFloat("1e308").value, 1e308);
  EXPECT_EQ(ParseChar("\\0").code, 0);
  EXPECT_EQ(ParseChar("\\777").count, 0u);
  EXPECT_EQ(ParseChar("\\x4").count, 0u);
  EXPECT_EQ(ParseChar("\\").count, 0u);
}

struct FeedCase {
  std::vector<const char*> lines;
  const char* expectedText;  // nullptr when feeding fails
  bool complete;
};

TEST(Section, FeedsLines) {
  const FeedCase cases[] = {
      {{"(a 'b)\n"}, nullptr, false},  // the quote before b opens a character literal
      {{"(f 'a 'b)\n"}, "(f 'a 'b)\n", true},
      {{"abc;note\n", "def\n"}, "abcdef\n", true},
      {{"(a \"open\n", "still) \"\n", ")\n"}, "(a \"open\nstill) \"\n)\n", true},
      {{"(a \"open\n"}, "(a \"open\n", false},
      {{"(a\n"}, "(a\n", false},
      {{"'(1 2)\n"}, "'(1 2)\n", true},
      {{"a)\n"}, nullptr, false},
      {{"'"}, "'", true},  // a quote as the very last byte is ignored
      {{"'\n"}, nullptr, false},
      {{"(x \"a\\\"b\")\n"}, "(x \"a\\\"b\")\n", true},
  };
  for (const auto& c : cases) {
    Section s;
    Error err;
    for (const char* line : c.lines) {
      err = s.feed(line);
      if (err) break;
    }
    if (!c.expectedText) {
      EXPECT_TRUE(err) << c.lines[0];
      if (err) {
        EXPECT_EQ(err.text(), "Quote is unfold");
      }
      continue;
    }
    ASSERT_FALSE(err) << c.lines[0] << " " << err.text();
    EXPECT_EQ(s.text(), c.expectedText);
    EXPECT_EQ(s.complete(), c.complete) << c.lines[0];
  }
}

// Where a section's problem is and where each read list begins, as "line:column".
std::string pointText(SourcePoint p) {
  return std::to_string(p.line) + ":" + std::to_string(p.column);
}

struct PlaceCase {
  std::vector<const char*> lines;
  const char* problem;  // where feeding failed or what was left open; "0:0" for none
};

TEST(Section, KnowsWhereParenthesesAreLeftOpen) {
  const PlaceCase cases[] = {
      {{"(define (f x)\n", "  (+ x 1)\n", "(g)\n"}, "1:1"},  // the outermost one left open
      {{"(a)\n", "  (b (c)\n"}, "2:3"},
      {{"(a))\n"}, "1:4"},                 // a ")" that closes nothing
      {{"(f 'a)\n"}, "1:4"},               // a character literal the line leaves open
      {{"(a \"open\n", "more\n"}, "1:4"},  // a string left open
      {{"x ; (\n", "'(1\n"}, "2:1"},       // comments are no parentheses; a fold opener is one
      {{"(a)\n"}, "0:0"},
  };
  for (const auto& c : cases) {
    Section s;
    for (const char* line : c.lines)
      if (s.feed(line)) break;
    EXPECT_EQ(pointText(s.problem()), c.problem) << c.lines[0];
  }
}

TEST(Section, ReadListsKeepTheirPlaces) {
  Section s;
  s.startAtLine(2);  // as after a skipped "#!" line
  for (const char* line : {"(a ; note\n", "  (b c)) x\n", "\t'(d)\n"}) ASSERT_FALSE(s.feed(line));
  uint32_t source = RegisterSource("places-test.lsp");
  std::vector<Place> tops;
  auto tree = ReadPlaced(s, source, &tops, nullptr);
  ASSERT_FALSE(tree.err);
  ASSERT_EQ(tree.value.size(), 3u);
  auto where = [](const Place& p) { return DescribePlace(p); };
  EXPECT_EQ(where(PlaceOf(tree.value[0])), "places-test.lsp:2:1");
  EXPECT_EQ(where(PlaceOf(tree.value[0].items()[1])), "places-test.lsp:3:3");
  EXPECT_EQ(where(PlaceOf(tree.value[2])), "places-test.lsp:4:2");
  ASSERT_EQ(tops.size(), 3u);
  EXPECT_EQ(where(tops[1]), "places-test.lsp:3:10");  // the symbol x

  // A read list never lends its storage to a list consed in front of its tail: the place
  // behind its items stays intact.
  Token inner = tree.value[0].items()[1];
  Token rest = inner;
  rest.start += 1;
  Token consed = ConsList(Token::MakeInt(7), rest);
  EXPECT_NE(consed.seq, inner.seq);
  EXPECT_EQ(consed.String(), "(7 c)");
  EXPECT_EQ(where(PlaceOf(inner)), "places-test.lsp:3:3");
  EXPECT_FALSE(PlaceOf(consed).known());
  EXPECT_FALSE(PlaceOf(Token::MakeList(inner.items())).known());
}

TEST(Section, UnmatchedParenthesisIsPlacedWhenTheScannerDisagrees) {
  // The section takes the second "(" for part of a string that the next line closes; the
  // scanner reads a"b as a symbol and the "(" as an opener, so the first "(" has no partner.
  Section s;
  for (const char* line : {"(f a\"b (\n", "\")\n"}) ASSERT_FALSE(s.feed(line));
  ASSERT_TRUE(s.complete());
  Place failure;
  auto tree = ReadPlaced(s, RegisterSource("disagree.lsp"), nullptr, &failure);
  ASSERT_TRUE(tree.err);
  EXPECT_EQ(DescribePlace(failure), "disagree.lsp:1:1");
}

}  // namespace
}  // namespace loam
