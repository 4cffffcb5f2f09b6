/*
 * Turns failures to open, prepare, bind, step or exec in SQLite into a SqliteError, with a German
 * explanation in front for the common codes. A Connection opens and configures the database;
 * statements made on its handle are bound, stepped row by row and reset before new values go in.
 */
#include "index/sqlite/sqlite.h"

namespace kx::db {

std::string german_reason(int code, const std::string& message) {
  const char* text = nullptr;
  // The low byte is the primary code, so extended codes share its text: SQLITE_BUSY_SNAPSHOT is
  // 517 (0x205), and 517 & 0xFF gives 5, SQLITE_BUSY.
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      text = "Der Index ist beschädigt. „kestrelynx-cli repair“ baut ihn aus dem Lesbaren neu auf; was verloren ist, "
             "liest der nächste Lauf wieder ein";
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      text = "Der Index ist gerade von einem anderen Vorgang gesperrt; bitte gleich noch einmal versuchen";
      break;
    case SQLITE_FULL:
      text = "Der Datenträger des Index ist voll";
      break;
    case SQLITE_READONLY:
      text = "Der Index kann nicht geschrieben werden (schreibgeschützt)";
      break;
    case SQLITE_CANTOPEN:
      text = "Die Index-Datei kann nicht geöffnet werden";
      break;
    case SQLITE_IOERR:
      text = "Lese- oder Schreibfehler beim Zugriff auf den Index";
      break;
    case SQLITE_NOMEM:
      text = "Nicht genug Arbeitsspeicher für den Index";
      break;
    default:
      return message;
  }
  return std::string(text) + " (SQLite: " + message + ")";
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db));
}

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) throw SqliteError(rc, sqlite3_errmsg(db_));
}

Statement& Statement::bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step().
  check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind_int64(int i, int64_t v) {
  check(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}
Statement& Statement::bind_blob(int i, std::string_view v) {
  check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind_null(int i) {
  check(sqlite3_bind_null(stmt_, i));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, since the text belongs to the connection and later calls may replace
  // it.
  std::string msg = sqlite3_errmsg(db_);
  sqlite3_reset(stmt_);
  throw SqliteError(rc, msg);
}

// Needed before binding again, as SQLite refuses to bind on a statement still in progress.
// Parameters not bound afresh are NULL afterwards.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::text(int col) const {
  // Fetched before the byte count, so that any conversion to UTF-8 is done and the count matches
  // it. NULL becomes an empty string; text_or_null keeps the two apart.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::text_or_null(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

Connection::Connection(const std::string& path) {
  // NOMUTEX leaves out SQLite's lock on the connection: two threads must not use it at the same
  // time.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "SQLite kann die Datenbank nicht öffnen";
    // A failed open usually still yields a handle that must be closed, after its message was
    // copied.
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc, msg + ": " + path);
  }
  sqlite3_busy_timeout(db_, 5000);
  // The file lies in a folder users may change: a file put there must not be able to run
  // functions through its schema or have it written around SQLite's checks.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  try {
    exec(
        "PRAGMA journal_mode=WAL;"
        "PRAGMA busy_timeout=5000;"
        "PRAGMA foreign_keys=ON;"
        "PRAGMA synchronous=NORMAL;"
        "PRAGMA temp_store=MEMORY;"
        "PRAGMA cache_size=-65536;"
        "PRAGMA mmap_size=268435456;"
        "PRAGMA wal_autocheckpoint=2000;");
  } catch (...) {
    // A constructor that throws gets no destructor call, so the handle is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (!db_) return;
  rollback();
  // Unlike sqlite3_close, this accepts statements not yet finalized: the connection is freed once
  // the last of them is.
  sqlite3_close_v2(db_);
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(rc, msg);
  }
}

void Connection::rollback() noexcept {
  // Autocommit is off only inside a transaction. SQLite ends some itself after an error such as a
  // full disk, and then nothing is left to roll back.
  if (db_ && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace kx::db
