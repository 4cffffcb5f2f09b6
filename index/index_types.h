#pragma once
// The values an indexing run and a search hand back, shared by both index backends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "index/query_language.h"
#include "ocr/ocr.h"
#include "util/event.h"

namespace kx::index {

// Where a run over one root stands, after each file it looked at and once at its end.
struct RootProgress {
  long scanned = 0;  // files looked at
  long indexed = 0;  // written anew
  long skipped = 0;  // unchanged
  double rate = 0;   // files looked at per second; 0 in the report of the end
  std::string message;
};
using ProgressCallback = std::function<void(const RootProgress&)>;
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
  // Files of the folder a run that its limits ended did not reach or did not write; the
  // next run goes on with them.
  long waiting = 0;

  // Totals over several roots: the counts add up, complete only if every run was.
  IndexRunResult& operator+=(const IndexRunResult& r) {
    indexed += r.indexed;
    skipped += r.skipped;
    failed += r.failed;
    ocr_pages += r.ocr_pages;
    deleted += r.deleted;
    seconds += r.seconds;
    scanned += r.scanned;
    waiting += r.waiting;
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
  // The program that reads pages in a helper process (started with "--extract-helper"),
  // so that a file crashing or hanging the PDF library or OCR cannot end this process;
  // empty: pages are read in this process.
  std::filesystem::path extract_helper;
  std::chrono::milliseconds page_time_limit{120000};  // for each answer of the helper
  // The address space a page helper may take: far above what any page took (the heaviest
  // drawing, a 12-megapixel progressive JPEG, about 110 MiB), far below what a crafted
  // file would take without it.
  std::uint64_t helper_memory_limit = std::uint64_t{2} << 30;
  std::chrono::milliseconds file_time_limit{std::chrono::minutes(60)};  // for all pages of one file
  // Asked before each file and before anything is committed, where the index is shared
  // by several machines: false ends the run with LockLost, the open writes dropped.
  std::function<bool()> lock_held;
};

// The run lock of a shared index was lost during the run: the run stops at once, and
// what it had not committed yet is dropped, since another machine may be writing now.
class LockLost : public std::runtime_error {
 public:
  LockLost()
      : std::runtime_error(
            "Die Verbindung, die die Indexsperre im Team-Index hält, ist abgerissen. Der Lauf wurde angehalten, "
            "damit nicht zwei Rechner zugleich schreiben; begonnene Dateien werden beim nächsten Lauf gelesen.") {}
};

struct SearchHit {
  std::string path;
  std::string filename;
  int64_t modified_ns = 0;
  int page_number = 0;
  std::string hit;
  std::string availability;
};

// What a search tells beside its hits.
struct SearchInfo {
  // The chosen order (relevance, newest first) was worked out for the first
  // kRankedCandidates matching pages only (in the order they were written), as more matched.
  bool bounded = false;
  // German: why the query as typed cannot find anything (only exclusions).
  std::string problem;
  // German: what the search left out (a word part in too many words to search them all).
  std::string note;
  // The other forms of the typed words that the hits may hold, for framing them.
  std::vector<std::string> words;
};

// Above this many matching pages, relevance order ranks this many: a search stays quick.
inline constexpr long kRankedCandidates = 100000;

// How the terms of a search are matched beyond the plain word beginnings.
struct SearchOptions {
  bool spelling_variants = true;  // strasse also finds Straße, mueller Müller
  bool word_parts = false;        // a term may lie anywhere inside a word (the list of words)
  SearchOrder order = SearchOrder::Index;
  SearchInfo* info = nullptr;  // filled when given
};

struct SearchDate {
  int year, month, day;
};

struct Favorite {
  std::string path;
  int page_number;
  std::string created_at;
};

// Who holds the run lock of an index: a process on this machine (the lock file in the
// data folder) or a machine of the team (the team index's lock).
struct LockRecord {
  std::string owner;
  long pid = 0;
  std::string host;
  std::string started_at;
  // When the holder's process started (platform::process_start): a live process with the
  // same id but another start reused the id of a holder that has gone.
  std::optional<long long> process_started = std::nullopt;
};

struct Stats {
  long long files = 0;
  long long pages = 0;
  std::optional<long long> errors;  // absent when there are no rows
};

}  // namespace kx::index
