// The run's writes into the team index.
#include <chrono>
#include <unordered_set>

#include "base/log.h"
#include "index/paths.h"
#include "index/pg/pg_index.h"
#include "index/pg/pg_renew.h"
#include "index/pg/pg_store_sql.h"
#include "index/pg/pg_text.h"
#include "index/word_forms.h"
#include "util/text.h"

namespace kx::index {

namespace {

// PostgreSQL text holds no NUL; for the words a blank parts them just the same.
std::string storable(std::string s) {
  for (char& ch : s)
    if (ch == '\0') ch = ' ';
  return s;
}

std::string meta_root_key(const std::string& root) { return "scan_root:" + key_of_normalized(root); }
std::string meta_resume_key(const std::string& root) { return "scan_resume:" + key_of_normalized(root); }

// A commit waits for the server's disk and a round trip: the files of a run are gathered
// into batches, each file still in a savepoint of its own, so that a file is written
// whole or not at all and a crash loses at most the open batch, which the next run reads
// again since its files are not marked as read.
constexpr int kBatchFiles = 64;
constexpr std::chrono::seconds kBatchTime{2};

// Ids drawn from the files' sequence in one statement: a round trip per so many new files.
constexpr int kIdsAtOnce = 64;

class PgStore : public RunStore {
  // A new file's row, written with its pages.
  struct Planned {
    int64_t id;
    FileRow row;
  };
  // The file sent last, until its outcome is in.
  struct InFlight {
    int64_t id;
    FileRow row;
    std::vector<pg::Param> params;
    std::unordered_set<std::string> words;  // new to the list
    size_t opening;                         // savepoint statements sent before it
    bool committed;                         // the run has gone on to the next file
  };

 public:
  PgStore(pg::Connection& c, std::function<bool()> lock_held) : c_(c), lock_held_(std::move(lock_held)) {}
  ~PgStore() override {
    // Left without flush(): the run ended by an error, maybe the loss of its lock.
    if (in_flight_) c_.finish_pipeline();
    if (batch_open_) c_.rollback();
  }

  std::vector<KnownFile> known_files(const std::string& prefix) override {
    settle();
    std::vector<pg::Param> params;
    pg::Result r = c_.exec(
        "SELECT f.id, f.path, f.modified_ns, f.size_bytes, f.error, a.descriptor FROM files f"
        " LEFT JOIN access_sets a ON a.id = f.access_id WHERE " +
            pg_root_condition("f.path", prefix, params) + " ORDER BY f.id",
        params);
    std::vector<KnownFile> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back(
          {r.int64(i, 0), r.text(i, 1), r.int64(i, 2), r.int64(i, 3), r.text_or_null(i, 4), r.text_or_null(i, 5)});
    return out;
  }

  bool keeps_access() const override { return true; }

  void update_access(int64_t file_id, const std::string& access) override {
    guarded([&] {
      c_.exec_prepared("UPDATE files SET access_id = $2 WHERE id = $1", {pg::p(file_id), access_param(access)});
    });
  }

  std::optional<std::string> refused_path(const std::string& path) const override {
    // PostgreSQL text is UTF-8 only; a Linux file name may be any bytes.
    if (text::sanitize_utf8(path) == path) return std::nullopt;
    return "der Dateiname ist kein gültiges UTF-8 und kann im Team-Index nicht gespeichert werden; "
           "bitte die Datei umbenennen";
  }

  std::vector<std::string> deferred_paths(const std::string& prefix) override {
    settle();
    std::vector<std::string> out;
    for (auto& [id, path] : deferred_under(prefix)) out.push_back(std::move(path));
    return out;
  }

  void note_deferred(const std::string& path, const std::string& filename, const std::string& now) override {
    guarded([&] {
      c_.exec(
        "INSERT INTO deferred_files(path, filename, reason, noted_at) VALUES($1, $2, 'empty', $3)"
        " ON CONFLICT(path) DO UPDATE SET filename = excluded.filename, reason = excluded.reason,"
        " noted_at = excluded.noted_at",
        {pg::p(path), pg::p(filename), pg::p(now)});
    });
  }

