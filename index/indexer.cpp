// The incremental indexing run of one root.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "platform/u8path.h"
#include "index/paths.h"
#include "index/extract_helper.h"
#include "index/file_status.h"
#include "index/ocr_gate_file.h"
#include "index/read_ahead.h"
#include "index/scan.h"
#include "index/scan_state.h"
#include "index/store.h"
#include "ocr/ocr.h"
#include "pdf/pdf.h"
#include "platform/access.h"
#include "platform/lock_file.h"
#include "platform/process.h"
#include "util/timefmt.h"

namespace kx::index {

namespace {

constexpr size_t kWindowSize = 500;
constexpr std::chrono::milliseconds kShortPause{50};

using Known = KnownFile;

struct Record {
  int priority = 0;  // 0 new, 1 changed, 2 unchanged
  fs::path path;
  std::string abs;
  std::string key;
  int64_t size_bytes = 0;
  int64_t modified_ns = 0;
  std::optional<Known> known;
  std::string access;  // where the store keeps rights
};

enum class WriteOutcome { Written, PutOff, Stop };

size_t reader_count(long setting) {
  if (setting > 0) return static_cast<size_t>(std::min(setting, 64L));
  return platform::usable_cores();
}

// One run's state; what it writes goes through the store of its index.
class Run {
 public:
  Run(RunStore& store, const fs::path& root, const ProgressCallback& progress, const IndexOptions& opt)
      : root_(root), progress_(progress), opt_(opt), store_(store), started_(std::chrono::steady_clock::now()),
        readers_(reader_count(opt.index_threads)) {
    if (!opt.extract_helper.empty()) {
      if (opt.ocr) gate_ = OcrGateFile::make();
      const fs::path gate = gate_ ? gate_->path : fs::path();
      helper_ = std::make_unique<ExtractHelper>(opt.extract_helper, opt.page_time_limit, gate, opt.helper_memory_limit);
      for (size_t r = 0; r < readers_.readers(); ++r)
        reader_helpers_.push_back(
            std::make_unique<ExtractHelper>(opt.extract_helper, opt.page_time_limit, gate, opt.helper_memory_limit));
    }
  }

  IndexRunResult execute();

 private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }
  double rate() const {
    double s = elapsed();
    return s > 0 ? static_cast<double>(r_.scanned) / s : 0.0;
  }
  bool cancelled() const { return opt_.cancel && opt_.cancel->is_set(); }
  void check_lock() const {
    if (opt_.lock_held && !opt_.lock_held()) throw LockLost();
  }
  bool priority_ok() const { return !opt_.priority_wait || opt_.priority_wait(); }
  void wait_gate() const {
    if (opt_.pause) opt_.pause->wait();
  }

  void load_known();
  void load_deferred();
  void classify(const fs::path& p);
  bool process_pending();  // false = stop
  // Drops the entry of a file put off earlier, once written, failed or back as indexed.
  void forget_deferred(const std::string& abs);
  void count_late_failures();
  WriteOutcome write_file(const Record& rec, size_t position);
  Extracted extract(const Record& rec, const std::atomic<bool>* abandon, ExtractHelper* helper) const;
  // The pages of the file at `position`, read by the readers, who go on with the files after it.
  Extracted read_ahead(size_t position);
  // Ends the reads that are no longer wanted; their OCR pages still count as read.
  void drop_read_ahead();
  void record_failure(const Record& rec, const std::exception& e);
  // Removes the entries of vanished files: of every file under the root when the run
  // covered the whole tree, else only of those in the stretch the walk went over.
  void remove_vanished(bool whole_tree);
  bool in_walked_stretch(const std::string& stored_path) const;
  void save_scan_state();

