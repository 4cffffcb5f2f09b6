#pragma once
// The team index on PostgreSQL: the same files and page rows as the SQLite file, one
// database that a service fills and every desktop searches. Page words are a tsvector
// (accents folded by unaccent, cut into words like the local word index) under a GIN
// index; hits come in the order their pages were written, as in the local index.
// History and favourites stay in the local SQLite file of each user.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "index/backend.h"
#include "index/paths.h"
#include "index/pg/pg.h"
#include "index/query_language.h"
#include "index/store.h"
#include "index/word_forms.h"

namespace kx::index {

class PgIndex : public Backend {
 public:
  // Connects once and refuses tables of a newer program; throws a German PgError when
  // the server cannot be used. Makes nothing: a desktop may search with a login that
  // can only read. The tables are made (or brought up to date) by what writes: a run,
  // the run lock, the maintenance commands.
  explicit PgIndex(pg::ConnectInfo info);

  pg::Connection connect() const { return pg::Connection(info_); }
  const pg::ConnectInfo& info() const { return info_; }

  IndexRunResult index_folder(const std::filesystem::path& root, const ProgressCallback& progress,
                              const IndexOptions& options) override;
  // Word parts are not offered here: the team index keeps no trigrams of its words, so
  // such a search stays a word search (with the other forms of each word).
  std::pair<std::vector<SearchHit>, bool> search(const std::string& q, const std::string& folder = {},
                                                 std::optional<SearchDate> dfrom = std::nullopt,
                                                 std::optional<SearchDate> dto = std::nullopt, int limit = 100,
                                                 int offset = 0, const SearchOptions& how = {}) override;
  Stats stats() override;
  std::string describe() const override;
  Capabilities capabilities() const override { return {}; }
  bool word_parts_complete() override;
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

  // Creates the tables where they are missing (several machines may do so at once) and
  // brings older ones up to date; needs a login that may do so.
  void create_schema();

  // Whether walking the pages in their order reaches `wanted` matches of `match` within a
  // few thousand pages, by the planner's estimates; `bounds` are the parts every match
  // must meet (the words of "a b"), `pages` the planner's count of page rows, `share` the
  // part of the walked stretch that may match at all.
  static bool walk_is_quicker(pg::Connection& c, const std::string& match, const std::vector<std::string>& bounds,
                              double pages, double share, int64_t wanted);

 private:
  void make_tables();
  static void migrate(pg::Connection& c);
  void mark_root(const std::filesystem::path& root, const char* availability);
  // The sets of rights whose files the user of this process may read, by id.
  // `pages_total` gets the planner's count of page rows.
  std::string readable_sets(pg::Connection& c, int64_t& pages_total);
  std::pair<std::vector<SearchHit>, bool> search_on(pg::Connection& c, const Query& query, const std::string& folder,
                                                    std::optional<SearchDate> dfrom, std::optional<SearchDate> dto,
                                                    int limit, int offset, const SearchOptions& how);
  // The other forms of each typed spelling that the list of words holds.
  static std::map<std::string, WordExpansion> word_forms_in(pg::Connection& c,
                                                            const std::vector<std::string>& spellings);
  // Runs `work` on a connection kept between searches: a new one costs the server a
  // process, the login, and a first look at the tables and the accent rules, every time.
  // A kept one that the server has dropped meanwhile (a restart, an idle time-out) is
  // replaced by a new one once; `work` must be safe to run again.
  void on_kept_connection(const std::function<void(pg::Connection&)>& work);
  pg::Connection connect_for_searches() const;
  pg::ConnectInfo info_;
  std::mutex kept_mutex_;
  std::vector<pg::Connection> kept_;  // idle, at most kMostKept
  static constexpr size_t kMostKept = 2;
  // Whether the tables were there at the last look; they are not taken away again.
  std::atomic<bool> tables_seen_{false};
  // Whether the list of words was there; tables of an earlier service may lack it, and
  // their searches find no other forms of a word until its next run.
  std::atomic<bool> word_list_seen_{false};
  std::atomic<bool> schema_made_{false};
  std::mutex access_mutex_;
  // The answer for each set of rights seen; a set's text never changes under its id, so
  // only sets added since are asked about. The count tells a table made anew.
  std::unordered_map<int64_t, bool> readable_;
  int64_t readable_max_id_ = 0;
};

// The version of the tables this program writes, kept in search_meta. 2: the rights of
// each file (access_sets, files.access_id), by which every search is trimmed.
inline constexpr int kPgSchemaVersion = 2;

// Refuses tables of a newer program, in German.
void check_schema_version(pg::Connection& c);

// The search_meta key under which the latest "online"/"offline" mark of a root and its
// time are kept ("offline 2026-12-17T10:00:00").
inline std::string root_checked_key(const std::string& normalized_root) {
  return "root_checked:" + key_of_normalized(normalized_root);
}

// The figures of the index on a connection the caller holds.
Stats pg_stats(pg::Connection& c);

// Moves the words that new pages leave in the GIN index's pending list into the index
// proper, from a connection of its own, while it lives. A writer that finds the list full
// sorts it in itself, between two files; done beside it, the sorting takes the other
// core and searches meet a short list. Needs a login that owns the index; without one
// (or without the server) it stops and the writer sorts as before.
class PendingWordsSorter {
 public:
  explicit PendingWordsSorter(pg::ConnectInfo info);
  ~PendingWordsSorter();
  PendingWordsSorter(const PendingWordsSorter&) = delete;
  PendingWordsSorter& operator=(const PendingWordsSorter&) = delete;

 private:
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The store of one run on its own connection; `lock_held` is asked before each commit.
std::unique_ptr<RunStore> make_pg_store(pg::Connection& c, std::function<bool()> lock_held = {});

// "lies under the root prefix" for `column`, its parameters appended to `params`.
std::string pg_root_condition(const std::string& column, const std::string& prefix, std::vector<pg::Param>& params);

}  // namespace kx::index