  void forget_deferred(const std::string& path) override {
    guarded([&] { c_.exec_prepared("DELETE FROM deferred_files WHERE path = $1", {pg::p(path)}); });
  }

  void begin() override {
    // A file still on its way is settled by this one's first statement: the run gets on
    // with this file meanwhile. Only a batch to open needs the connection now.
    if (!batch_open_) settle();
    open_batch();
    // The savepoint goes out with the file's first statement.
    savepoint_open_ = false;
    planned_.reset();
    file_open_ = true;
  }

  int64_t write_file_row(const FileRow& row, const std::optional<KnownFile>& known) override {
    // The row of this path, else the row the run knew under another spelling, else a
    // new one; a row another machine wrote in between is taken over, not doubled. A file
    // new to the run is inserted straight away: one round trip less for most files of a
    // first run. With ids drawn beforehand it goes out with its pages.
    if (!known && writes_ahead()) {
      const int64_t id = drawn_id();
      planned_ = Planned{id, row};
      return id;
    }
    ensure_savepoint();
    auto insert = [&] {
      return c_.exec_prepared(
          "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
          " last_checked_at, ocr_pages, text_pages, access_id) VALUES($1, $2, $3, $4, $5, $6, 'online', $5, $7, $8, $9)"
          " ON CONFLICT(path) DO NOTHING RETURNING id",
          {pg::p(row.path), pg::p(row.filename), pg::p(row.modified_ns), pg::p(row.size_bytes), pg::p(row.now),
           pg::p(row.page_count), pg::p(static_cast<int64_t>(row.ocr_pages)),
           pg::p(static_cast<int64_t>(row.text_pages)), access_param(row.access)});
    };
    if (!known)
      if (pg::Result ins = insert(); ins.rows()) return ins.int64(0, 0);
    pg::Result exact = c_.exec_prepared("SELECT id FROM files WHERE path = $1 FOR UPDATE", {pg::p(row.path)});
    std::optional<int64_t> id;
    if (exact.rows()) id = exact.int64(0, 0);
    else if (known) id = known->id;
    if (!id) {
      // The row in the way went in the meantime.
      if (pg::Result ins = insert(); ins.rows()) return ins.int64(0, 0);
      id = c_.exec_prepared("SELECT id FROM files WHERE path = $1 FOR UPDATE", {pg::p(row.path)}).int64(0, 0);
    }
    c_.exec_prepared("DELETE FROM pages WHERE file_id = $1", {pg::p(*id)});
    c_.exec_prepared(
        "UPDATE files SET path = $1, filename = $2, modified_ns = $3, size_bytes = $4, indexed_at = $5,"
        " page_count = $6, error = NULL, availability = 'online', last_checked_at = $5, ocr_pages = $8,"
        " text_pages = $9, access_id = $10 WHERE id = $7",
        {pg::p(row.path), pg::p(row.filename), pg::p(row.modified_ns), pg::p(row.size_bytes), pg::p(row.now),
         pg::p(row.page_count), pg::p(*id), pg::p(static_cast<int64_t>(row.ocr_pages)),
         pg::p(static_cast<int64_t>(row.text_pages)), access_param(row.access)});
    return *id;
  }

