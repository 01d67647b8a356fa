// The host helpers of dictionaries, and the key rules that scripts cannot reach directly.
#include "core/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "core/thread.h"
#include "platform/platform.h"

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
  while (done.load() < kThreads) platform::SleepMillis(5);
  EXPECT_EQ(DictKeys(env, d).value.size(), static_cast<size_t>(kThreads * (kKeys - kKeys / 3)));
  EXPECT_EQ(DictGet(env, d, Token::MakeString("2:1")).value.String(), "2");
  EXPECT_EQ(DictGet(env, d, Token::MakeString("2:0")).value.String(), "()");
}

// Every kind of key is its own key, including kinds and payloads a hash could confuse:
// ints that differ only in their high half, strings with a NUL byte or none at all, and
// keys of different kinds with the same printed form.
TEST(Dict, EveryKindIsItsOwnKey) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  Token keys[] = {
      NilToken,
      Token::MakeInt(1),
      Token::MakeInt(1 + (int64_t{1} << 32)),
      Token::MakeInt(-1),
      Token::MakeInt(0xffffffff),
      Token::MakeFloat(1.0),
      Token::MakeString("1"),
      Token::MakeSymbol("1"),
      Token::MakeString(""),
      Token::MakeString(std::string_view("a\0b", 3)),
      Token::MakeString("a"),
      Token::MakeOperator('('),
      env->Eval("(lambda (x) x)").value,
      env->Eval("(macro (x) (x))").value,
  };
  for (size_t i = 0; i < std::size(keys); ++i)
    ASSERT_FALSE(DictSet(env, d, keys[i], Token::MakeInt(static_cast<int64_t>(i))).err) << i;
  for (size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(DictGet(env, d, keys[i]).value.String(), std::to_string(i)) << keys[i].String();
  // Equal keys built anew find the same entries.
  EXPECT_EQ(DictGet(env, d, Token::MakeString(std::string_view("a\0b", 3))).value.String(), "9");
  EXPECT_EQ(DictGet(env, d, Token::MakeInt(int64_t{1} << 32)).value.String(), "()");
  // The listing gives every key back once, as it was stored.
  Result listed = DictKeys(env, d);
  ASSERT_EQ(listed.value.size(), std::size(keys));
  std::multiset<std::string> want, got;
  for (const Token& k : keys) want.insert(std::to_string(int(k.type)) + k.String());
  for (const Token& k : listed.value.items()) got.insert(std::to_string(int(k.type)) + k.String());
  EXPECT_EQ(got, want);
}

// Growth through many doublings with removals, re-insertions and overwrites interleaved,
// checked against a model. Some keys share their low bits, so their home slots collide at
// every capacity; re-inserted keys land in the tombstones removals left. The table ends
// large enough to be one that clears itself by page.
TEST(Dict, GrowthWithRemovalsKeepsEveryEntry) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  std::map<int64_t, int64_t> model;
  auto keyOf = [](int64_t i) { return i % 2 ? i << 24 : -i; };
  auto set = [&](int64_t k, int64_t v) {
    ASSERT_FALSE(DictSet(env, d, Token::MakeInt(k), v ? Token::MakeInt(v) : EmptyList).err);
    if (v)
      model[k] = v;
    else
      model.erase(k);
  };
  for (int64_t i = 0; i < 100000; ++i) {
    set(keyOf(i), i + 1);
    if (i % 3 == 2) set(keyOf(i - 1), 0);
    if (i % 7 == 6) set(keyOf(i - 5), i);  // back in, or overwritten
  }
  EXPECT_EQ(DictKeys(env, d).value.size(), model.size());
  for (int64_t i = 0; i < 100000; ++i) {
    auto it = model.find(keyOf(i));
    std::string want = it == model.end() ? "()" : std::to_string(it->second);
    ASSERT_EQ(DictGet(env, d, Token::MakeInt(keyOf(i))).value.String(), want) << i;
  }
}

// A dictionary whose keys keep changing while it stays small: removals leave tombstones
// that later stores reuse or a rebuild clears, so lookups keep meeting empty slots.
TEST(Dict, ChurnThroughASmallDictionary) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  ASSERT_FALSE(DictSet(env, d, Token::MakeString("stays"), TrueToken).err);
  for (int i = 0; i < 30000; ++i) {
    Token key = Token::MakeString("k" + std::to_string(i));
    ASSERT_FALSE(DictSet(env, d, key, Token::MakeInt(i)).err);
    ASSERT_EQ(DictGet(env, d, key).value.String(), std::to_string(i));
    ASSERT_EQ(DictSet(env, d, key, NilToken).value.String(), std::to_string(i));
  }
  EXPECT_EQ(DictKeys(env, d).value.size(), 1u);
  EXPECT_EQ(DictGet(env, d, Token::MakeString("stays")).value.String(), "1");
  EXPECT_EQ(DictGet(env, d, Token::MakeString("k0")).value.String(), "()");
}

// Readers never see a half-written entry or a table that growth replaced: while writers
// grow the dictionary through several doublings, remove most of what they add and keep
// flipping one entry between an int and a string, every reader finds each stable entry
// with its value, reads the flipping entry whole, and lists every stable key.
TEST(Dict, ConcurrentReadersDuringGrowth) {
  Lisp* env = NewLisp("t");
  Token d = MakeDict();
  constexpr int kStable = 32, kWriters = 2, kReaders = 2, kTransient = 20000;
  auto stable = [](int i) { return Token::MakeString("stable:" + std::to_string(i)); };
  for (int i = 0; i < kStable; ++i) ASSERT_FALSE(DictSet(env, d, stable(i), Token::MakeInt(i)).err);
  std::atomic<int> writing{kWriters}, done{0}, wrong{0};
  for (int w = 0; w < kWriters; ++w) {
    SpawnThread([env, d, w, &writing, &done] {
      for (int i = 0; i < kTransient; ++i) {
        Token key = i % 2 ? Token::MakeInt(w * 1000000 + i)
                          : Token::MakeString(std::to_string(w) + "/" + std::to_string(i));
        (void)DictSet(env, d, key, Token::MakeInt(i));
        if (i % 4 == 0) (void)DictSet(env, d, key, EmptyList);
        Token flip = i % 2 ? Token::MakeInt(7) : Token::MakeString("seven");
        (void)DictSet(env, d, Token::MakeString("flip"), flip);
      }
      writing.fetch_sub(1);
      done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    SpawnThread([env, d, stable, &writing, &done, &wrong] {
      for (int round = 0; writing.load() > 0 || round < 2; ++round) {
        for (int i = 0; i < kStable; ++i)
          if (DictGet(env, d, stable(i)).value.String() != std::to_string(i)) wrong.fetch_add(1);
        Token flip = DictGet(env, d, Token::MakeString("flip")).value;
        if (flip.type == Type::String ? flip.text() != "seven"
                                      : flip.String() != "7" && flip.String() != "()")
          wrong.fetch_add(1);
        int seen = 0;
        for (const Token& k : DictKeys(env, d).value.items())
          if (k.type == Type::String && k.text().starts_with("stable:")) ++seen;
        if (seen != kStable) wrong.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  while (done.load() < kWriters + kReaders) platform::SleepMillis(5);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(DictKeys(env, d).value.size(), size_t{kStable + 1 + kWriters * (kTransient * 3 / 4)});
}

}  // namespace
}  // namespace loam
