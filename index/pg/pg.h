#pragma once
// A thin RAII layer over libpq: one connection, statements with bound parameters (text
// form), errors as exceptions whose text never carries the password.
#include <libpq-fe.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx::pg {

class PgError : public std::runtime_error {
 public:
  PgError(const std::string& msg, std::string sqlstate = {}) : std::runtime_error(msg), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// Where the index lives: a libpq connection string and, kept apart from it, the
// password (from the protected setting; empty when the server needs none or libpq
// finds it in its password file).
struct ConnectInfo {
  std::string dsn;
  std::string password;
  // Seconds to wait for the server, above what the string says; 0 leaves the string's
  // own limit (or 10 s). The window's checks wait less than a run may.
  int connect_timeout = 0;
};

// The server and database a connection string names, for the user's eyes: "kestrelynx
// auf dbhost:5432" (host, port and user as far as the string gives them); never the
// password. The string itself when it cannot be read (masked).
std::string describe(const std::string& dsn);

// `text` with every password form of a connection string replaced by "***"
// (password=..., user:password@ in a URI) and, when given, the password itself.
std::string mask_secrets(std::string text, const std::string& password = {});

// The password a connection string carries and the string without it; throws a
// German PgError when the string cannot be read.
std::pair<std::string, std::string> split_password(const std::string& dsn);

// Why the connection the string names may not be used (German), or nothing: a server
// that is not on this machine must be reached with sslmode=verify-full or verify-ca.
// Throws a German PgError when the string cannot be read.
std::optional<std::string> transport_problem(const std::string& dsn);

using Param = std::optional<std::string>;  // nothing = NULL

// Appends `v` to an array literal begun with "{" (the caller closes it with "}"), quoted.
void array_element(std::string& array, std::string_view v);
inline Param p(std::string_view v) { return std::string(v); }
inline Param p(int64_t v) { return std::to_string(v); }
inline Param p(int v) { return std::to_string(v); }

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result(const Result&) = delete;
  ~Result() { PQclear(r_); }

  int rows() const { return PQntuples(r_); }
  bool is_null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string text(int row, int col) const { return std::string(PQgetvalue(r_, row, col), PQgetlength(r_, row, col)); }
  std::optional<std::string> text_or_null(int row, int col) const {
    if (is_null(row, col)) return std::nullopt;
    return text(row, col);
  }
  int64_t int64(int row, int col) const;
  int affected() const;

 private:
  PGresult* r_;
};

class Connection {
 public:
  // Connects or throws a PgError in German: an unreadable connection string and an
  // unreachable server are told apart.
  explicit Connection(const ConnectInfo& info);
  Connection(Connection&& o) noexcept
      : conn_(o.conn_),
        pipeline_statements_(o.pipeline_statements_),
        password_(std::move(o.password_)),
        prepared_(std::move(o.prepared_)) {
    o.conn_ = nullptr;
  }
  Connection(const Connection&) = delete;
  ~Connection();

  Result exec(std::string_view sql) { return exec(sql, {}); }
  Result exec(std::string_view sql, const std::vector<Param>& params);
  // The same for a statement this connection runs again and again (a run's writes):
  // parsed and planned by the server once.
  Result exec_prepared(std::string_view sql, const std::vector<Param>& params);

  // Several statements without parameters in one round trip; the last one's result.
  Result exec_commands(std::string_view sql);

  // Statements sent in one go without waiting for the server (libpq's pipeline mode),
  // their outcomes fetched later by finish_pipeline(); nothing else may use the
  // connection in between. `commands` take no parameters; `sql` is prepared once.
  void send_pipeline(const std::vector<std::string>& commands, std::string_view sql, const std::vector<Param>& params);
  struct Outcome {
    bool ok = false;
    std::string error;     // German, for a failed statement (or one skipped after it)
    std::string sqlstate;
    std::optional<std::string> value;  // the first row's first column, if any
  };
  // One outcome per statement sent; waits for the server. Never throws: a lost
  // connection shows as failed outcomes.
  std::vector<Outcome> finish_pipeline() noexcept;
  // Whether `sql` was prepared on this connection already (preparing is a statement of
  // its own, which a failure leaves behind in an aborted transaction).
  bool prepared(std::string_view sql) const { return prepared_.count(std::string(sql)) != 0; }
  bool pipeline_open() const { return PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; }

  void begin() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  // Never throws; a broken connection has nothing to roll back.
  void rollback() noexcept;
  bool in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  PGconn* raw() const { return conn_; }

 private:
  Result checked(PGresult* r);
  const std::string& prepared_name(std::string_view sql, int params);
  std::string error_text(PGresult* r) const;
  PGconn* conn_ = nullptr;
  size_t pipeline_statements_ = 0;
  std::string password_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> its name
};

}  // namespace kx::pg