  fs::path root_;
  const ProgressCallback& progress_;
  const IndexOptions& opt_;
  RunStore& store_;
  std::chrono::steady_clock::time_point started_;
  IndexRunResult r_;
  std::string prefix_;
  std::string abs_root_;
  std::unordered_map<std::string, Known> known_;
  std::unordered_set<std::string> deferred_;  // stored paths of files put off
  std::optional<ScanState> state_;            // as the run found it
  std::optional<WalkSteps> start_after_;      // where this run's walk began
  bool wrapped_ = false;                      // the walk went on from the end of the tree to its start
  std::string last_looked_;                   // the last file the walk yielded
  std::optional<WalkSteps> walked_upto_;      // its steps, when vanished entries are looked for
  // The last file of the latest window processed to its end: everything up to it in
  // this run's walk is done, so the next run may go on after it.
  std::optional<std::string> finished_upto_;
  bool window_finished_ = false;
  bool bounded_stop_ = false;  // ended by the scan or batch limit
  long unwritten_ = 0;         // files of the last window a batch limit left to write
  bool interrupted_ = false;   // ended by a cancel or a search that kept priority
  std::unordered_set<std::string> seen_;
  std::vector<Record> window_;
  std::vector<size_t> writable_;  // positions in the window of the files to be written
  // The lock file through which the helpers take turns with heavy pages (ocr/ocr_gate.h);
  // it outlives them, since a helper started again opens it anew.
  std::unique_ptr<OcrGateFile> gate_;
  // One helper for the run thread and one for each reader, which all read side by side;
  // declared before the readers, whose threads may still use their helpers until they end.
  std::unique_ptr<ExtractHelper> helper_;
  std::vector<std::unique_ptr<ExtractHelper>> reader_helpers_;
  mutable std::atomic<bool> helper_failed_{false};
  ReaderPool readers_;
  std::deque<size_t> given_;  // window positions given to the readers, in order, not yet taken
  size_t next_given_ = 0;     // index in writable_ of the next file to give them
  std::atomic<bool> abandon_{false};
  mutable std::atomic<long> ocr_read_{0};
  platform::AccessReader access_;
};

void Run::load_known() {
  for (Known& k : store_.known_files(prefix_)) {
    std::string key = key_of_normalized(k.path);  // stored paths are already normalised
    known_[key] = std::move(k);
  }
}

void Run::load_deferred() {
  for (auto& p : store_.deferred_paths(prefix_)) deferred_.insert(std::move(p));
}

void Run::count_late_failures() {
  const long n = store_.take_late_failures();
  r_.indexed -= n;
  r_.failed += n;
}

void Run::forget_deferred(const std::string& abs) {
  if (!deferred_.erase(abs)) return;
  store_.forget_deferred(abs);
}

void Run::classify(const fs::path& p) {
  ++r_.scanned;
  Record rec;
  rec.path = p;
  rec.abs = absolute_normalized(p);
  rec.key = key_of_normalized(rec.abs);
  seen_.insert(rec.abs);
  last_looked_ = rec.abs;
  if (auto why = store_.refused_path(rec.abs)) {
    // Read it would be for nothing: the store could keep neither its pages nor its failure.
    ++r_.failed;
    log::warning("Datei übersprungen: {} ({})", platform::u8text(p), *why);
    return;
  }
  try {
    FileStatus s = read_status(p);
    rec.size_bytes = s.size_bytes;
    rec.modified_ns = s.modified_ns;
    if (store_.keeps_access()) rec.access = access_.descriptor(p);
  } catch (const std::exception& e) {
    ++r_.failed;
    log::warning("Datei konnte bei der Priorisierung nicht geprüft werden: {} ({})", rec.abs, e.what());
    return;
  }
  auto it = known_.find(rec.key);
  if (it == known_.end()) {
    rec.priority = 0;
  } else {
    const Known& k = it->second;
    const bool retry = k.error && !k.error->empty() && !is_lasting_failure(*k.error);
    bool changed = retry || k.modified_ns != rec.modified_ns || k.size_bytes != rec.size_bytes;
    rec.priority = changed ? 1 : 2;
    rec.known = k;
  }
  window_.push_back(std::move(rec));
}

bool Run::process_pending() {
  window_finished_ = false;
  if (window_.empty()) {
    window_finished_ = true;
    return true;
  }
  std::stable_sort(window_.begin(), window_.end(),
                   [](const Record& a, const Record& b) { return a.priority < b.priority; });
  long new_left = 0, changed_left = 0;
  writable_.clear();
  for (size_t i = 0; i < window_.size(); ++i) {
    const Record& rec = window_[i];
    if (rec.priority == 0) ++new_left;
    if (rec.priority == 1) ++changed_left;
    if (rec.priority != 2 && rec.size_bytes > 0) writable_.push_back(i);
  }
  struct Drain {
    Run* run;
    ~Drain() { run->drop_read_ahead(); }
  } drain{this};
  for (size_t position = 0; position < window_.size(); ++position) {
    const Record& rec = window_[position];
    if (cancelled() || !priority_ok()) {
      r_.complete = false;
      interrupted_ = true;
      return false;
    }
    wait_gate();
    check_lock();
    if (rec.priority == 2) {
      ++r_.skipped;
      forget_deferred(rec.abs);  // emptied for a while, now back as it was indexed
      // Rights change without touching time or size; the pages stay as they are.
      if (store_.keeps_access() && rec.known->access != rec.access) store_.update_access(rec.known->id, rec.access);
      continue;
    }
    if (rec.priority == 0) new_left = std::max(0L, new_left - 1);
    else changed_left = std::max(0L, changed_left - 1);
    if (progress_) {
      std::string msg = std::string(rec.priority == 0 ? "NEU" : "GEÄNDERT") + ": " + platform::u8text(rec.path.filename()) +
                        " · Warteschlange Neu " + std::to_string(new_left) + " / Geändert " +
                        std::to_string(changed_left);
      progress_({r_.scanned, r_.indexed, r_.skipped, rate(), std::move(msg)});
    }
    WriteOutcome outcome;
    try {
      outcome = write_file(rec, position);
    } catch (const LockLost&) {
      throw;
    } catch (const std::exception& e) {
      record_failure(rec, e);
      outcome = WriteOutcome::Written;  // a failed file is paced and counted like a written one
    }
    count_late_failures();
    if (outcome == WriteOutcome::Stop) {
      interrupted_ = true;
      return false;
    }
    if (outcome == WriteOutcome::PutOff) continue;
    if (opt_.delay_ms > 0) {
      // A pause of a few milliseconds needs no early wake-up (the cancel flag is looked at
      // right after it), and a plain sleep keeps closer to the set length than a wait on
      // the flag, which on Windows lands a millisecond or more late.
      auto d = std::chrono::milliseconds(opt_.delay_ms);
      if (opt_.cancel && d > kShortPause) opt_.cancel->wait_for(d);
      else std::this_thread::sleep_for(d);
    }
    if (opt_.batch_limit != 0 && r_.indexed >= opt_.batch_limit) {
      r_.complete = false;
      bounded_stop_ = true;
      // Only unchanged files left: they need nothing, so the window counts as done.
      unwritten_ = static_cast<long>(std::count_if(window_.begin() + static_cast<std::ptrdiff_t>(position) + 1,
                                                   window_.end(), [](const Record& r) { return r.priority != 2; }));
      window_finished_ = unwritten_ == 0;
      return false;
    }
  }
  window_finished_ = true;
  return true;
}

Extracted Run::extract(const Record& rec, const std::atomic<bool>* abandon, ExtractHelper* helper) const {
  auto go_on = [&] {
    if (cancelled() || (abandon && *abandon) || !priority_ok()) return false;
    wait_gate();
    return true;
  };
  if (helper && !helper_failed_) {
    try {
      return read_pages(rec.path, opt_.ocr, opt_.lang, opt_.ocr_places, helper, go_on, ocr_read_, opt_.file_time_limit);
    } catch (const std::system_error& e) {
      // Without a helper the run still reads, only no longer shielded from a crash.
      if (!helper_failed_.exchange(true)) log::write_with_trace("PDF-Lesehilfe kann nicht gestartet werden", e);
    }
  }
  return read_pages(rec.path, opt_.ocr, opt_.lang, opt_.ocr_places, nullptr, go_on, ocr_read_, opt_.file_time_limit);
}

Extracted Run::read_ahead(size_t position) {
  if (given_.empty() || given_.front() != position) {
    drop_read_ahead();
    next_given_ = static_cast<size_t>(std::lower_bound(writable_.begin(), writable_.end(), position) - writable_.begin());
  }
  // Files differ much in length: with few read ahead, the writer waits for a long one
  // (a manual of a thousand pages takes seconds) while the other readers, done with the
  // short ones after it, wait for the writer. So up to kFilesAhead files beyond the
  // readers' count are given out, unless the text waiting read passes kBytesAhead or the
  // files given out hold more than kPdfBytesAhead (text is a fraction of a PDF: this
  // bounds what a row of large files could read at once). Nothing is read past the batch
  // limit, where the run will stop.
  constexpr size_t kFilesAhead = 64;
  constexpr size_t kBytesAhead = size_t{24} << 20;
  constexpr int64_t kPdfBytesAhead = int64_t{256} << 20;
  auto given_bytes = [&] {
    int64_t sum = 0;
    for (size_t at : given_) sum += window_[at].size_bytes;
    return sum;
  };
  auto top_up = [&] {
    while (next_given_ < writable_.size() && given_.size() < readers_.readers() + kFilesAhead &&
           readers_.ready_bytes() < kBytesAhead && (given_.size() <= readers_.readers() || given_bytes() < kPdfBytesAhead) &&
           (opt_.batch_limit == 0 || r_.indexed + static_cast<long>(given_.size()) < opt_.batch_limit)) {
      const size_t at = writable_[next_given_++];
      given_.push_back(at);
      readers_.give([this, rec = window_[at]](size_t reader) {
        return extract(rec, &abandon_, reader_helpers_.empty() ? nullptr : reader_helpers_[reader].get());
      });
    }
  };
  top_up();
  given_.pop_front();
  Extracted ex = readers_.take();
  top_up();
  return ex;
}

void Run::drop_read_ahead() {
  if (given_.empty()) return;
  given_.clear();
  abandon_ = true;
  readers_.clear();
  abandon_ = false;
}

WriteOutcome Run::write_file(const Record& rec, size_t position) {
  if (rec.size_bytes == 0) {
    ++r_.skipped;
    log::info("Leere PDF vorläufig übersprungen (wird erneut geprüft): {}", rec.abs);
    // Noted once, for the coverage report: a copy that has only just begun looks like this.
    if (deferred_.insert(rec.abs).second)
      store_.note_deferred(rec.abs, platform::u8text(rec.path.filename()), timefmt::local_iso_now());
    return WriteOutcome::PutOff;
  }
  // A throttled run reads one file at a time: its pauses keep it off the user's disk and share.
  Extracted ex;
  // A helper ends for reasons outside the file too (log-off, memory, a machine too busy),
  // and a file read beside others may run out of its time for them: before it is marked,
  // it is read once more with no other file beside it, by a helper of its own.
  const auto read_alone = [&](const char* why) {
    drop_read_ahead();
    log::info("{} bei {}; die Datei wird allein noch einmal gelesen", why, rec.abs);
    auto alone = opt_.extract_helper.empty()
                     ? nullptr
                     : std::make_unique<ExtractHelper>(opt_.extract_helper, opt_.page_time_limit, fs::path(),
                                                       opt_.helper_memory_limit);
    return extract(rec, nullptr, alone.get());
  };
  try {
    ex = opt_.delay_ms == 0 ? read_ahead(position) : extract(rec, nullptr, helper_.get());
  } catch (const HelperAborted&) {
    if (cancelled()) throw;
    ex = read_alone("Lesehilfe beendet");
  } catch (const FileTooSlow&) {
    if (cancelled() || opt_.delay_ms != 0) throw;  // read alone already
    ex = read_alone("Zeitgrenze je Datei erreicht");
  }
  if (ex.stopped || cancelled()) r_.complete = false;
  if (!r_.complete) return WriteOutcome::Stop;
  std::vector<std::pair<int, std::string>>& pages = ex.pages;

  FileRow row;
  row.path = rec.abs;
  row.filename = platform::u8text(rec.path.filename());
  row.modified_ns = rec.modified_ns;
  row.size_bytes = rec.size_bytes;
  row.now = timefmt::local_iso_now();
  row.page_count = static_cast<int64_t>(pages.size());
  row.ocr_pages = ex.ocr_pages;
  row.text_pages = ex.text_pages;
  row.access = rec.access;
  StoreTransaction tx(store_);
  const int64_t id = store_.write_file_row(row, rec.known);

  if (!priority_ok()) {
    r_.complete = false;
    return WriteOutcome::Stop;
  }

  if (pages.empty()) pages.emplace_back(0, std::string());
  store_.add_pages(id, row, pages);
  forget_deferred(rec.abs);
  check_lock();
  tx.commit();
  ++r_.indexed;
  known_[rec.key] = Known{id, rec.abs, rec.modified_ns, rec.size_bytes, std::nullopt, rec.access};
  return WriteOutcome::Written;
}

void Run::record_failure(const Record& rec, const std::exception& e) {
  ++r_.failed;
  store_.rollback();
  const auto* pe = dynamic_cast<const pdf::PdfError*>(&e);
  if (pe && (pe->kind() == pdf::ErrorKind::Damaged || pe->kind() == pdf::ErrorKind::Empty))
    log::warning("Ungültige oder unvollständige PDF übersprungen: {} ({})", rec.abs, e.what());
  else
    log::write_with_trace("Indexfehler: " + rec.abs, e);
  // A file that crashed or hung the reader would do so on every run: it keeps its time
  // and size, and is read again once it changes. Other failures (often a copy in progress)
  // are looked at again by the next run.
  FailedFile f;
  f.path = rec.abs;
  f.filename = platform::u8text(rec.path.filename());
  f.now = timefmt::local_iso_now();
  f.error = e.what();
  f.keep_status = dynamic_cast<const LastingReadFailure*>(&e) != nullptr;
  f.modified_ns = rec.modified_ns;
  f.size_bytes = rec.size_bytes;
  f.access = rec.access;
  store_.record_failure(f);
  forget_deferred(rec.abs);
  auto it = known_.find(rec.key);
  if (it != known_.end()) it->second.error = e.what();
}

bool Run::in_walked_stretch(const std::string& stored_path) const {
  auto steps = walk_steps(stored_path, prefix_);
  if (!steps || !walked_upto_) return false;
  const bool upto_end = walk_order(*steps, *walked_upto_) <= 0;
  if (!start_after_) return upto_end;
  const bool after_start = walk_order(*steps, *start_after_) > 0;
  return wrapped_ ? (after_start || upto_end) : (after_start && upto_end);
}

void Run::remove_vanished(bool whole_tree) {
  std::error_code ec;
  // A root that went away during the run is offline, not emptied.
  if (!fs::is_directory(root_, ec)) return;
  // A file the walk did not pass may still be there: only the stretch the walk went over
  // tells which files are gone, since every file there that exists was yielded.
  auto gone_from = [&](std::vector<StoredRow> rows) {
    std::vector<StoredRow> gone;
    for (auto& [id, p] : rows) {
      if (seen_.count(p) || (!whole_tree && !in_walked_stretch(p))) continue;
      if (!still_exists(p)) gone.emplace_back(id, std::move(p));
    }
    return gone;
  };
  if (!whole_tree) walked_upto_ = walk_steps(last_looked_, prefix_);
  const auto gone = gone_from(store_.files_under(prefix_));
  const auto gone_deferred = gone_from(store_.deferred_under(prefix_));
  if (gone.empty() && gone_deferred.empty()) return;
  store_.remove(gone, gone_deferred);
  r_.deleted += static_cast<long>(gone.size());
  for (const auto& [id, path] : gone_deferred) deferred_.erase(path);
}

// The place the next run goes on after. A run that covered the whole tree clears it;
// one that stopped keeps what it finished: the files of a window it dropped half-way
// come again next time, with their new and changed files still first.
void Run::save_scan_state() {
  ScanState next{abs_root_, state_ ? state_->resume_after : std::nullopt};
  if (r_.complete) next.resume_after.reset();
  else if (finished_upto_) next.resume_after = finished_upto_;
  store_.save_scan_state(next, state_);
}

IndexRunResult Run::execute() {
  prefix_ = root_prefix(root_);
  abs_root_ = absolute_normalized(root_);
  load_known();
  load_deferred();
  state_ = store_.scan_state(abs_root_);
  if (state_ && state_->resume_after) start_after_ = walk_steps(*state_->resume_after, prefix_);
  const auto go_on = [this] {
    if (cancelled() || !priority_ok()) return false;
    wait_gate();
    return true;
  };
  if (!store_.renew_stored_text(go_on)) {
    r_.complete = false;
    interrupted_ = true;
  }

  // A pass goes on where the last bounded run stopped and wraps round at the end of the
  // tree; with a scan limit smaller than the tree every run would otherwise look at the
  // same first files only.
  CycleWalk walk(root_, opt_.cancel, opt_.pause, start_after_);
  auto processed = [&](bool go_on) {
    if (window_finished_) finished_upto_ = last_looked_;
    window_.clear();
    return go_on;
  };
  while (auto p = walk.next()) {
    if (cancelled() || !priority_ok()) {
      r_.complete = false;
      interrupted_ = true;
      break;
    }
    classify(*p);
    if (window_.size() >= kWindowSize && !processed(process_pending())) break;
    // Reaching the limit with the last file of the pass still covers the whole tree.
    if (opt_.scan_limit != 0 && r_.scanned >= opt_.scan_limit && walk.more()) {
      processed(process_pending());
      r_.complete = false;
      bounded_stop_ = true;
      break;
    }
  }
  wrapped_ = walk.wrapped();
  if (walk.cancelled()) r_.complete = false;
  // A run the limits ended says what it left: files it found to write and did not, and
  // those of the rest of the pass the index does not know yet (only listed, not looked at).
  if (bounded_stop_ && !interrupted_ && !cancelled())
    for (r_.waiting = unwritten_; auto rest = walk.next();)
      r_.waiting += !known_.count(key_of_normalized(absolute_normalized(*rest)));

  if (r_.complete && !cancelled()) {
    if (!processed(process_pending())) r_.complete = false;
  }
  // A cancel in the pause after the last file, or between the walk's end and the last
  // window, still ends the run before it could call the tree done.
  if (cancelled()) r_.complete = false;
  window_.clear();
  check_lock();
  store_.flush();
  count_late_failures();
  if (r_.complete && !cancelled()) remove_vanished(true);
  else if (bounded_stop_ && !interrupted_ && !cancelled()) remove_vanished(false);
  if (!cancelled() || finished_upto_) save_scan_state();

  r_.ocr_pages = ocr_read_;
  if (progress_) progress_({r_.scanned, r_.indexed, r_.skipped, 0, "Abgeschlossen"});
  log::info("Prioritätsindexierung beendet: geprüft={} indexiert={} unverändert={} fehler={}", r_.scanned, r_.indexed,
            r_.skipped, r_.failed);
  r_.seconds = elapsed();
  return r_;
}

}  // namespace

IndexRunResult run_index(RunStore& store, const fs::path& root, const ProgressCallback& progress,
                         const IndexOptions& options) {
  Run run(store, root, progress, options);
  return run.execute();
}

void lower_process_priority() {
  try {
    platform::lower_process_priority();
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Debug, "Prozessprioritaet konnte nicht reduziert werden", e);
  }
}

}  // namespace kx::index