  void add_pages(int64_t file_id, const FileRow& row, const std::vector<std::pair<int, std::string>>& pages) override {
    // One statement for all pages of the file: a round trip per page would make the
    // network the bottleneck of a run. The order of the arrays is the order of the ids.
    // Each text is cut into words once, for its words column and for the list of words.
    // All of this happens while the server may still be writing the file before, whose
    // outcome is taken in only now.
    std::unordered_set<std::string> fresh;
    auto cut = [&](std::string_view text) {
      const std::vector<std::string> words = fts_words(text);
      note_fresh_words(words, fresh);
      return text::join(words, " ");
    };
    std::string numbers = "{", contents = "{", words = "{";
    const std::string filename_words = cut(row.filename);
    const std::string path_words = cut(row.path);
    for (const auto& [number, text] : pages) {
      if (numbers.size() > 1) numbers += ',';
      numbers += std::to_string(number);
      const std::string t = storable(text);
      pg::array_element(contents, t);
      pg::array_element(words, cut(t));
    }
    numbers += '}';
    contents += '}';
    words += '}';
    // The file name's and the path's words are the same on every page: made once. The
    // words new to the list go in with the pages, in the same round trip.
    std::string new_words = "{", new_stems = "{";
    for (const auto& w : fresh) {
      const std::string stem = word_stem(w);
      pg::array_element(new_words, w);
      pg::array_element(new_stems, stem == w ? std::string() : stem);
    }
    std::vector<pg::Param> params{pg::p(file_id),  pg::p(filename_words), pg::p(path_words),
                                  pg::p(numbers),  pg::p(contents),       pg::p(words),
                                  pg::p(new_words + "}"), pg::p(new_stems + "}")};
    if (planned_ && planned_->id == file_id) {
      FileRow planned = std::move(planned_->row);
      planned_.reset();
      // A set of rights not seen yet is added first, and the statement prepared, in this
      // file's savepoint.
      if ((!planned.access.empty() && !access_ids_.count(planned.access)) || !c_.prepared(kNewFileSql))
        ensure_savepoint();
      for (pg::Param v : {pg::p(planned.path), pg::p(planned.filename), pg::p(planned.modified_ns),
                          pg::p(planned.size_bytes), pg::p(planned.now), pg::p(planned.page_count),
                          pg::p(static_cast<int64_t>(planned.ocr_pages)), pg::p(static_cast<int64_t>(planned.text_pages)),
                          access_param(planned.access)})
        params.push_back(std::move(v));
      settle();
      std::vector<std::string> opening;
      if (!savepoint_open_) {
        if (release_pending_) opening.emplace_back("RELEASE SAVEPOINT kx_file");
        opening.emplace_back("SAVEPOINT kx_file");
      }
      c_.send_pipeline(opening, kNewFileSql, params);
      release_pending_ = false;
      savepoint_open_ = true;
      in_flight_ = InFlight{file_id, std::move(planned), std::move(params), std::move(fresh), opening.size(), false};
      return;
    }
    ensure_savepoint();
    c_.exec_prepared(kPagesSql, params);
    // Known for good once the batch is committed: a file or batch rolled back takes its
    // words out of the list again.
    for (auto& w : fresh) file_words_.insert(std::move(w));
  }

  // How many files the run counted as written turned out to be refused by the server
  // after their turn: each has a failure row instead.
  long take_late_failures() override { return std::exchange(late_failures_, 0); }

  void commit() override {
    // A row drawn ahead goes out with its pages; without pages it goes out now.
    if (planned_) {
      const Planned p = *planned_;
      add_pages(p.id, p.row, {});
    }
    // Released by the next file's start or by the batch's commit; a failure in between
    // rolls back to savepoints of its own. A file still on its way is settled later.
    if (savepoint_open_) release_pending_ = true;
    if (in_flight_) in_flight_->committed = true;
    file_open_ = false;
    savepoint_open_ = false;
    planned_.reset();
    batch_words_.merge(file_words_);
    file_words_.clear();
    ++batch_files_;
    if (batch_files_ >= kBatchFiles || std::chrono::steady_clock::now() - batch_started_ >= kBatchTime) flush();
  }

  void rollback() noexcept override {
    if (!file_open_) return;
    file_open_ = false;
    planned_.reset();
    access_ids_.clear();
    file_words_.clear();
    try {
      // This file's own statement, still on its way, no longer matters; an earlier
      // file's is settled first.
      if (in_flight_ && !in_flight_->committed) {
        const size_t opening = in_flight_->opening;
        const std::vector<pg::Connection::Outcome> out = c_.finish_pipeline();
        in_flight_.reset();
        for (size_t i = 0; i < opening && i < out.size(); ++i)
          if (!out[i].ok) {
            // The savepoints did not go through: which one a rollback would reach is unsure.
            log::warning("Team-Index: offene Dateien verworfen ({})", out[i].error);
            lose_batch();
            return;
          }
      } else {
        settle();
      }
      if (!savepoint_open_) return;  // nothing of this file reached the server
      savepoint_open_ = false;
      c_.exec("ROLLBACK TO SAVEPOINT kx_file");
      c_.exec("RELEASE SAVEPOINT kx_file");
    } catch (const std::exception& e) {
      // The connection is gone or the batch broken: the whole batch is lost, and its
      // files are read again by the next run.
      log::write_with_trace(log::Level::Warning, "Team-Index: offene Dateien verworfen", e);
      lose_batch();
    }
  }

