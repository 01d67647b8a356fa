// The host helpers of dictionaries, and the key rules that scripts cannot reach directly.
#include "core/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "core/thread.h"

namespace loam {
namespace {

// The script-side protocol, case by case, on one dictionary bound as d.
TEST(Dict, CallProtocol) {
  Lisp* env = NewLisp("t");
  Result made = env->Eval(R"((dict ("a" 1) ("b" 2) ("x" '()) ("b" 3)))");
  ASSERT_FALSE(made.err) << made.err.text();
  env->bind(Sym::Intern("d"), made.value);
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {R"((d "a"))", "1"},
      {R"((d "b"))", "3"},
      {R"((d "x"))", "()"},
      {R"((d "z"))", "()"},
      {R"((d "a" 5))", "5"},
      {R"((d "a"))", "5"},
      {R"((d "a" '()))", "5"},
      {R"((d "a"))", "()"},
      {R"((d "a" '()))", "()"},
      {R"((d "a" (nil)))", ""},
      {R"((d 1 "int"))", "\"int\""},
      {R"((d 1.0 "float"))", "\"float\""},
      {R"((d 1))", "\"int\""},
      {R"((d (quote k) 1))", "1"},
      {R"((d "k"))", "()"},
      {R"((d car 1))", "error: invalid dict key of type native\n    (d car 1)"},
      {R"((d '(1 2) 3))", "error: invalid dict key of type list\n    (d '(1 2) 3)"},
      {R"((d "a" 1 (undefined)))",
       "error: Symbol not found: undefined\n    (d \"a\" 1 (undefined))"},
      {R"((dict ("a")))", "error: invalid dict syntax\n    (dict (\"a\"))"},
      {R"((dict ("a" 1 2)))", "error: invalid dict syntax\n    (dict (\"a\" 1 2))"},
      {R"((dict '("a" 1)))", "error: invalid dict syntax\n    (dict '(\"a\" 1))"},
      {R"((dict))", "'native"},
  };
  for (const Case& c : cases) {
    Result r = env->Eval(c.src);
    std::string got = r.err ? "error: " + std::string(r.err.text()) : r.value.String();
    EXPECT_EQ(got, c.want) << c.src;
  }
  Result arity = env->Eval(R"((d "a" 1 2))");
  EXPECT_TRUE(arity.err.text().starts_with("Param number wrong @ dict:")) << arity.err.text();
  // (d) lists the keys that remain: "b", 1, 1.0 and the symbol k.
  EXPECT_EQ(env->Eval("(d)").value.size(), 4u);
}

TEST(Dict, HostHelpersFollowTheCallProtocol) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  EXPECT_TRUE(IsDict(d));
  EXPECT_EQ(d.String(), "'native");
  Token list = Token::MakeList(std::initializer_list<Token>{Token::MakeInt(1), Token::MakeInt(2)});
  ASSERT_FALSE(DictSet(env, d, Token::MakeString("list"), list).err);
  ASSERT_FALSE(DictSet(env, d, Token::MakeString("sym"), Token::MakeSymbol("abc")).err);
  ASSERT_FALSE(DictSet(env, d, Token::MakeSymbol("k"), Token::MakeInt(3)).err);
  EXPECT_EQ(DictGet(env, d, Token::MakeString("list")).value.String(), "(1 2)");
  EXPECT_EQ(DictGet(env, d, Token::MakeString("sym")).value.String(), "abc");
  EXPECT_EQ(DictGet(env, d, Token::MakeSymbol("k")).value.String(), "3");
  EXPECT_EQ(DictGet(env, d, Token::MakeString("k")).value.String(), "()");
  EXPECT_EQ(DictKeys(env, d).value.size(), 3u);
  // Storing the empty list or nil removes, and returns the removed value.
  EXPECT_EQ(DictSet(env, d, Token::MakeSymbol("k"), EmptyList).value.String(), "3");
  EXPECT_EQ(DictSet(env, d, Token::MakeString("sym"), NilToken).value.String(), "abc");
  EXPECT_EQ(DictKeys(env, d).value.size(), 1u);
  // Lists and natives are refused as keys, and the map is unchanged.
  EXPECT_EQ(DictSet(env, d, list, Token::MakeInt(1)).err.text().substr(0, 28),
            "invalid dict key of type lis");
  EXPECT_TRUE(DictSet(env, d, d, Token::MakeInt(1)).err);
  EXPECT_EQ(DictKeys(env, d).value.size(), 1u);
}

