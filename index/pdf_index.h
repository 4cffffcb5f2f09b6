#pragma once
// The index database: one row per PDF in `files`, one row per page in the word
// index `pdf_fts`. Every operation opens its own connection, so any thread and any
// process may call any operation at any time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/sqlite.h"
#include "ocr/ocr.h"
#include "util/event.h"

namespace kx::pdf {
class Page;
}

namespace kx::index {

namespace fs = std::filesystem;

// scanned, total (always 0), message, remaining (always 0), rate, indexed, skipped
using ProgressCallback =
    std::function<void(long scanned, long total, const std::string& message, double remaining, double rate,
                       long indexed, long skipped)>;
// Called at fixed points of a run; may block while a search has priority. False stops the run.
using PriorityWait = std::function<bool()>;

struct IndexRunResult {
  long indexed = 0;
  long skipped = 0;
  long failed = 0;
  long ocr_pages = 0;
  long deleted = 0;
  double seconds = 0;
  long scanned = 0;
  bool complete = true;

  // Totals over several roots: the counts add up, complete only if every run was.
  IndexRunResult& operator+=(const IndexRunResult& r) {
    indexed += r.indexed;
    skipped += r.skipped;
    failed += r.failed;
    ocr_pages += r.ocr_pages;
    deleted += r.deleted;
    seconds += r.seconds;
    scanned += r.scanned;
    complete = complete && r.complete;
    return *this;
  }
};

struct IndexOptions {
  bool ocr = true;
  std::string lang = "deu+eng";
  // The portable OCR program and language data beside the executable and in the data
  // folder are looked for here before the system's.
  ocr::Places ocr_places;
  const Event* cancel = nullptr;
  const Event* pause = nullptr;  // gate: set = may go on
  long batch_limit = 2500;       // 0 = no limit
  long scan_limit = 20000;       // 0 = no limit
  long delay_ms = 0;
  // Threads reading files ahead of the writer when delay_ms is 0 (0: one for each core). A
  // run with a pause after each file reads one file at a time, whatever this says.
  long index_threads = 0;
  PriorityWait priority_wait;    // may be empty
  // Written pages also go into the substring index, and a run first copies the pages
  // it lacks there from the word index, so that word parts can be found.
  bool fill_substring_index = false;
  // The program that reads pages in a helper process (started with "--extract-helper"),
  // so that a file crashing or hanging the PDF library or OCR cannot end this process;
  // empty: pages are read in this process.
  std::filesystem::path extract_helper;
  std::chrono::milliseconds page_time_limit{120000};  // for each answer of the helper
};

struct SearchHit {
  std::string path;
  std::string filename;
  int64_t modified_ns = 0;
  int page_number = 0;
  std::string hit;
  std::string availability;
};

// How the terms of a search are matched beyond the plain word beginnings.
struct SearchOptions {
  bool spelling_variants = true;  // strasse also finds Straße, mueller Müller
  bool word_parts = false;        // a term may lie anywhere inside a word (substring index)
};

struct SearchDate {
  int year, month, day;
};

struct Favorite {
  std::string path;
  int page_number;
  std::string created_at;
};

struct Stats {
  long long files = 0;
  long long pages = 0;
  std::optional<long long> errors;  // absent when there are no rows
};

class PdfIndex {
 public:
  // Creates and migrates the schema; holds no open connection afterwards.
  explicit PdfIndex(fs::path db_path);

  const fs::path& db_path() const { return db_path_; }
  db::Connection connect() const;

  void add_history(const std::string& query);
  std::vector<std::string> history();
  void add_favorite(const std::string& path, int page_number);
  std::vector<Favorite> favorites();
  void remove_favorite(const std::string& path, int page_number);
  Stats stats();

  IndexRunResult index_folder(const fs::path& root, const ProgressCallback& progress, const IndexOptions& options);

  std::pair<std::vector<SearchHit>, bool> search(const std::string& q, const std::string& folder = {},
                                                 std::optional<SearchDate> dfrom = std::nullopt,
                                                 std::optional<SearchDate> dto = std::nullopt, int limit = 100,
                                                 int offset = 0, const SearchOptions& how = {});
  static std::string hit(const std::string& text, const std::vector<std::string>& terms, int width = 210);
  static std::string _fts_quote(const std::string& term);

  // True when every page of the word index is also in the substring index, so that a
  // word-part search sees every file.
  bool substring_index_complete();

  void mark_root_offline(const fs::path& root);
  void mark_root_online(const fs::path& root);

 private:
  void create_schema();
  void mark_root(const fs::path& root, const char* availability);
  fs::path db_path_;
};

// Sets the process priority below normal on Windows; logs and ignores a refusal.
void lower_process_priority();

// SQL condition "stored path lies under the root prefix" for column `column`, with its
// two parameters bound by bind_root_condition. The root text is taken literally.
std::string root_condition_sql(const std::string& column, int first_param);
void bind_root_condition(db::Statement& st, int first_param, const std::string& prefix);

// The mark that every page row of the word index is also in the substring index
// (kept in search_meta; a run that writes pages without the substring index clears it).
bool substring_index_complete(db::Connection& c);
void set_substring_index_complete(db::Connection& c, bool complete);
// Copies the page rows that the substring index lacks (pages written while word parts
// were off) in batches, each committed on its own, asking `go_on` before each batch; a
// stopped copy goes on next run. True when the substring index is complete.
bool fill_substring_index(db::Connection& c, const std::function<bool()>& go_on);

// Deletes a file's page rows from both full-text tables. Looks the rows up through the
// path column so that the word index is not scanned as a whole.
void delete_page_rows(db::Connection& c, int64_t file_id, const std::string& stored_path);

}  // namespace kx::index
