// The SQLite pool: text forms of values, the first-word rule, counts, and shared use.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace std::string_literals;

#include "core/thread.h"
#include "extensions/database/pool.h"
#include "platform/platform.h"

namespace loam::sqlpool {
namespace {

TEST(Database, RealText) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {-3.0, "-3"},
      {-0.0, "-0"},
      {1e100, "1e+100"},
      {1.0 / 3, "0.3333333333333333"},
      {1e300 * 1e10, "+Inf"},
      {-1e300 * 1e10, "-Inf"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(realText(v), text) << v;
}

TEST(Database, FirstWord) {
  EXPECT_EQ(firstWord("  \n\tSeLeCT * from t"), "select");
  EXPECT_EQ(firstWord("select*from t"), "select*from");
  EXPECT_EQ(firstWord(" \n "), "");
  EXPECT_EQ(firstWord(""), "");
}

std::string scratchDb(const char* name) {
  std::string path = platform::TempDir() + "/loam-db-" + std::to_string(getpid()) + name;
  std::remove(path.c_str());
  return path;
}

// Runs a statement that must succeed.
StatementResult mustRun(Pool& pool, std::string_view sql, std::vector<Param> params = {},
                        bool rows = false) {
  auto r = pool.run(sql, params, rows);
  EXPECT_FALSE(r.err) << sql << ": " << r.err.text();
  return r.value;
}

TEST(Database, CountsAreThoseOfTheStatementItself) {
  std::string path = scratchDb("counts.db");
  auto* pool = new Pool(path);
  mustRun(*pool, "create table t (a integer primary key, b)");
  EXPECT_EQ(mustRun(*pool, "insert into t (b) values (?), (?)", {"x", "y"}).changes, 2);
  // A statement that changes nothing reports 0, not its predecessor's count.
  EXPECT_EQ(mustRun(*pool, "create table u (c)").changes, 0);
  auto insert = mustRun(*pool, "insert into t (b) values (?)", {int64_t(7)});
  EXPECT_EQ(insert.lastInsertId, 3);
  EXPECT_EQ(mustRun(*pool, "update t set b = ? where a > 1", {Param()}).changes, 2);
  pool->close();
  std::remove(path.c_str());
}

TEST(Database, ParameterCountMustMatchTheMarkers) {
  auto* pool = new Pool(":memory:");
  mustRun(*pool, "create table t (a, b)");
  auto fewer = pool->run("insert into t values (?, ?)", {int64_t(1)}, false);
  EXPECT_EQ(fewer.err.text(), "sql: expected 2 arguments, got 1");
  auto extra = pool->run("select ?", {int64_t(1), int64_t(2)}, true);
  EXPECT_EQ(extra.err.text(), "sql: expected 1 arguments, got 2");
  // Several statements take their parameters in turn; the last one's rows are returned.
  auto both = mustRun(*pool, "insert into t values (?, ?); select b, a from t", {"p", "q"}, true);
  ASSERT_EQ(both.rows.size(), 1u);
  EXPECT_EQ(both.rows[0], (std::vector<std::string>{"q", "p"}));
}

TEST(Database, ValuesAsText) {
  auto* pool = new Pool(":memory:");
  auto r = mustRun(*pool, "select 1, null, 2.5, 'NULL', x'00ff', 1e6, ?", {"a\0b"s}, true);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0],
            (std::vector<std::string>{"1", "NULL", "2.5", "NULL", "\0\xff"s, "1e+06", "a\0b"s}));
  EXPECT_EQ(r.columns[0], "1");
}

TEST(Database, AStepErrorFailsTheStatement) {
  auto* pool = new Pool(":memory:");
  auto r =
      pool->run("select abs(x) from (select 1 x union all select -9223372036854775808)", {}, true);
  EXPECT_EQ(r.err.text(), "integer overflow");
}

TEST(Database, ClosedPoolRefusesStatements) {
  auto* pool = new Pool(":memory:");
  mustRun(*pool, "select 1", {}, true);
  EXPECT_FALSE(pool->close());
  EXPECT_FALSE(pool->close());
  EXPECT_EQ(pool->run("select 1", {}, true).err.text(), "sql: database is closed");
}

TEST(Database, OpenErrorsShowAtTheFirstStatement) {
  auto* pool = new Pool("/nonexistent-dir/x.db");
  EXPECT_EQ(pool->run("select 1", {}, true).err.text(), "unable to open database file");
  auto* nul = new Pool("a\0b"s);
  EXPECT_EQ(nul->run("select 1", {}, true).err.text(), "sql: data-source name contains a NUL byte");
}

// Tasks share one pool: each statement takes its own connection, and writers wait for one
// another's locks instead of failing.
TEST(Database, TasksShareOnePool) {
  for (const char* name : {"file", ":memory:"}) {
    std::string path = name == std::string("file") ? scratchDb("shared.db") : name;
    auto* pool = new Pool(path);
    mustRun(*pool, "create table t (n)");
    constexpr int kTasks = 4, kRows = 20;
    std::atomic<int> failures{0}, done{0};
    for (int task = 0; task < kTasks; ++task) {
      SpawnThread([pool, task, &failures, &done] {
        for (int i = 0; i < kRows; ++i) {
          auto r = pool->run("insert into t values (?)", {int64_t(task * 1000 + i)}, false);
          if (r.err) ++failures;
        }
        ++done;
      });
    }
    while (done < kTasks) platform::SleepMillis(5);
    EXPECT_EQ(failures, 0) << name;
    auto count = mustRun(*pool, "select count(*) from t", {}, true);
    EXPECT_EQ(count.rows[0][0], std::to_string(kTasks * kRows)) << name;
    pool->close();
    if (path != ":memory:") std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace loam::sqlpool
