// The registry on POSIX: a store of our own in SQLite files.
//
// Each file holds one table of keys (a tree by parent id, the roots at parent 0) and one of
// values. The user's file holds HKEY_CURRENT_USER; the machine-wide file holds
// HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_CONFIG and is written only by the
// superuser. HKEY_CLASSES_ROOT is not stored: it is the merged view of both files'
// SOFTWARE\Classes trees.
//
// Every operation is one SQLite transaction, so a crash never leaves half a key tree, and
// a writer waits for another process's write (busy timeout) instead of failing. The user's
// file runs in write-ahead-log mode, so readers never wait for writers; the machine-wide
// file keeps the rollback journal, which users who may not write it can still read.
// Names compare with SQLite's NOCASE collation, which folds ASCII letters only.
#include "platform/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_set>

#include "platform/libraries/sqlite.h"
#include "platform/posix/xdg.h"
#include "platform/process.h"
#include "platform/registry_status.h"

namespace loam::platform::registry {

namespace {

// A writer blocked by another process's transaction waits this long before failing.
constexpr int kBusyTimeoutMs = 10000;
// Where the user's and the machine's files are unless a setting names another place.
constexpr const char* kUserSetting = "LOAM_REGISTRY_FILE";
constexpr const char* kMachineSetting = "LOAM_MACHINE_REGISTRY_FILE";
constexpr const char* kMachineFile = "/var/lib/loam/registry.db";
constexpr uint32_t kBadPath = 161;
constexpr std::string_view kBadPathText = "The specified path is invalid.";
// Any other failure of the store: SQLite's own text.
constexpr uint32_t kStoreFailure = 1;

// SQLite is opened the first time the registry is used; a failed load is tried again.
constexpr const char* kNoSqlite = "SQLite library not available: ";

// The functions, once connect has loaded them: every other use follows a connection.
const Sqlite& sq() { return LoadedSqlite(); }

// A SQLite failure as a status; refusals to write read as the system's "Access is denied.".
Status sqliteFailure(sqlite3* db, int rc) {
  int primary = rc & 0xff;
  if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_AUTH)
    return AccessDenied();
  return Fail(kStoreFailure, db ? sq().errmsg(db) : sq().errstr(rc));
}

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys ("
    "  id INTEGER PRIMARY KEY,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE (parent, name));"
    "CREATE TABLE IF NOT EXISTS vals ("
    "  id INTEGER PRIMARY KEY,"
    "  key INTEGER NOT NULL,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data,"
    "  UNIQUE (key, name));";

// One prepared statement, finalized on every path out.
class Query {
 public:
  Query(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sq().prepareV2(db, sql, -1, &st_, nullptr);
  }
  ~Query() { sq().finalize(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sq().bindInt64(st_, i, v);
    return *this;
  }
  Query& bind(int i, std::string_view v) {
    if (rc_ == SQLITE_OK)
      rc_ = sq().bindText64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // Steps once: true with a row ready, false at the end or on failure (see failed()).
  bool row() {
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return false;
    rc_ = sq().step(st_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  Status run() {
    while (row()) {
    }
    return status();
  }
  Status status() const {
    return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE ? Status()
                                                                       : sqliteFailure(db_, rc_);
  }
  int64_t integer(int col) const { return sq().columnInt64(st_, col); }
  std::string text(int col) const {
    const unsigned char* p = sq().columnText(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sq().columnBytes(st_, col)) : "";
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// One store file and its cached connection. The file's place is read from the setting at
// every operation, so a script (or a test) may move it while it runs.
struct Store {
  Store(const char* settingName, bool machineWide) : setting(settingName), machine(machineWide) {}
  const char* setting;
  bool machine;
  std::mutex mu;
  sqlite3* db = nullptr;
  std::string openPath;

  std::optional<std::string> path() const {
    if (auto p = EnvValue(setting); p && !p->empty()) return p;
    if (machine) return std::string(kMachineFile);
    auto data = xdg::DataHome();
    if (!data) return std::nullopt;
    return *data + "/loam/registry.db";
  }

  void close() {
    if (db) sq().closeV2(db);
    db = nullptr;
    openPath.clear();
  }
};

Store& userStore() {
  static Store s(kUserSetting, false);
  return s;
}
Store& machineStore() {
  static Store s(kMachineSetting, true);
  return s;
}

bool mayWrite(const Store& s) { return !s.machine || ::geteuid() == 0; }

// Makes the file with its directory: the user's private (0600 in a 0700 directory), the
// machine's readable by everyone.
Status createFile(const Store& s, const std::string& path) {
  unsigned dirMode = s.machine ? 0755 : 0700;
  unsigned fileMode = s.machine ? 0644 : 0600;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    ErrorOr<void> made = xdg::MakeDirs(path.substr(0, slash), dirMode);
    if (!made) return Fail(kStoreFailure, made.error().Message());
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (fd < 0) {
    if (errno == EEXIST) return {};  // another process made it first
    if (errno == EACCES || errno == EPERM || errno == EROFS) return AccessDenied();
    return Fail(kStoreFailure, "open " + path + ": " + std::strerror(errno));
  }
  int rc = ::fchmod(fd, fileMode);  // the mode asked for, whatever the creation mask
  ::close(fd);
  if (rc != 0) return Fail(kStoreFailure, "chmod " + path + ": " + std::strerror(errno));
  return {};
}

Status exec(sqlite3* db, const char* sql) {
  int rc = sq().exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Status() : sqliteFailure(db, rc);
}

// Opens the store's file. A missing file is an empty store for a reader (db stays null)
// and is created for a writer.
Status connect(Store& s, bool write) {
  if (ErrorOr<const Sqlite*> loaded = OpenSqlite(kNoSqlite); !loaded)
    return Fail(kStoreFailure, loaded.error().Message());
  auto path = s.path();
  if (!path) return Fail(kStoreFailure, "registry file unknown: HOME is not set");
  if (s.db && s.openPath == *path) return {};
  s.close();
  bool exists = ::access(path->c_str(), F_OK) == 0;
  if (!exists && !write) return {};
  if (!exists) {
    Status made = createFile(s, *path);
    if (!made.ok()) return made;
  }
  int flags = (mayWrite(s) ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sq().openV2(path->c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status st = sqliteFailure(db, rc);
    sq().closeV2(db);
    return st;
  }
  sq().busyTimeout(db, kBusyTimeoutMs);
  s.db = db;
  s.openPath = *path;
  if (!mayWrite(s)) return {};
  // Write-ahead logging is a property of the file: switching fails harmlessly while another
  // process holds it, and that process switches it.
  if (!s.machine) exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL");
  Status st = exec(db, "BEGIN IMMEDIATE");
  if (st.ok()) st = exec(db, kSchema);
  if (st.ok()) st = exec(db, "COMMIT");
  if (!st.ok()) {
    exec(db, "ROLLBACK");
    s.close();
  }
  return st;
}

using Body = std::function<Status(sqlite3* db)>;

// Runs one operation on a store as one transaction, holding the store's lock. A reader of
// a store whose file does not exist yet gets a null connection.
Status transact(Store& s, bool write, const Body& body) {
  if (write && !mayWrite(s)) return AccessDenied();
  std::lock_guard lock(s.mu);
  Status st = connect(s, write);
  if (!st.ok()) return st;
  if (!s.db) return body(nullptr);
  st = exec(s.db, write ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st.ok()) return st;
  st = body(s.db);
  if (st.ok()) st = exec(s.db, "COMMIT");
  if (!st.ok()) exec(s.db, "ROLLBACK");
  return st;
}

// Where a root lives: its store, the root's name there, and the keys above the path.
struct Place {
  Store* store;
  std::string_view rootName;
  std::span<const std::string_view> prefix;
};

constexpr std::string_view kClassesPrefix[] = {"SOFTWARE", "Classes"};

// The places a root is read from, in order of precedence; writes go to the first.
std::vector<Place> placesOf(Root root) {
  switch (root) {
    case Root::ClassesRoot:
      return {{&userStore(), "HKEY_CURRENT_USER", kClassesPrefix},
              {&machineStore(), "HKEY_LOCAL_MACHINE", kClassesPrefix}};
    case Root::CurrentUser:
      return {{&userStore(), "HKEY_CURRENT_USER", {}}};
    case Root::LocalMachine:
      return {{&machineStore(), "HKEY_LOCAL_MACHINE", {}}};
    case Root::Users:
      return {{&machineStore(), "HKEY_USERS", {}}};
    case Root::CurrentConfig:
      return {{&machineStore(), "HKEY_CURRENT_CONFIG", {}}};
  }
  return {};
}

// The key names of a path below its place. A trailing "\" is ignored; an empty name
// anywhere else is an invalid path.
std::optional<std::vector<std::string_view>> splitPath(const Place& at, std::string_view path) {
  std::vector<std::string_view> parts(at.prefix.begin(), at.prefix.end());
  if (path.ends_with('\\')) path.remove_suffix(1);
  if (path.empty()) return parts;
  for (;;) {
    size_t cut = path.find('\\');
    std::string_view name = path.substr(0, cut);
    if (name.empty()) return std::nullopt;
    parts.push_back(name);
    if (cut == std::string_view::npos) return parts;
    path.remove_prefix(cut + 1);
  }
}

// A key found or made: its id, or kBareRoot for a root that holds nothing yet.
constexpr int64_t kBareRoot = 0;

struct Found {
  int64_t id = kBareRoot;
  Status status;
};

Found findKey(sqlite3* db, const Place& at, const std::vector<std::string_view>& parts) {
  if (!db) return parts.empty() ? Found{} : Found{kBareRoot, NotFound()};
  int64_t id = 0;
  {
    Query q(db, "SELECT id FROM keys WHERE parent = 0 AND name = ?1");
    q.bind(1, at.rootName);
    if (q.row())
      id = q.integer(0);
    else if (!q.status().ok())
      return {kBareRoot, q.status()};
    else
      return parts.empty() ? Found{} : Found{kBareRoot, NotFound()};
  }
  for (std::string_view name : parts) {
    Query q(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    q.bind(1, id).bind(2, name);
    if (!q.row()) return {kBareRoot, q.status().ok() ? NotFound() : q.status()};
    id = q.integer(0);
  }
  return {id, {}};
}

Found makeKey(sqlite3* db, const Place& at, const std::vector<std::string_view>& parts) {
  int64_t id = 0;
  std::vector<std::string_view> all{at.rootName};
  all.insert(all.end(), parts.begin(), parts.end());
  for (std::string_view name : all) {
    Query find(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    find.bind(1, id).bind(2, name);
    if (find.row()) {
      id = find.integer(0);
      continue;
    }
    if (!find.status().ok()) return {kBareRoot, find.status()};
    Query add(db, "INSERT INTO keys (parent, name) VALUES (?1, ?2) RETURNING id");
    add.bind(1, id).bind(2, name);
    if (!add.row()) return {kBareRoot, add.status()};
    id = add.integer(0);
  }
  return {id, {}};
}

// A value as stored.
struct Stored {
  ValueType type = ValueType::String;
  std::string text;
  int64_t number = 0;
};

// Reads one value from the first place that has it.
Outcome<Stored> readValue(Root root, std::string_view path, std::string_view name) {
  Outcome<Stored> out;
  for (const Place& at : placesOf(root)) {
    auto parts = splitPath(at, path);
    if (!parts) return {{}, Fail(kBadPath, kBadPathText)};
    out.status = transact(*at.store, false, [&](sqlite3* db) {
      Found key = findKey(db, at, *parts);
      if (!key.status.ok()) return key.status;
      if (key.id == kBareRoot) return NotFound();
      Query q(db, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
      q.bind(1, key.id).bind(2, name);
      if (!q.row()) return q.status().ok() ? NotFound() : q.status();
      out.value.type = static_cast<ValueType>(q.integer(0));
      out.value.number = q.integer(1);
      out.value.text = q.text(1);
      return Status();
    });
    if (out.status.code != kNotFound) return out;
  }
  return out;
}

Status writeValue(Root root, std::string_view path, std::string_view name, ValueType type,
                  const std::function<void(Query&)>& bindData) {
  Place at = placesOf(root).front();
  auto parts = splitPath(at, path);
  if (!parts) return Fail(kBadPath, kBadPathText);
  return transact(*at.store, true, [&](sqlite3* db) {
    Found key = makeKey(db, at, *parts);
    if (!key.status.ok()) return key.status;
    Query q(db,
            "INSERT INTO vals (key, name, type, data) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT (key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    q.bind(1, key.id).bind(2, name).bind(3, static_cast<int64_t>(type));
    bindData(q);
    return q.run();
  });
}

// Runs a change to an existing key in the first place that has the key.
Status changeKey(Root root, std::string_view path,
                 const std::function<Status(sqlite3*, int64_t)>& change) {
  Status st;
  for (const Place& at : placesOf(root)) {
    auto parts = splitPath(at, path);
    if (!parts) return Fail(kBadPath, kBadPathText);
    // Finding the key needs no right to write: a reader of the machine's file learns
    // whether the key is there before being refused.
    st = transact(*at.store, false, [&](sqlite3* db) { return findKey(db, at, *parts).status; });
    if (st.code == kNotFound) continue;
    if (!st.ok()) return st;
    return transact(*at.store, true, [&](sqlite3* db) {
      Found key = findKey(db, at, *parts);
      if (!key.status.ok()) return key.status;
      return change(db, key.id);
    });
  }
  return st;
}

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The names a query lists for one key of every place, merged: the first place's spelling
// wins for names that differ only in case. Fails when no place has the key.
Outcome<std::vector<std::string>> listNames(Root root, std::string_view path, const char* sql,
                                            bool sortNames) {
  Outcome<std::vector<std::string>> out;
  std::unordered_set<std::string> taken;  // upper-case spellings already listed
  bool seen = false;
  Status last;
  for (const Place& at : placesOf(root)) {
    auto parts = splitPath(at, path);
    if (!parts) return {{}, Fail(kBadPath, kBadPathText)};
    std::vector<std::string> names;
    last = transact(*at.store, false, [&](sqlite3* db) {
      Found key = findKey(db, at, *parts);
      if (!key.status.ok() || key.id == kBareRoot) return key.status;
      Query q(db, sql);
      q.bind(1, key.id);
      while (q.row()) names.push_back(q.text(0));
      return q.status();
    });
    if (last.code == kNotFound) continue;
    if (!last.ok()) return {{}, last};
    seen = true;
    for (std::string& n : names)
      if (taken.insert(upperCase(n)).second) out.value.push_back(std::move(n));
  }
  // The merged root of the classes exists even while neither tree does.
  if (!seen && !(root == Root::ClassesRoot && NamesRoot(path))) return {{}, last};
  if (sortNames) {
    // The system enumerates subkeys by their upper-case spelling.
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(out.value.size());
    for (std::string& n : out.value) keyed.emplace_back(upperCase(n), std::move(n));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) out.value[i] = std::move(keyed[i].second);
  }
  return out;
}

// Every key id of the tree below and including `top`, deepest last.
Outcome<std::vector<int64_t>> treeOf(sqlite3* db, int64_t top) {
  Query q(db,
          "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL "
          "SELECT keys.id FROM keys JOIN t ON keys.parent = t.id) SELECT id FROM t");
  q.bind(1, top);
  Outcome<std::vector<int64_t>> out;
  while (q.row()) out.value.push_back(q.integer(0));
  out.status = q.status();
  return out;
}

Status deleteKeys(sqlite3* db, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    Status st = Query(db, "DELETE FROM vals WHERE key = ?1").bind(1, id).run();
    if (st.ok()) st = Query(db, "DELETE FROM keys WHERE id = ?1").bind(1, id).run();
    if (!st.ok()) return st;
  }
  return {};
}

}  // namespace

ErrorOr<std::string> ReadString(Root root, std::string_view path, std::string_view name) {
  auto v = readValue(root, path, name);
  if (!v.ok()) return ErrorOf(v.status);
  if (v.value.type != ValueType::String && v.value.type != ValueType::ExpandString)
    return ErrorOf(UnexpectedType());
  return std::move(v.value.text);
}

ErrorOr<uint64_t> ReadInteger(Root root, std::string_view path, std::string_view name) {
  auto v = readValue(root, path, name);
  if (!v.ok()) return ErrorOf(v.status);
  if (v.value.type == ValueType::Dword) return uint64_t{static_cast<uint32_t>(v.value.number)};
  if (v.value.type == ValueType::Qword) return static_cast<uint64_t>(v.value.number);
  return ErrorOf(UnexpectedType());
}

ErrorOr<void> WriteString(Root root, std::string_view path, std::string_view name,
                          std::string_view value) {
  return ResultOf(
      writeValue(root, path, name, ValueType::String, [&](Query& q) { q.bind(4, value); }));
}

ErrorOr<void> WriteDword(Root root, std::string_view path, std::string_view name, uint32_t value) {
  return ResultOf(writeValue(root, path, name, ValueType::Dword,
                             [&](Query& q) { q.bind(4, static_cast<int64_t>(value)); }));
}

ErrorOr<void> DeleteValue(Root root, std::string_view path, std::string_view name) {
  return ResultOf(changeKey(root, path, [&](sqlite3* db, int64_t key) {
    if (key == kBareRoot) return NotFound();
    Status st =
        Query(db, "DELETE FROM vals WHERE key = ?1 AND name = ?2").bind(1, key).bind(2, name).run();
    if (st.ok() && sq().changes(db) == 0) return NotFound();
    return st;
  }));
}

ErrorOr<std::vector<std::string>> SubkeyNames(Root root, std::string_view path) {
  return ResultOf(listNames(root, path, "SELECT name FROM keys WHERE parent = ?1", true));
}

ErrorOr<std::vector<std::string>> ValueNames(Root root, std::string_view path) {
  return ResultOf(listNames(root, path, "SELECT name FROM vals WHERE key = ?1 ORDER BY id", false));
}

ErrorOr<void> OpenKey(Root root, std::string_view path) {
  Status st;
  for (const Place& at : placesOf(root)) {
    auto parts = splitPath(at, path);
    if (!parts) return ErrorOf(Fail(kBadPath, kBadPathText));
    st = transact(*at.store, false, [&](sqlite3* db) { return findKey(db, at, *parts).status; });
    if (st.code != kNotFound) return ResultOf(st);
  }
  return root == Root::ClassesRoot && NamesRoot(path) ? ErrorOr<void>() : ResultOf(st);
}

// A root itself is never deleted.
ErrorOr<void> DeleteKey(Root root, std::string_view path) {
  if (NamesRoot(path)) return ErrorOf(AccessDenied());
  return ResultOf(changeKey(root, path, [&](sqlite3* db, int64_t key) {
    auto tree = treeOf(db, key);
    if (!tree.ok()) return tree.status;
    if (tree.value.size() > 1) return AccessDenied();
    return deleteKeys(db, tree.value);
  }));
}

ErrorOr<void> DeleteTree(Root root, std::string_view path) {
  if (NamesRoot(path)) return ErrorOf(AccessDenied());
  return ResultOf(changeKey(root, path, [&](sqlite3* db, int64_t key) {
    auto tree = treeOf(db, key);
    if (!tree.ok()) return tree.status;
    return deleteKeys(db, tree.value);
  }));
}

}  // namespace loam::platform::registry
