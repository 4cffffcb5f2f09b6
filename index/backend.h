#pragma once
// The index as the rest of the program sees it, wherever it is kept: the SQLite file
// beside the program or the team index on PostgreSQL. The settings choose one backend
// (run/index_backend.h); the run, the command line, the service and the window talk to
// it and ask its capabilities, never its kind.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "index/coverage.h"
#include "index/index_types.h"
#include "index/team.h"

namespace kx::index {

// Whether the word index agrees with the files it was written for.
struct Health {
  bool healthy = false;
  long long fts_rows = 0;       // page rows the word index holds
  long long indexed_pages = 0;  // pages of the files read without error
  long long files = 0;
  std::optional<std::string> error;
  // What the file's own checks found damaged, in German; empty when they found nothing
  // (or were not run).
  std::vector<std::string> damage;
  nlohmann::ordered_json to_json() const;
};

// True when the word index holds a row for every indexed page (or both are empty).
bool pages_agree(long long fts_rows, long long indexed_pages, long long files);

// What a backend offers beyond indexing and searching words.
struct Capabilities {
  bool word_parts = false;  // the list of words finds pieces anywhere in a word
};

// Progress of a repair: pages written of those to write.
using RepairProgress = std::function<void(long long done, long long total)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Where the index is kept, for the user: "Lokaler Index (…)", "Team-Index (…)".
  virtual std::string describe() const = 0;
  virtual Capabilities capabilities() const = 0;

  virtual IndexRunResult index_folder(const std::filesystem::path& root, const ProgressCallback& progress,
                                      const IndexOptions& options) = 0;
  virtual std::pair<std::vector<SearchHit>, bool> search(const std::string& q, const std::string& folder = {},
                                                         std::optional<SearchDate> dfrom = std::nullopt,
                                                         std::optional<SearchDate> dto = std::nullopt,
                                                         int limit = 100, int offset = 0,
                                                         const SearchOptions& how = {}) = 0;
  virtual Stats stats() = 0;
  virtual void mark_root_offline(const std::filesystem::path& root) = 0;
  virtual void mark_root_online(const std::filesystem::path& root) = 0;

  // True when the list of words (other word forms, word parts) holds the words of every
  // stored page; an index of an earlier version gets it from its next run.
  virtual bool word_parts_complete() = 0;

  // Never throws: an index that cannot be asked is unhealthy, with `error` saying why.
  virtual Health health() = 0;
  // health() and the storage's own thorough checks (they read the whole index): damage
  // found makes it unhealthy and is named.
  virtual Health thorough_health() { return health(); }
  // Rebuilds a damaged index from what can still be read; the lines say what was kept
  // and what will be read again. Throws when there is nothing to rebuild from.
  virtual std::vector<std::string> rebuild_damaged() {
    throw std::runtime_error("Dieser Index lässt sich hier nicht neu aufbauen.");
  }
  // Rebuilds the word index from what the index keeps beside it and returns the pages
  // written; files it cannot cover are read again by the next run. Throws a German error
  // when the index holds nothing to rebuild from.
  virtual long long repair(const RepairProgress& progress = {}) = 0;
  // Tidies the index's storage; German lines saying what was done.
  virtual std::vector<std::string> optimize() = 0;

  // What the index holds of each root and which files it lacks, each with the reason.
  virtual std::vector<RootCoverage> coverage(const std::vector<std::string>& roots,
                                             const CoverageOptions& options = {}) = 0;
  // Every root a run has walked, in stored form.
  virtual std::vector<std::string> walked_roots() = 0;

  // The run lock an index shared by several machines keeps in itself, held for a run;
  // nothing where the data folder's own lock is all there is.
  virtual std::unique_ptr<TeamLock> shared_run_lock(const std::string& owner) {
    (void)owner;
    return nullptr;
  }
  // Who holds that lock; nothing when it is free or there is none.
  virtual std::optional<LockRecord> shared_lock_holder() { return std::nullopt; }
};

}  // namespace kx::index
