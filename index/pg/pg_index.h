#pragma once
// The team index on PostgreSQL: the same files and page rows as the SQLite file, one
// database that a service fills and every desktop searches. Page words are a tsvector
// (accents folded by unaccent, cut into words like the local word index) under a GIN
// index; hits come in the order their pages were written, as in the local index.
// History and favourites stay in the local SQLite file of each user.
#include <filesystem>
#include <memory>
#include <string>

#include "index/backend.h"
#include "index/pg/pg.h"
#include "index/store.h"

namespace kx::index {

class PgIndex : public Backend {
 public:
  // Connects once and creates the schema where it is missing (several machines may do
  // so at once); throws a German PgError when the server cannot be used.
  explicit PgIndex(pg::ConnectInfo info);

  pg::Connection connect() const { return pg::Connection(info_); }
  const pg::ConnectInfo& info() const { return info_; }

  IndexRunResult index_folder(const std::filesystem::path& root, const ProgressCallback& progress,
                              const IndexOptions& options) override;
  // Word parts are not offered here: the team index has no substring index, so such a
  // search stays a word search.
  std::pair<std::vector<SearchHit>, bool> search(const std::string& q, const std::string& folder = {},
                                                 std::optional<SearchDate> dfrom = std::nullopt,
                                                 std::optional<SearchDate> dto = std::nullopt, int limit = 100,
                                                 int offset = 0, const SearchOptions& how = {}) override;
  Stats stats() override;
  std::string describe() const override;
  Capabilities capabilities() const override { return {}; }
  bool word_parts_complete() override { return false; }
  // The word lists live in the page rows themselves; health compares the page rows with
  // the files' page counts.
  Health health() override;
  // Rebuilds the GIN index of the words and hands files whose pages are missing to the
  // next run.
  long long repair(const RepairProgress& progress = {}) override;
  std::vector<std::string> optimize() override;
  std::vector<RootCoverage> coverage(const std::vector<std::string>& roots,
                                     const CoverageOptions& options = {}) override;
  std::vector<std::string> walked_roots() override;
  std::unique_ptr<TeamLock> shared_run_lock(const std::string& owner) override;
  std::optional<LockRecord> shared_lock_holder() override;
  void mark_root_offline(const std::filesystem::path& root) override { mark_root(root, "offline"); }
  void mark_root_online(const std::filesystem::path& root) override { mark_root(root, "online"); }

 private:
  void create_schema();
  static void migrate(pg::Connection& c);
  void mark_root(const std::filesystem::path& root, const char* availability);
  pg::ConnectInfo info_;
};

// The version of the tables this program writes, kept in search_meta.
inline constexpr int kPgSchemaVersion = 1;

// The figures of the index on a connection the caller holds.
Stats pg_stats(pg::Connection& c);

// The store of one run on its own connection.
std::unique_ptr<RunStore> make_pg_store(pg::Connection& c);

// "lies under the root prefix" for `column`, its parameters appended to `params`.
std::string pg_root_condition(const std::string& column, const std::string& prefix, std::vector<pg::Param>& params);

}  // namespace kx::index