TEST(Dict, BuildDictKeepsNilButDropsEmptyLists) {
  Lisp* env = NewLisp("t");
  Token pairs[] = {Token::MakeString("a"), NilToken,
                   Token::MakeString("b"), EmptyList,
                   Token::MakeString("c"), Token::MakeSymbol("true")};
  Result r = BuildDict(env, pairs);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(IsDict(r.value));
  EXPECT_EQ(DictKeys(env, r.value).value.size(), 2u);
  EXPECT_EQ(DictGet(env, r.value, Token::MakeString("a")).value.type, Type::Nil);
  EXPECT_EQ(DictGet(env, r.value, Token::MakeString("c")).value.String(), "true");
}

TEST(Dict, KeysByKindAndPayload) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  auto set = [&](Token k, int64_t v) { ASSERT_FALSE(DictSet(env, d, k, Token::MakeInt(v)).err); };
  auto get = [&](Token k) { return DictGet(env, d, k).value.String(); };
  set(Token::MakeInt(1), 1);
  set(Token::MakeFloat(1.0), 2);
  set(Token::MakeFloat(-0.0), 3);
  set(Token::MakeString("k"), 4);
  set(Token::MakeSymbol("k"), 5);
  EXPECT_EQ(get(Token::MakeInt(1)), "1");
  EXPECT_EQ(get(Token::MakeFloat(1.0)), "2");
  EXPECT_EQ(get(Token::MakeFloat(0.0)), "3");
  EXPECT_EQ(get(Token::MakeString("k")), "4");
  EXPECT_EQ(get(Token::MakeSymbol("k")), "5");

  // Functions are keys by identity: an equal-looking function is another key.
  Token f = env->Eval("(lambda (x) x)").value;
  Token g = env->Eval("(lambda (x) x)").value;
  ASSERT_TRUE(f.Eq(g));
  set(f, 6);
  EXPECT_EQ(get(f), "6");
  EXPECT_EQ(get(g), "()");

  // Every store under NaN adds an entry that no read can reach.
  Token nan = Token::MakeFloat(std::numeric_limits<double>::quiet_NaN());
  set(nan, 7);
  set(nan, 8);
  EXPECT_EQ(get(nan), "()");
  EXPECT_EQ(DictKeys(env, d).value.size(), 8u);
}

// Many threads store, read, remove and list at once; every key a thread stored and did
// not remove must be there afterwards with the thread's last value.
TEST(Dict, ConcurrentUse) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  constexpr int kThreads = 4, kKeys = 300;
  std::atomic<int> done{0};
  for (int t = 0; t < kThreads; ++t) {
    SpawnThread([env, d, t, &done] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kKeys; ++i) {
          Token key = Token::MakeString(std::to_string(t) + ":" + std::to_string(i));
          (void)DictSet(env, d, key, Token::MakeInt(round));
          (void)DictGet(env, d, key);
          if (i % 3 == 0) (void)DictSet(env, d, key, EmptyList);
          if (i % 50 == 0) (void)DictKeys(env, d);
        }
      }
      done.fetch_add(1);
    });
  }
  while (done.load() < kThreads) SleepMillis(5);
  EXPECT_EQ(DictKeys(env, d).value.size(), static_cast<size_t>(kThreads * (kKeys - kKeys / 3)));
  EXPECT_EQ(DictGet(env, d, Token::MakeString("2:1")).value.String(), "2");
  EXPECT_EQ(DictGet(env, d, Token::MakeString("2:0")).value.String(), "()");
}

}  // namespace
}  // namespace loam
