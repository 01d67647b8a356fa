// The chat-completion parser: streams and plain answers cut at every byte boundary give
// the same answer, and the merging rules for chunks and tool-call fragments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/ai/parser/openai_parser.h"

namespace loam::ai {
namespace {

struct Outcome {
  std::string result;  // the answer's JSON text
  std::string added;   // every piece's added text, joined with "|"
  bool operator==(const Outcome&) const = default;
};

// Serialises a value with the JSON writer, so results are compared as exact text, key order
// included.
std::string write(const Value& v) {
  json::Text out;
  Write(v, out);
  return std::string(out.view());
}

// Feeds every piece; with `stopAtFinish`, stops after the piece that brings a finish reason.
Outcome parse(const std::vector<std::string>& pieces, bool stopAtFinish = false) {
  OpenAIParser parser;
  Outcome out;
  for (const std::string& piece : pieces) {
    OpenAIParser::Piece got = parser.Response(piece);
    // Pieces that add nothing leave no mark: pieces adding "Hel", "" and "lo" give "Hel|lo".
    if (!got.added.empty()) out.added += (out.added.empty() ? "" : "|") + got.added;
    // Checked after the append, so the finishing piece's text is kept and only later pieces go
    // unfed.
    if (stopAtFinish && !got.finishReason.empty()) break;
  }
  out.result = write(parser.Result());
  return out;
}

// The answer of `text` fed whole, after checking that every cut into two pieces and a feed
// byte by byte give the same answer and the same message text.
Outcome parseEverywayCut(const std::string& text) {
  Outcome whole = parse({text});
  // Piece boundaries differ between runs, so separators are removed and only the concatenated
  // message text must match.
  auto joined = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '|'), s.end());
    return s;
  };
  // The cut runs from 0 through the full size, so an empty first or last piece is included: n
  // bytes give n + 1 two-piece runs.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Outcome two = parse({text.substr(0, cut), text.substr(cut)});
    EXPECT_EQ(two.result, whole.result) << "cut at " << cut;
    EXPECT_EQ(joined(two.added), joined(whole.added)) << "cut at " << cut;
  }
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  Outcome single = parse(bytes);
  EXPECT_EQ(single.result, whole.result);
  EXPECT_EQ(joined(single.added), joined(whole.added));
  return whole;
}

// Builds one server-sent event: a "data: " line holding a chunk with fixed id, creation time and
// model, `choices` inside its array and `extra` after it, ended by a blank line.
std::string chunk(const std::string& choices, const std::string& extra = "") {
  return "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
         "\"model\":\"m1\",\"choices\":[" +
         choices + "]" + extra + "}\n\n";
}

// The answer when nothing usable arrives: one choice at index 0 with empty content and finish
// reason and null tool calls.
const std::string kEmptyAnswer =
    R"({"choices":[{"finish_reason":"","index":0,"message":{"content":"","role":"assistant","tool_calls":null}}],"object":"chat.completion"})";

