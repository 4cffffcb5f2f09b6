#pragma once
// What the indexing run writes through: the files rows, the page rows, the files put
// off and where the walk goes on. One run, two places to keep the index: the SQLite
// file in the data folder and a team index on PostgreSQL. The run decides what to
// write; a store only knows how.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/index_types.h"
#include "index/scan_state.h"

namespace kx::index {

// A files row as the run knows it from the start of the run.
struct KnownFile {
  int64_t id = 0;
  std::string path;
  int64_t modified_ns = 0;
  int64_t size_bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> access;  // the rights stored with it, where the store keeps rights
};

// The row of a file that was read: what gets written with its pages.
struct FileRow {
  std::string path;  // stored form (absolute, normalised)
  std::string filename;
  int64_t modified_ns = 0;
  int64_t size_bytes = 0;
  std::string now;  // local time of this attempt
  int64_t page_count = 0;
  long ocr_pages = 0;
  long text_pages = 0;
  std::string access;  // platform::AccessReader's form; empty where the store keeps no rights
};

// A failed attempt: the error text, and whether the file keeps its time and size (it
// crashed or hung the reader and is read again only once it changes).
struct FailedFile {
  std::string path;
  std::string filename;
  std::string now;
  std::string error;
  bool keep_status = false;
  int64_t modified_ns = 0;
  int64_t size_bytes = 0;
  std::string access;
};

// A row found under a root: its identity in the store and its path.
using StoredRow = std::pair<int64_t, std::string>;

class RunStore {
 public:
  virtual ~RunStore() = default;

  // The files rows whose path lies under the root prefix, by id.
  virtual std::vector<KnownFile> known_files(const std::string& prefix) = 0;
  virtual std::vector<std::string> deferred_paths(const std::string& prefix) = 0;
  virtual void note_deferred(const std::string& path, const std::string& filename, const std::string& now) = 0;
  virtual void forget_deferred(const std::string& path) = 0;

  // One file, one transaction (StoreTransaction below): the files row (its old pages
  // gone) and its pages are written together or not at all.
  virtual void begin() = 0;
  // The id of the written row: the row holding this path, else the known row (the file
  // moved to a new spelling), else a new one.
  virtual int64_t write_file_row(const FileRow& row, const std::optional<KnownFile>& known) = 0;
  // The pages, and their words the store's word list lacks.
  virtual void add_pages(int64_t file_id, const FileRow& row,
                         const std::vector<std::pair<int, std::string>>& pages) = 0;
  virtual void commit() = 0;
  // Never throws; nothing open is nothing to roll back.
  virtual void rollback() noexcept = 0;
  // A store may gather the transactions of several files into one on its server: this
  // makes the finished files of such a batch durable. The run calls it at its end.
  virtual void flush() {}
  // How many files since the last call were counted as written by their commit() but
  // then refused by the server of a store that writes ahead; each has a failure row.
  virtual long take_late_failures() { return 0; }

  // Whether the store keeps who may read each file (a team index, searched by users of
  // different rights), and the rights of a file whose content did not change.
  virtual bool keeps_access() const { return false; }
  virtual void update_access(int64_t /*file_id*/, const std::string& /*access*/) {}
  // Why the store cannot keep a file of this stored path at all (German), or nothing.
  virtual std::optional<std::string> refused_path(const std::string& /*path*/) const { return std::nullopt; }

  virtual void record_failure(const FailedFile& f) = 0;

  // Rows under the root prefix: of the files table, or of the files put off.
  virtual std::vector<StoredRow> files_under(const std::string& prefix) = 0;
  virtual std::vector<StoredRow> deferred_under(const std::string& prefix) = 0;
  // Removes vanished files with their pages, and vanished entries of files put off, in
  // one transaction.
  virtual void remove(const std::vector<StoredRow>& files, const std::vector<StoredRow>& deferred) = 0;

  virtual std::optional<ScanState> scan_state(const std::string& root) = 0;
  // Both entries of the root in one transaction; nothing is written when `next` equals
  // `before`.
  virtual void save_scan_state(const ScanState& next, const std::optional<ScanState>& before) = 0;

  // Brings what an earlier version stored up to today's form where that needs no PDF
  // (accents drawn apart joined to their letters, the list of words for word forms and
  // word parts), in small steps; false when `go_on` said stop (the next run goes on).
  virtual bool renew_stored_text(const std::function<bool()>& /*go_on*/) { return true; }
};

// A store transaction held for one scope: begun on construction, rolled back when the
// scope is left without commit() (an early return, an exception).
class StoreTransaction {
 public:
  explicit StoreTransaction(RunStore& store) : store_(store) { store_.begin(); }
  ~StoreTransaction() {
    if (open_) store_.rollback();
  }
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  void commit() {
    store_.commit();
    open_ = false;
  }

 private:
  RunStore& store_;
  bool open_ = true;
};

// The one indexing pass: walks the root and writes what changed through `store`.
IndexRunResult run_index(RunStore& store, const std::filesystem::path& root, const ProgressCallback& progress,
                         const IndexOptions& options);

// Sets the process priority below normal on Windows; logs and ignores a refusal.
void lower_process_priority();

}  // namespace kx::index
