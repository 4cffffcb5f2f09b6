#pragma once
// The throw-away PostgreSQL server of the test run (scripts/pg-test-server, started and
// stopped by ctest around the tests that need it) and a fresh database on it per test.
#include <string>

#include "index/pg/pg.h"

namespace kx::testkit {

// The connection string of the test server; throws when no server was started.
std::string pg_server_dsn();

// A database of its own, dropped again at the end.
class PgDatabase {
 public:
  PgDatabase();
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }
  pg::ConnectInfo info() const { return {dsn_, ""}; }

 private:
  std::string name_;
  std::string dsn_;
};

}  // namespace kx::testkit
