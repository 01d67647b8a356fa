// SQLite's functions, in the one table every user shares (the database built-ins and the
// registry's store).
//
// SQLite is opened the first time a database is, and never linked, so scripts that use none
// do not load it. Only its header is used at build time.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "platform/error_or.h"

namespace loam::platform {

struct Sqlite {
  decltype(&sqlite3_open_v2) openV2;
  decltype(&sqlite3_close_v2) closeV2;
  decltype(&sqlite3_busy_timeout) busyTimeout;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_prepare_v2) prepareV2;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_bind_parameter_count) bindParameterCount;
  decltype(&sqlite3_bind_int64) bindInt64;
  decltype(&sqlite3_bind_double) bindDouble;
  decltype(&sqlite3_bind_text64) bindText64;
  decltype(&sqlite3_bind_null) bindNull;
  decltype(&sqlite3_column_count) columnCount;
  decltype(&sqlite3_column_name) columnName;
  decltype(&sqlite3_column_type) columnType;
  decltype(&sqlite3_column_int64) columnInt64;
  decltype(&sqlite3_column_double) columnDouble;
  decltype(&sqlite3_column_blob) columnBlob;
  decltype(&sqlite3_column_bytes) columnBytes;
  decltype(&sqlite3_column_text) columnText;
  decltype(&sqlite3_changes) changes;
  decltype(&sqlite3_changes64) changes64;
  decltype(&sqlite3_total_changes64) totalChanges64;
  decltype(&sqlite3_last_insert_rowid) lastInsertRowid;
};

// The table, opening SQLite when no earlier call has. Fails with `unavailable` followed by
// the loader's reason; a later call tries again.
ErrorOr<const Sqlite*> OpenSqlite(std::string_view unavailable);

// The table once OpenSqlite has succeeded: for code that holds a connection.
const Sqlite& LoadedSqlite();

}  // namespace loam::platform
