/*
 * Fills the shared SQLite table by looking up each function by its exported name, and hands it to
 * callers: OpenSqlite through the loader's Get with the caller's failure prefix, LoadedSqlite
 * through Loaded once a connection exists.
 */
#include "platform/libraries/sqlite.h"

#include <string>

#include "platform/dynlib.h"

namespace loam::platform {

namespace {

// Pairs each exported symbol with the Sqlite field declared with that function's type; all 26
// fields are named here once, so a new field needs its line here too.
void findSqlite(SharedLibrary& lib, Sqlite& f) {
  lib.Find("sqlite3_open_v2", f.openV2);
  lib.Find("sqlite3_close_v2", f.closeV2);
  lib.Find("sqlite3_busy_timeout", f.busyTimeout);
  lib.Find("sqlite3_errmsg", f.errmsg);
  lib.Find("sqlite3_errstr", f.errstr);
  lib.Find("sqlite3_exec", f.exec);
  lib.Find("sqlite3_prepare_v2", f.prepareV2);
  lib.Find("sqlite3_step", f.step);
  lib.Find("sqlite3_finalize", f.finalize);
  lib.Find("sqlite3_bind_parameter_count", f.bindParameterCount);
  lib.Find("sqlite3_bind_int64", f.bindInt64);
  lib.Find("sqlite3_bind_double", f.bindDouble);
  lib.Find("sqlite3_bind_text64", f.bindText64);
  lib.Find("sqlite3_bind_null", f.bindNull);
  lib.Find("sqlite3_column_count", f.columnCount);
  lib.Find("sqlite3_column_name", f.columnName);
  lib.Find("sqlite3_column_type", f.columnType);
  lib.Find("sqlite3_column_int64", f.columnInt64);
  lib.Find("sqlite3_column_double", f.columnDouble);
  lib.Find("sqlite3_column_blob", f.columnBlob);
  lib.Find("sqlite3_column_bytes", f.columnBytes);
  lib.Find("sqlite3_column_text", f.columnText);
  lib.Find("sqlite3_changes", f.changes);
  lib.Find("sqlite3_changes64", f.changes64);
  lib.Find("sqlite3_total_changes64", f.totalChanges64);
  lib.Find("sqlite3_last_insert_rowid", f.lastInsertRowid);
}

// The loader's reason alone: each user puts its own words before it.
LibraryOnFirstUse<Sqlite> sqliteLibrary("sqlite3", 0, "", findSqlite);

}  // namespace

// Unlike OpenLibCrypto, there is no default prefix: each caller supplies its own words.
ErrorOr<const Sqlite*> OpenSqlite(std::string_view unavailable) {
  return sqliteLibrary.Get(unavailable);
}

// Has no error path; it is only valid after OpenSqlite has succeeded.
const Sqlite& LoadedSqlite() { return sqliteLibrary.Loaded(); }

}  // namespace loam::platform