  void flush() override {
    settle();
    if (!batch_open_) return;
    if (lock_held_ && !lock_held_()) {
      lose_batch();
      throw LockLost();
    }
    batch_open_ = false;
    release_pending_ = false;
    c_.commit();
    // A long run meets millions of numbers and names; the memory stays bounded.
    constexpr size_t kMostKnown = 500000;
    if (known_words_.size() > kMostKnown) known_words_.clear();
    known_words_.merge(batch_words_);
    batch_words_.clear();
  }

  void record_failure(const FailedFile& f) override {
    guarded([&] { write_failure(f); });
  }

  void write_failure(const FailedFile& f) {
      c_.exec(
          "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, error, access_id)"
          " VALUES($1, $2, $5, $6, $3, 0, $4, $8)"
          " ON CONFLICT(path) DO UPDATE SET error = excluded.error, indexed_at = excluded.indexed_at,"
          " access_id = excluded.access_id,"
          " modified_ns = CASE WHEN $7 THEN excluded.modified_ns ELSE files.modified_ns END,"
          " size_bytes = CASE WHEN $7 THEN excluded.size_bytes ELSE files.size_bytes END",
          {pg::p(f.path), pg::p(f.filename), pg::p(f.now), pg::p(storable(f.error)),
           pg::p(f.keep_status ? f.modified_ns : int64_t{0}), pg::p(f.keep_status ? f.size_bytes : int64_t{0}),
           pg::p(f.keep_status ? "true" : "false"), access_param(f.access)});
  }

  std::vector<StoredRow> files_under(const std::string& prefix) override {
    settle();
    return rows("files", prefix);
  }
  std::vector<StoredRow> deferred_under(const std::string& prefix) override {
    settle();
    return rows("deferred_files", prefix);
  }

  void remove(const std::vector<StoredRow>& files, const std::vector<StoredRow>& deferred) override {
    flush();
    c_.begin();
    for (const auto& [id, path] : files) {
      c_.exec("DELETE FROM pages WHERE file_id = $1", {pg::p(id)});
      c_.exec("DELETE FROM files WHERE id = $1", {pg::p(id)});
    }
    for (const auto& [id, path] : deferred) c_.exec("DELETE FROM deferred_files WHERE id = $1", {pg::p(id)});
    c_.commit();
  }

  std::optional<ScanState> scan_state(const std::string& root) override {
    settle();
    auto root_value = meta(meta_root_key(root));
    if (!root_value) return std::nullopt;
    return ScanState{*root_value, meta(meta_resume_key(root))};
  }

  void save_scan_state(const ScanState& next, const std::optional<ScanState>& before) override {
    if (before && *before == next) return;
    flush();
    c_.begin();
    try {
      set_meta(meta_root_key(next.root), next.root);
      if (next.resume_after) set_meta(meta_resume_key(next.root), *next.resume_after);
      else c_.exec("DELETE FROM search_meta WHERE key = $1", {pg::p(meta_resume_key(next.root))});
      c_.commit();
    } catch (...) {
      c_.rollback();
      throw;
    }
  }

  bool renew_stored_text(const std::function<bool()>& go_on) override {
    flush();
    return pg_join_stored_accents(c_, go_on) && pg_fill_word_list(c_, go_on);
  }

 private:
  // The words of a text that the list lacks, gathered for the statement of the pages.
  void note_fresh_words(const std::vector<std::string>& words, std::unordered_set<std::string>& fresh) {
    for (const auto& w : words) {
      std::string f = folded_word(w);
      if (!known_words_.count(f) && !batch_words_.count(f) && !file_words_.count(f)) fresh.insert(std::move(f));
    }
  }



 private:
  void open_batch() {
    if (batch_open_) return;
    c_.begin();
    batch_open_ = true;
    batch_files_ = 0;
    batch_started_ = std::chrono::steady_clock::now();
  }

