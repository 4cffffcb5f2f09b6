/*
 * Gives a test its own randomly named database on the shared server, whose connection string is
 * read from a file in the state folder.
 */
#include "tests/support/pg_server.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kx::testkit {

std::string pg_server_dsn() {
  std::ifstream in(KX_PG_STATE_DIR "/dsn");
  std::string dsn;
  if (!in || !std::getline(in, dsn) || dsn.empty())
    throw std::runtime_error("no test server: run through ctest, or scripts/pg-test-server start " KX_PG_STATE_DIR);
  return dsn;
}

PgDatabase::PgDatabase() {
  std::random_device rd;
  name_ = "kx_test_" + std::to_string(rd()) + std::to_string(rd());
  const std::string server = pg_server_dsn();
  pg::Connection admin({server, ""});
  admin.exec("CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
  dsn_ = server + " dbname=" + name_;
}

PgDatabase::~PgDatabase() {
  // A destructor must not throw, so a failed drop is swallowed. FORCE ends connections that are
  // still open and would otherwise block it.
  try {
    pg::Connection admin({pg_server_dsn(), ""});
    admin.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

}  // namespace kx::testkit
