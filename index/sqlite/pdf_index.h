#pragma once
// The index database: one row per PDF in `files`, one row per page in the word
// index `pdf_fts`. Every operation opens its own connection, so any thread and any
// process may call any operation at any time.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "index/backend.h"
#include "index/sqlite/sqlite.h"
#include "index/store.h"

namespace kx::pdf {
class Page;
}

namespace kx::index {

namespace fs = std::filesystem;

class PdfIndex : public Backend {
 public:
  // Creates and migrates the schema; holds no open connection afterwards.
  explicit PdfIndex(fs::path db_path);

  const fs::path& db_path() const { return db_path_; }
  db::Connection connect() const;

  Stats stats() override;

  IndexRunResult index_folder(const fs::path& root, const ProgressCallback& progress,
                              const IndexOptions& options) override;

  std::pair<std::vector<SearchHit>, bool> search(const std::string& q, const std::string& folder = {},
                                                 std::optional<SearchDate> dfrom = std::nullopt,
                                                 std::optional<SearchDate> dto = std::nullopt, int limit = 100,
                                                 int offset = 0, const SearchOptions& how = {}) override;

  std::string describe() const override;
  Capabilities capabilities() const override { return {.word_parts = true}; }
  // True when the list of words holds the words of every stored page.
  bool word_parts_complete() override;
  Health health() override;
  Health thorough_health() override;
  std::vector<std::string> rebuild_damaged() override;
  // From the page text the substring index keeps.
  long long repair(const RepairProgress& progress = {}) override;
  std::vector<std::string> optimize() override;
  std::vector<RootCoverage> coverage(const std::vector<std::string>& roots,
                                     const CoverageOptions& options = {}) override;
  std::vector<std::string> walked_roots() override;

  void mark_root_offline(const fs::path& root) override;
  void mark_root_online(const fs::path& root) override;

 private:
  void create_schema();
  void migrate_schema();
  void mark_root(const fs::path& root, const char* availability);
  fs::path db_path_;
};

// The run's store on the SQLite file, on the caller's connection.
std::unique_ptr<RunStore> make_sqlite_store(db::Connection& c);

// SQL condition "stored path lies under the root prefix" for column `column`, with its
// two parameters bound by bind_root_condition. The root text is taken literally.
std::string root_condition_sql(const std::string& column, int first_param);
void bind_root_condition(db::Statement& st, int first_param, const std::string& prefix);

// A value of the index's key-value table, and setting one.
std::optional<std::string> search_meta(db::Connection& c, std::string_view key);
void set_search_meta(db::Connection& c, std::string_view key, const std::string& value);

// Empties the substring index an earlier version filled for word parts (the list of
// words serves them now), once; true when it is empty.
bool empty_substring_index(db::Connection& c, const std::function<bool()>& go_on);

// Joins accents drawn apart from their letters in page text stored before they were
// joined, from the stored text, a few hundred pages per transaction so that the writer
// is never held for long; goes on where it stopped. False when `go_on` said stop.
bool join_stored_accents(db::Connection& c, const std::function<bool()>& go_on);

// Deletes a file's page rows from both full-text tables. Looks the rows up through the
// path column so that the word index is not scanned as a whole.
void delete_page_rows(db::Connection& c, int64_t file_id, const std::string& stored_path);

}  // namespace kx::index
