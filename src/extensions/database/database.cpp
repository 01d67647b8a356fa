// SQL databases: `sqlite` makes a connection function over a pool of SQLite connections;
// `database` lends a script function scoped `query` and `execute` functions and closes the
// database when the function returns.
#include <string>
#include <vector>

#include "core/args.h"
#include "core/call.h"
#include "core/registry.h"
#include "extensions/database/pool.h"

namespace loam {

using sqlpool::Param;
using sqlpool::Pool;

// Statements whose first word is empty fail with this message.
static constexpr std::string_view kEmptyStatement = "sql: empty statement";
// This is the only driver name that database accepts.
static constexpr std::string_view kDriver = "sqlite3";

// Converts one parameter value: int, float, string, symbol name, nil; nothing else.
static Outcome<Param> toParam(const Token& v, size_t position) {
  // Ints and floats keep their kinds, and strings and symbols bind as text, a symbol by its name.
  // Nil binds SQL NULL, and every other type fails.
  switch (v.type) {
    case Type::Int:
      return Param(v.i);
    case Type::Float:
      return Param(v.f);
    case Type::String:
    case Type::Symbol:
      return Param(std::string(v.text()));
    case Type::Nil:
      return Param();
    default:
      // position counts from 1, so the first parameter after the statement text is reported as $1.
      return Fail("sql: converting argument $" + std::to_string(position) +
                  " type: unsupported type " + std::string(TypeName(v.type)));
  }
}

// A statement call's arguments: the statement text (checked as soon as it is evaluated),
// then the parameters, all evaluated before any is converted.
struct Statement {
  // The statement text is passed to the pool as written.
  std::string text;
  // The params are converted values in argument order, one for each parameter after the text.
  std::vector<Param> params;
};

static Outcome<Statement> evalStatement(Args& a) {
  Statement s;
  s.text = TRY(a.evalString(0));
  TokenVec values;
  // Every parameter is evaluated before any is converted, so all of their side effects happen even
  // when an early one has an unsupported type.
  for (size_t i = 1; i < a.size(); ++i) values.push_back(TRY(a.eval(i)));
  for (size_t i = 0; i < values.size(); ++i) s.params.push_back(TRY(toParam(values[i], i + 1)));
  // The empty-statement check runs last. So (db "" (list 1)) reports the conversion error for the
  // list, not the empty statement.
  if (sqlpool::firstWord(s.text).empty()) return Fail(kEmptyStatement);
  return s;
}

static Pool* poolOf(const Native& self) {
  // Handle is the Pool given to MakeNativeValue. A function without one is a fault that is thrown,
  // not returned.
  auto* pool = dynamic_cast<Pool*>(self.Handle);
  if (!pool) throw Fault("database function without its connection");
  return pool;
}

// Rows as a list of lists of strings, after an optional header row.
static Token rowsToList(const sqlpool::StatementResult& r, bool withHeader) {
  // Capacity covers every row plus a possible header.
  ListBuilder out(r.rows.size() + 1);
  auto strings = [](const std::vector<std::string>& texts) {
    ListBuilder row(texts.size());
    for (const std::string& t : texts) row.push(Token::MakeString(t));
    return row.build();
  };
  // The header is added only when there are rows, so a query with no results gives () rather than
  // a lone header row.
  if (withHeader && !r.rows.empty()) out.push(strings(r.columns));
  for (const auto& row : r.rows) out.push(strings(row));
  return out.build();
}

// The connection function: no argument gives the connection; a statement whose first
// word is "select" gives its rows, any other its count of changed rows.
static Result connectionCall(const Native& self, Args& a) {
  Pool* pool = poolOf(self);
  // With no arguments the function returns its pool wrapped as a host value.
  if (a.empty()) return Token::MakeHost(pool);
  Statement s = TRY(evalStatement(a));
  // The first word decides both how run treats the statement and whether the result is rows or a
  // count.
  bool select = sqlpool::firstWord(s.text) == "select";
  auto result = TRY(pool->run(s.text, s.params, select));
  return select ? rowsToList(result, false) : Token::MakeInt(result.changes);
}

static Result scopedQuery(const Native& self, Args& a) {
  Pool* pool = poolOf(self);
  if (a.empty()) return Token::MakeHost(pool);
  Statement s = TRY(evalStatement(a));
  // query always runs the statement as a select and always asks for the header row.
  auto result = TRY(pool->run(s.text, s.params, true));
  return rowsToList(result, true);
}

static Result scopedExecute(const Native& self, Args& a) {
  Pool* pool = poolOf(self);
  if (a.empty()) return Token::MakeHost(pool);
  Statement s = TRY(evalStatement(a));
  // execute always runs the statement as a non-select, whatever its first word.
  auto result = TRY(pool->run(s.text, s.params, false));
  bool insert = sqlpool::firstWord(s.text) == "insert";
  // After an insert the new row id replaces the change count. For example, the first insert into
  // an empty table returns 1.
  return Token::MakeInt(insert ? result.lastInsertId : result.changes);
}

static Result sqlite(const Native&, Args& a) {
  std::string source(TRY(a.evalString(0)));
  // The pool becomes the connection function's handle, and poolOf recovers it on each call.
  return MakeNativeValue(new Pool(std::move(source)), connectionCall);
}

static Result database(const Native&, Args& a) {
  std::string driver(TRY(a.evalString(0)));
  std::string source(TRY(a.evalString(1)));
  Token fn = TRY(a.eval(2));
  // The function's type is checked before the driver, and both checks run before any pool exists.
  // So a bad driver or a non-function never leads to a call.
  if (fn.type != Type::Func) return ErrFitType();
  if (driver != kDriver) return Fail("sql: unknown driver \"" + driver + "\"");
  auto* pool = new Pool(std::move(source));
  Token query = MakeNativeValue(pool, scopedQuery, "query");
  Token execute = MakeNativeValue(pool, scopedExecute, "execute");
  // query and execute share this one pool.
  Result result = CallFunction(a.env(), fn, {query, execute});
  // The result is stored before closing, so the pool is closed whether the function succeeded or
  // failed.
  pool->close();
  return result;
}

// The sqlite entry returns a connection function. The database entry lends query and execute to a
// lambda for the length of one call.
static const BuiltinDef kDatabase[] = {
    {"sqlite", sqlite, Exactly(1),
     "(sqlite data-source) -> a connection function: (f sql params...)",
     Doc{.args = "data-source: string, an SQLite database file (made when missing) or another form "
                 "SQLite accepts",
         .returns =
             "A connection function db, open until (close db): (db sql param ...) runs sql\n"
             "with the params bound to its ? markers (ints, floats, strings, nil for NULL).\n"
             "A statement whose first word is select gives its rows, each a list of column\n"
             "texts (NULL as \"NULL\"); any other gives the number of rows affected.",
         .errors = "The database's message for a statement that fails; an empty statement fails;\n"
                   "a list or dictionary as a parameter fails with the conversion error.",
         .example = "(define db (sqlite \"shop.db\"))\n(db \"create table items (name text, n "
                    "integer)\")\n"
                    "(db \"insert into items values (?, ?)\" \"pear\" 3)\n"
                    "(define rows (db \"select name, n from items\"))\n(close db)\nrows",
         .shows = "=> ((\"pear\" \"3\"))"}},
    {"database", database, Exactly(3),
     "(database \"sqlite3\" data-source (lambda (query execute) ...)) -> the function's result",
     Doc{.args = "driver: string, \"sqlite3\"\ndata-source: string, as sqlite takes it\n"
                 "function: a lambda of two arguments (not a built-in)",
         .returns =
             "The function's result, after calling it with two functions on one connection,\n"
             "which is closed when it returns: (query sql param ...) gives the rows with a\n"
             "first row of column names (() when there are none); (execute sql param ...)\n"
             "gives the new row's id after an insert, else the rows affected.",
         .errors = "The access layer's message for an unknown driver (the function is not\n"
                   "called); statement errors as for sqlite.",
         .example = "(database \"sqlite3\" \"shop.db\" (lambda (query execute)\n"
                    "  (execute \"create table t (a, b)\")\n"
                    "  (list (execute \"insert into t values (?, ?)\" 1 (nil)) (query \"select a, "
                    "b from t\"))))",
         .shows = "=> (1 ((\"a\" \"b\") (\"1\" \"NULL\")))"}},
};

// Registers every entry of kDatabase as a built-in.
void registerDatabase() { RegisterBuiltins(kDatabase); }

}  // namespace loam