TEST(OpenAIParser, StreamsCutAnywhereGiveTheSameAnswer) {
  const std::string meta =
      R"("created":1700000000,"id":"c1","model":"m1","object":"chat.completion")";
  // In the second case the comment line, the other event fields, the data without a space, the
  // non-JSON and non-object data and the object of another kind add nothing; the choice 7 is
  // skipped, and a choice without an index counts as index 0.
  const struct {
    const char* name;
    // In the tool-call case, fragments of one index merge: the first id stays and "ignored" is
    // dropped, arguments are joined, the later name replaces the earlier, and only decoding
    // arguments gain arguments_parsed.
    std::string stream;
    std::string result;
  } cases[] = {
      {"content pieces and a finish reason",
       chunk(R"({"index":0,"delta":{"role":"assistant","content":"Hel"}})") +
           chunk(R"({"index":0,"delta":{"content":"lo"}})") +
           chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})") + "data: [DONE]\n\n",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant","tool_calls":null}}],)" +
           meta + "}"},
      {"skipped lines, CRLF and padding",
       ": keep-alive\r\nevent: message\r\nid: 7\r\n\r\n   " +
           chunk(R"({"delta":{"content":"a<b>&"}})") +
           "data:{\"object\":\"chat.completion.chunk\"}\n" + "data: {not json}\n" +
           "data: [1,2]\n" + "data: {\"object\":\"other\"}\n" +
           chunk(R"(7,{"delta":{"content":"\u00e9"},"finish_reason":"length"})",
                 R"(,"usage":{"total_tokens":3})"),
       R"({"choices":[{"finish_reason":"length","index":0,"message":{"content":"a\u003cb\u003e\u0026é","role":"assistant","tool_calls":null}}],)" +
           meta + R"(,"usage":{"total_tokens":3}})"},
      {"tool-call fragments merged by index",
       chunk(
           R"({"delta":{"tool_calls":[{"index":0,"id":"t0","type":"function","function":{"name":"f","arguments":""}}]}})") +
           chunk(R"({"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]}})") +
           chunk(
               R"({"delta":{"tool_calls":[{"index":1,"id":"t1","function":{"name":"g","arguments":"[1"}}]}})") +
           chunk(
               R"({"delta":{"tool_calls":[{"index":0,"id":"ignored","function":{"arguments":"1}","name":"f2"}}]}})") +
           chunk(R"({"finish_reason":"tool_calls"})"),
       R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":"{\"a\":1}","arguments_parsed":{"a":1},"name":"f2"},"id":"t0","index":0,"type":"function"},)"
       R"({"function":{"arguments":"[1","name":"g"},"id":"t1","index":1}]}}],)" +
           meta + "}"},
      {"a tool call only at index 1 is not listed",
       chunk(R"({"delta":{"tool_calls":[{"index":1,"function":{"name":"g","arguments":"{}"}}]}})"),
       R"({"choices":[{"finish_reason":"","index":0,"message":{"content":"","role":"assistant","tool_calls":null}}],)" +
           meta + "}"},
      {"a plain answer, numbers rewritten from doubles",
       R"({"id":"x","object":"chat.completion","created":1.7e9,"choices":[{"index":0,"message":{"role":"assistant","content":"Hi {there}"},"finish_reason":"stop"}],"usage":{"total_tokens":1.50,"big":882539334276452843520}})",
       R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi {there}","role":"assistant"}}],"created":1700000000,"id":"x","object":"chat.completion","usage":{"big":882539334276452800000,"total_tokens":1.5}})"},
      {"a plain answer after spaces is read as an event line",
       "  {\"object\":\"chat.completion\",\"choices\":[{\"message\":{\"content\":\"x\"}}]}\n",
       kEmptyAnswer},
      {"nothing at all", "", kEmptyAnswer},
  };
  // A plain answer keeps its own fields and gains no tool_calls key, with 1.7e9 written as
  // 1700000000; one after leading spaces is read as an event line and ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseEverywayCut(c.stream).result, c.result);
  }
}

// The second piece carries two whole events, so their text arrives together as "lo!"; the last
// event is split inside its string, and "cut" arrives only with the piece that ends the line.
TEST(OpenAIParser, MessageTextArrivesPieceByPiece) {
  Outcome got = parse(
      {chunk(R"({"delta":{"content":"Hel"}})"),
       chunk(R"({"delta":{"content":"lo"}})") + chunk(R"({"delta":{"content":"!"}})"),
       "data: {\"object\":\"chat.completion.chunk\",\"choices\":[{\"delta\":{\"content\":\"cut",
       "\"}}]}\n"});
  EXPECT_EQ(got.added, "Hel|lo!|cut");
}

// A body that is no event stream gives nothing until the byte closing its object: the first 40
// bytes and all but the last add nothing; the closing brace brings text and finish reason.
TEST(OpenAIParser, PlainAnswerWaitsForItsLastBrace) {
  const std::string answer =
      R"({"object":"chat.completion","choices":[{"message":{"content":"whole text"},"finish_reason":"stop"}]})";
  OpenAIParser parser;
  EXPECT_EQ(parser.Response(answer.substr(0, 40)).added, "");
  EXPECT_EQ(parser.Response(answer.substr(40, answer.size() - 41)).added, "");
  OpenAIParser::Piece last = parser.Response(answer.substr(answer.size() - 1));
  EXPECT_EQ(last.added, "whole text");
  EXPECT_EQ(last.finishReason, "stop");
}

