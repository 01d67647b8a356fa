#include "extensions/database/pool.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>

#include "core/text/format.h"
#include "platform/libraries/sqlite.h"

namespace loam::sqlpool {

static constexpr std::string_view kClosed = "sql: database is closed";
static constexpr std::string_view kNulInName = "sql: data-source name contains a NUL byte";
static constexpr const char* kNoLibrary = "sql: SQLite library not available: ";

// A waiting writer gives up after this long instead of failing at once: tasks sharing one
// database through the pool would otherwise trip over each other's locks.
static constexpr int kBusyTimeoutMs = 5000;
// Idle connections kept open for the next statement.
static constexpr size_t kMaxIdle = 4;

// SQLite is opened when the first connection is made: most scripts never use a database.
using platform::Sqlite;

// The functions, for code that holds a connection (so the library is open).
static const Sqlite& sq() { return platform::LoadedSqlite(); }

std::string realText(double v) { return text::ShortestFloat(v); }

std::string firstWord(std::string_view statement) {
  size_t i = 0;
  while (i < statement.size() && std::isspace(static_cast<unsigned char>(statement[i]))) ++i;
  std::string word;
  for (; i < statement.size() && !std::isspace(static_cast<unsigned char>(statement[i])); ++i)
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(statement[i])));
  return word;
}

// A private in-memory database lives and dies with its one connection, so such a pool
// must never hold more than one, nor close it while the pool is open.
static bool isPrivateMemory(std::string_view name) {
  if (name.empty() || name == ":memory:") return true;
  if (!name.starts_with("file:")) return false;
  bool memory = name.find(":memory:") != std::string_view::npos ||
                name.find("mode=memory") != std::string_view::npos;
  return memory && name.find("cache=shared") == std::string_view::npos;
}

Pool::Pool(std::string dataSource)
    : dataSource_(std::move(dataSource)), maxOpen_(isPrivateMemory(dataSource_) ? 1 : 0) {}

Pool::~Pool() {
  for (sqlite3* db : idle_) sq().closeV2(db);
}

Error Pool::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (sqlite3* db : idle_) sq().closeV2(db);
  open_ -= idle_.size();
  idle_.clear();
  freed_.notify_all();
  return {};
}

Outcome<sqlite3*> Pool::acquire() {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return Fail(kClosed);
      if (!idle_.empty()) {
        sqlite3* db = idle_.back();
        idle_.pop_back();
        return db;
      }
      if (maxOpen_ == 0 || open_ < maxOpen_) break;
      freed_.wait(lock);
    }
    ++open_;
  }
  sqlite3* db = nullptr;
  std::string message;
  if (dataSource_.find('\0') != std::string::npos) {
    message = kNulInName;
  } else if (platform::ErrorOr<const Sqlite*> loaded = platform::OpenSqlite(kNoLibrary); !loaded) {
    message = loaded.error().Message();
  } else {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    int rc = sq().openV2(dataSource_.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
      sq().busyTimeout(db, kBusyTimeoutMs);
      return db;
    }
    message = db ? sq().errmsg(db) : sq().errstr(rc);
    sq().closeV2(db);
  }
  std::lock_guard lock(mutex_);
  --open_;
  freed_.notify_one();
  return Fail(message);
}

void Pool::release(sqlite3* db) {
  std::lock_guard lock(mutex_);
  if (closed_ || (maxOpen_ == 0 && idle_.size() >= kMaxIdle)) {
    sq().closeV2(db);
    --open_;
  } else {
    idle_.push_back(db);
  }
  freed_.notify_one();
}