  // A write between files: inside an open batch in a savepoint of its own, so that its
  // failure does not break the files before it.
  template <class F>
  void guarded(F&& write) {
    settle();
    if (!batch_open_ || file_open_) {
      if (file_open_) ensure_savepoint();
      write();
      return;
    }
    in_step(write);
  }
  template <class F>
  void in_step(F&& write) {
    c_.exec("SAVEPOINT kx_step");
    try {
      write();
    } catch (...) {
      access_ids_.clear();
      c_.exec("ROLLBACK TO SAVEPOINT kx_step");
      c_.exec("RELEASE SAVEPOINT kx_step");
      throw;
    }
    c_.exec("RELEASE SAVEPOINT kx_step");
  }

  // The open file's savepoint, before its first statement that waits for the server.
  void ensure_savepoint() {
    settle();
    if (savepoint_open_ || !file_open_) return;
    // The last file's savepoint is let go together with this one's start: one round
    // trip less per file.
    if (release_pending_) c_.exec_commands("RELEASE SAVEPOINT kx_file; SAVEPOINT kx_file");
    else c_.exec("SAVEPOINT kx_file");
    release_pending_ = false;
    savepoint_open_ = true;
  }

  // A new file goes to the server in one go, and the run prepares the next one while
  // the server writes it; that needs the ids beforehand, from the table's sequence,
  // which a login that may only insert cannot draw from.
  bool writes_ahead() {
    if (!ahead_) {
      ensure_savepoint();
      ahead_ = c_.exec("SELECT has_sequence_privilege(pg_get_serial_sequence('files', 'id'), 'USAGE, UPDATE')").text(0, 0) == "t";
    }
    return *ahead_;
  }

  int64_t drawn_id() {
    if (spare_ids_.empty()) {
      ensure_savepoint();
      pg::Result r = c_.exec_prepared(
          "SELECT nextval(pg_get_serial_sequence('files', 'id')) FROM generate_series(1, $1)", {pg::p(kIdsAtOnce)});
      for (int i = r.rows() - 1; i >= 0; --i) spare_ids_.push_back(r.int64(i, 0));
    }
    const int64_t id = spare_ids_.back();
    spare_ids_.pop_back();
    return id;
  }

  // Waits for the file sent last and takes in its outcome. A file the run counted as
  // written already that the server refused is rolled back to its savepoint (nothing
  // has been sent after it) and gets a failure row, as it would have had at its turn.
  void settle() {
    if (!in_flight_) return;
    InFlight f = std::move(*in_flight_);
    in_flight_.reset();
    const std::vector<pg::Connection::Outcome> out = c_.finish_pipeline();
    size_t failed = 0;
    while (failed < out.size() && out[failed].ok) ++failed;
    if (failed == out.size()) {
      try {
        if (out.back().value != std::optional<std::string>("1")) take_over(f);
        (f.committed ? batch_words_ : file_words_).merge(f.words);
        return;
      } catch (const pg::PgError& e) {
        if (!f.committed) throw;
        late_failure(f, e.what());
        return;
      }
    }
    if (failed < f.opening) {
      // The savepoints themselves: the connection or the batch is broken.
      lose_batch();
      throw pg::PgError(out[failed].error, out[failed].sqlstate);
    }
    if (!f.committed) throw pg::PgError(out[failed].error, out[failed].sqlstate);
    late_failure(f, out[failed].error);
  }

  // The path was taken in between, by a row this run did not know: the file's row
  // replaces it, under the id the run was given.
  void take_over(const InFlight& f) {
    c_.exec_prepared("DELETE FROM pages WHERE file_id IN (SELECT id FROM files WHERE path = $1)", {pg::p(f.row.path)});
    c_.exec_prepared("DELETE FROM files WHERE path = $1", {pg::p(f.row.path)});
    if (c_.exec_prepared(kNewFileSql, f.params).text(0, 0) != "1")
      throw pg::PgError("PostgreSQL-Fehler: die Zeile der Datei wurde nicht geschrieben");
  }