// The harness stops feeding after the piece holding a finish reason: usage in that piece or an
// earlier one reaches the result, while usage in a later piece is never fed.
TEST(OpenAIParser, UsageCountsOnlyUntilTheFinishReason) {
  const std::string finish = chunk(R"({"delta":{},"finish_reason":"stop"})");
  const std::string usage = chunk("", R"(,"usage":{"total_tokens":9})");
  EXPECT_NE(parse({finish + usage}, true).result.find("\"usage\""), std::string::npos);
  EXPECT_NE(parse({usage, finish}, true).result.find("\"usage\""), std::string::npos);
  EXPECT_EQ(parse({finish, usage}, true).result.find("\"usage\""), std::string::npos);
}

// Fragments go as separate chunks for one tool call. A decoded value persists: "{\"a\":1}" then
// "x" keeps {"a":1}, while "{" then "}}" never decodes and gets none; trailing spaces still
// decode.
TEST(OpenAIParser, ArgumentsParsedWheneverTheyDecode) {
  // A number grows piece by piece: each complete prefix decodes anew.
  const struct {
    std::vector<std::string> fragments;
    std::string function;
  } cases[] = {
      {{"1", "2", "3"}, R"({"arguments":"123","arguments_parsed":123})"},
      {{"{\"a\": [1, {\"b\"", ": \"}\"}]", "}  "},
       R"({"arguments":"{\"a\": [1, {\"b\": \"}\"}]}  ","arguments_parsed":{"a":[1,{"b":"}"}]}})"},
      {{"{\"a\":1}", "x"}, R"({"arguments":"{\"a\":1}x","arguments_parsed":{"a":1}})"},
      {{"\"s", "\\\"", "\""}, R"({"arguments":"\"s\\\"\"","arguments_parsed":"s\""})"},
      {{"{", "}"}, R"({"arguments":"{}","arguments_parsed":{}})"},
      {{"{", "}}"}, R"({"arguments":"{}}"})"},
      {{"tru", "e"}, R"({"arguments":"true","arguments_parsed":true})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    for (const std::string& f : c.fragments) {
      std::string quoted;
      for (char ch : f)
        quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
      pieces.push_back(
          chunk(R"({"delta":{"tool_calls":[{"function":{"arguments":")" + quoted + "\"}}]}}"));
    }
    std::string result = parse(pieces).result;
    EXPECT_NE(result.find("\"function\":" + c.function), std::string::npos) << result;
  }
}

// A plain answer's tool calls are taken as given: no index or type is added, null content stays
// null, and only arguments that decode gain arguments_parsed, so "oops" gets none.
TEST(OpenAIParser, PlainAnswerKeepsItsToolCallsApart) {
  const std::string answer =
      R"({"object":"chat.completion","choices":[{"message":{"content":null,"tool_calls":[)"
      R"({"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},)"
      R"({"id":"b","function":{"name":"g","arguments":"oops"}}]},"finish_reason":"tool_calls"}]})";
  EXPECT_EQ(
      parse({answer}).result,
      R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[)"
      R"({"function":{"arguments":"{\"x\":1}","arguments_parsed":{"x":1},"name":"f"},"id":"a"},)"
      R"({"function":{"arguments":"oops","name":"g"},"id":"b"}]}}],"object":"chat.completion"})");
}

TEST(OpenAIParser, BrokenUtf8IsReplacedNotDropped) {
  // The byte 0xFF cannot appear in UTF-8; it becomes U+FFFD, encoded as EF BF BD, with the letters
  // on both sides kept.
  Outcome got = parse({chunk(std::string(R"({"delta":{"content":"a)") + "\xff" + R"(b"}})")});
  EXPECT_EQ(got.added,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(OpenAIParser, DeepNestingIsMalformedNotACrash) {
  // A hundred thousand unclosed brackets in one complete event line: that line is dropped as
  // malformed, and the next event still yields its text.
  std::string deep(100000, '[');
  Outcome got = parse({"data: {\"object\":\"chat.completion.chunk\",\"x\":" + deep + "\n",
                       chunk(R"({"delta":{"content":"ok"}})")});
  EXPECT_EQ(got.added, "ok");
}

}  // namespace
}  // namespace loam::ai