// Hands a connection back to its pool on every path out of a statement.
class Pool::Lease {
 public:
  Lease(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
  ~Lease() { pool_->release(db_); }

 private:
  Pool* pool_;
  sqlite3* db_;
};

namespace {

// Finalizes a prepared statement on every path out.
struct Finalize {
  void operator()(sqlite3_stmt* st) const { sq().finalize(st); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

std::string columnText(sqlite3_stmt* st, int i) {
  switch (sq().columnType(st, i)) {
    case SQLITE_INTEGER:
      return std::to_string(sq().columnInt64(st, i));
    case SQLITE_FLOAT:
      return realText(sq().columnDouble(st, i));
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_BLOB: {
      const void* p = sq().columnBlob(st, i);
      return std::string(static_cast<const char*>(p), sq().columnBytes(st, i));
    }
    default: {
      const unsigned char* p = sq().columnText(st, i);
      return std::string(reinterpret_cast<const char*>(p), sq().columnBytes(st, i));
    }
  }
}

Error countMismatch(size_t expected, size_t given) {
  return Fail("sql: expected " + std::to_string(expected) + " arguments, got " +
              std::to_string(given));
}

Error bind(sqlite3* db, sqlite3_stmt* st, int index, const Param& p) {
  int rc = SQLITE_OK;
  if (auto* i = std::get_if<int64_t>(&p)) {
    rc = sq().bindInt64(st, index, *i);
  } else if (auto* d = std::get_if<double>(&p)) {
    rc = sq().bindDouble(st, index, *d);
  } else if (auto* s = std::get_if<std::string>(&p)) {
    rc = sq().bindText64(st, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    rc = sq().bindNull(st, index);
  }
  return rc == SQLITE_OK ? Error() : Fail(sq().errmsg(db));
}

// Steps one prepared statement to its end, keeping its rows when asked.
Error step(sqlite3* db, sqlite3_stmt* st, bool wantRows, StatementResult& out) {
  out.columns.clear();
  out.rows.clear();
  int n = sq().columnCount(st);
  for (int i = 0; i < n; ++i) out.columns.emplace_back(sq().columnName(st, i));
  sqlite3_int64 before = sq().totalChanges64(db);
  for (;;) {
    int rc = sq().step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(sq().errmsg(db));
    if (!wantRows) continue;
    std::vector<std::string> row;
    row.reserve(n);
    for (int i = 0; i < n; ++i) row.push_back(columnText(st, i));
    out.rows.push_back(std::move(row));
  }
  // sqlite3_changes keeps the count of the last data change, so a statement that changed
  // nothing (a CREATE, say) would otherwise report its predecessor's count.
  out.changes = sq().totalChanges64(db) != before ? sq().changes64(db) : 0;
  out.lastInsertId = sq().lastInsertRowid(db);
  return {};
}

// Prepares the next statement of the text at `rest` and moves `rest` past it. A null
// statement means only white space or a comment was left.
Outcome<Statement> prepareNext(sqlite3* db, const char*& rest, const char* end) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sq().prepareV2(db, rest, static_cast<int>(end - rest), &st, &tail);
  Statement held(st);
  if (rc != SQLITE_OK) return Fail(sq().errmsg(db));
  rest = tail;
  return held;
}

// Binds the statement's markers to the parameters from `next` on, then steps it.
Error execute(sqlite3* db, sqlite3_stmt* st, const std::vector<Param>& params, size_t& next,
              bool wantRows, StatementResult& out) {
  size_t wanted = sq().bindParameterCount(st);
  if (params.size() - next < wanted) return countMismatch(next + wanted, params.size());
  for (size_t i = 0; i < wanted; ++i) TRY(bind(db, st, static_cast<int>(i + 1), params[next + i]));
  next += wanted;
  return step(db, st, wantRows, out);
}

}  // namespace

Outcome<StatementResult> Pool::run(std::string_view text, const std::vector<Param>& params,
                                   bool wantRows) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return Fail("sql: statement too long");
  sqlite3* db = TRY(acquire());
  Lease lease(this, db);
  // Every statement is prepared and its markers counted before any of them runs, so a call
  // whose parameters do not match the markers writes nothing. A statement that cannot be
  // prepared yet may name a table that the ones before it create: the look-ahead stops
  // there, and the rest are prepared one by one once those have run.
  const char* rest = text.data();
  const char* end = text.data() + text.size();
  std::vector<Statement> ahead;
  size_t markers = 0;
  bool counted = true;
  while (rest < end) {
    const char* from = rest;
    auto next = prepareNext(db, rest, end);
    if (!next) {
      if (ahead.empty()) return next.err;
      rest = from;
      counted = false;
      break;
    }
    if (!next.value) continue;
    markers += sq().bindParameterCount(next.value.get());
    ahead.push_back(std::move(next.value));
  }
  // Too few parameters show even when the look-ahead stopped early.
  if ((counted && markers != params.size()) || markers > params.size())
    return countMismatch(markers, params.size());

  StatementResult result;
  size_t used = 0;
  for (Statement& st : ahead) TRY(execute(db, st.get(), params, used, wantRows, result));
  while (rest < end) {
    Statement st = TRY(prepareNext(db, rest, end));
    if (st) TRY(execute(db, st.get(), params, used, wantRows, result));
  }
  if (used != params.size()) return countMismatch(used, params.size());
  return result;
}

}  // namespace loam::sqlpool
