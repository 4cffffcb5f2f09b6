#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements, errors as exceptions.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kx::db {

// SQLite's English reason with a German text of ours in front, for what reaches a user.
std::string german_reason(int code, const std::string& message);

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& msg) : std::runtime_error(german_reason(code, msg)), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int i, std::string_view v);
  // int64_t is `long` here and `long long` on Windows; every width binds as 64 bits.
  Statement& bind_int64(int i, int64_t v);
  Statement& bind(int i, int v) { return bind_int64(i, v); }
  Statement& bind(int i, long v) { return bind_int64(i, v); }
  Statement& bind(int i, long long v) { return bind_int64(i, v); }
  Statement& bind_blob(int i, std::string_view v);
  Statement& bind_null(int i);

  // True while a row is available.
  bool step();
  void run() {
    while (step()) {
    }
  }
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string text(int col) const;
  std::optional<std::string> text_or_null(int col) const;
  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string column_name(int col) const { return sqlite3_column_name(stmt_, col); }

 private:
  void check(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creates) the file with a 5-second wait for locks and the fixed settings.
  explicit Connection(const std::string& path);
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection(const Connection&) = delete;
  // Rolls back what is still open: callers commit explicitly on their normal path.
  ~Connection();

  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  void begin() { exec("BEGIN"); }
  void commit() {
    if (in_transaction()) exec("COMMIT");
  }
  void rollback() noexcept;
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace kx::db
