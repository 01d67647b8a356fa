// A pool of SQLite connections to one database, and the statement runner.
//
// The pool is the host object behind a connection function: background tasks may run
// statements through one connection function at once, each statement taking a connection
// of its own for its duration. Connections open lazily, so a bad data-source name shows at
// the first statement. Nothing here touches Lisp values: parameters arrive as plain host
// values and rows leave as text, so a connection is never held while Lisp runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/token.h"

struct sqlite3;

namespace loam::sqlpool {

// One bound parameter: NULL, an integer, a real or text.
using Param = std::variant<std::monostate, int64_t, double, std::string>;

// What a statement produced: the column names and rows of its last statement, each value
// as text, and the counts of a command.
struct StatementResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  int64_t changes = 0;
  int64_t lastInsertId = 0;
};

// The text of a real as it is handed to scripts: the shortest form that reads back to the
// same number, with exponent notation when the decimal exponent is below -4 or at least 6.
std::string realText(double v);

// The first word of a statement, lower-cased; empty for an empty or blank statement.
std::string firstWord(std::string_view statement);

class Pool : public HostObject {
 public:
  explicit Pool(std::string dataSource);
  ~Pool() override;

  bool closable() const override { return true; }
  // Closes every idle connection and refuses further statements; connections in use close
  // when their statement ends. A second close does nothing.
  Error close() override;

  // Runs every statement of the text in order, binding the parameters to their markers in
  // order; the result holds the rows (wantRows) and counts of the last one. Fails with the
  // database's text, or when the parameters do not match the markers.
  Outcome<StatementResult> run(std::string_view text, const std::vector<Param>& params,
                               bool wantRows);

 private:
  class Lease;
  Outcome<sqlite3*> acquire();
  void release(sqlite3* db);

  std::string dataSource_;
  size_t maxOpen_;  // 0: no limit
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<sqlite3*> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace loam::sqlpool
