// The store cases against the team index on the throw-away PostgreSQL server.
#include "index/pg/pg_index.h"
#include "tests/index/store_contract.h"
#include "tests/support/pg_server.h"

namespace kx::testkit {
namespace {

struct TeamDatabase {
  std::optional<PgDatabase> db;
  std::optional<pg::Connection> c;
  std::unique_ptr<index::RunStore> open(const std::filesystem::path&) {
    db.emplace();
    index::PgIndex(db->info()).create_schema();
    c.emplace(db->info());
    return index::make_pg_store(*c);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Team, StoreContract, ::testing::Types<TeamDatabase>);

}  // namespace
}  // namespace kx::testkit