  void late_failure(const InFlight& f, const std::string& why) {
    try {
      c_.exec("ROLLBACK TO SAVEPOINT kx_file");
      c_.exec("RELEASE SAVEPOINT kx_file");
    } catch (const std::exception& e) {
      log::write_with_trace(log::Level::Warning, "Team-Index: offene Dateien verworfen", e);
      lose_batch();
      throw;
    }
    release_pending_ = false;
    access_ids_.clear();
    log::warning("Indexfehler: {} ({})", f.row.path, why);
    ++late_failures_;
    FailedFile failure;
    failure.path = f.row.path;
    failure.filename = f.row.filename;
    failure.now = f.row.now;
    failure.error = why;
    failure.modified_ns = f.row.modified_ns;
    failure.size_bytes = f.row.size_bytes;
    failure.access = f.row.access;
    // Without its failure row the file is still not stored and read again by the next
    // run: a fault here must not be taken for one of the file the run is at now.
    try {
      in_step([&] { write_failure(failure); });
    } catch (const std::exception& e) {
      log::write_with_trace(log::Level::Warning, "Team-Index: Fehlerzeile nicht geschrieben: " + f.row.path, e);
    }
  }

  // Everything of the open batch is gone; its files are read again by the next run.
  void lose_batch() noexcept {
    if (in_flight_) c_.finish_pipeline();
    in_flight_.reset();
    c_.rollback();
    batch_open_ = false;
    release_pending_ = false;
    savepoint_open_ = false;
    batch_words_.clear();
    file_words_.clear();
    access_ids_.clear();
  }

  // The id of a set of rights, added on first sight; NULL where none was read.
  pg::Param access_param(const std::string& access) {
    if (access.empty()) return std::nullopt;
    auto it = access_ids_.find(access);
    if (it != access_ids_.end()) return pg::p(it->second);
    // Another machine may add the same set at once: the unique descriptor decides.
    c_.exec("INSERT INTO access_sets(descriptor) VALUES($1) ON CONFLICT(descriptor) DO NOTHING", {pg::p(access)});
    const int64_t id =
        c_.exec("SELECT id FROM access_sets WHERE descriptor = $1", {pg::p(access)}).int64(0, 0);
    access_ids_.emplace(access, id);
    return pg::p(id);
  }

  std::vector<StoredRow> rows(const char* table, const std::string& prefix) {
    std::vector<pg::Param> params;
    pg::Result r = c_.exec(std::string("SELECT id, path FROM ") + table + " WHERE " +
                               pg_root_condition("path", prefix, params) + " ORDER BY id",
                           params);
    std::vector<StoredRow> out;
    for (int i = 0; i < r.rows(); ++i) out.emplace_back(r.int64(i, 0), r.text(i, 1));
    return out;
  }
  std::optional<std::string> meta(const std::string& key) { return pg_meta(c_, key); }
  void set_meta(const std::string& key, const std::string& value) { pg_set_meta(c_, key, value); }

  pg::Connection& c_;
  std::function<bool()> lock_held_;
  std::optional<bool> ahead_;  // new files go out with ids drawn beforehand, without waiting
  bool batch_open_ = false;
  bool file_open_ = false;
  bool savepoint_open_ = false;   // the open file's savepoint has gone out
  bool release_pending_ = false;  // the last file's savepoint is still open
  std::vector<int64_t> spare_ids_;  // drawn from the sequence, the smallest last
  std::optional<Planned> planned_;
  std::optional<InFlight> in_flight_;
  long late_failures_ = 0;
  int batch_files_ = 0;
  std::chrono::steady_clock::time_point batch_started_;
  // Sets known to be in the table; forgotten with every rollback, which may take a set
  // added by the rolled-back writes with it.
  std::unordered_map<std::string, int64_t> access_ids_;
  std::unordered_set<std::string> known_words_;  // listed already: no statement for them
  std::unordered_set<std::string> batch_words_;  // listed by the open batch's files
  std::unordered_set<std::string> file_words_;   // listed by the open file
};

}  // namespace

std::unique_ptr<RunStore> make_pg_store(pg::Connection& c, std::function<bool()> lock_held) {
  return std::make_unique<PgStore>(c, std::move(lock_held));
}

}  // namespace kx::index
