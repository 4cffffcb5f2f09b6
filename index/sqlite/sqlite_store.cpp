// The run's writes into the SQLite file of the data folder.
#include "base/log.h"
#include "index/paths.h"
#include "index/sqlite/pdf_index.h"
#include "index/sqlite/word_list.h"
#include "index/sqlite/scan_state.h"
#include "index/store.h"

namespace kx::index {

namespace {

// A file goes through begin, write_file_row, add_pages and commit, so its row, its pages and the
// mark for its waiting words are stored together or not at all. The words themselves are listed
// later, in a transaction of their own. remove, save_scan_state, flush and renew_stored_text may
// open transactions too, and SQLite does not nest BEGIN, so they must not be called between begin
// and commit.
class SqliteStore : public RunStore {
 public:
  explicit SqliteStore(db::Connection& c) : c_(c) {}

  std::vector<KnownFile> known_files(const std::string& prefix) override {
    auto st = c_.prepare("SELECT id, path, modified_ns, size_bytes, error FROM files WHERE " +
                         root_condition_sql("path", 1) + " ORDER BY id");
    bind_root_condition(st, 1, prefix);
    std::vector<KnownFile> out;
    while (st.step()) out.push_back({st.int64(0), st.text(1), st.int64(2), st.int64(3), st.text_or_null(4), std::nullopt});
    return out;
  }

  std::vector<std::string> deferred_paths(const std::string& prefix) override {
    auto st = c_.prepare("SELECT path FROM deferred_files WHERE " + root_condition_sql("path", 1));
    bind_root_condition(st, 1, prefix);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  void note_deferred(const std::string& path, const std::string& filename, const std::string& now) override {
    c_.prepare("INSERT OR REPLACE INTO deferred_files(path, filename, reason, noted_at) VALUES(?, ?, 'empty', ?)")
        .bind(1, path)
        .bind(2, filename)
        .bind(3, now)
        .run();
  }

  void forget_deferred(const std::string& path) override {
    c_.prepare("DELETE FROM deferred_files WHERE path = ?").bind(1, path).run();
  }

  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not at
  // the first write, where a transaction that has already read may fail without waiting.
  void begin() override { c_.exec("BEGIN IMMEDIATE"); }

  // Stores the row under the first match of three: the row with exactly this path, the row the
  // caller already knows, or a new one. Returns the id that add_pages needs. For example, with no
  // row for /a/B.pdf but a known row 7 at /a/b.pdf, row 7 takes the new path and keeps its id.
  int64_t write_file_row(const FileRow& row, const std::optional<KnownFile>& known) override {
    auto update_row = [&](int64_t id, const std::string& old_path) {
      // The old pages are looked up by the path they were stored with, so this needs the old path,
      // not row.path. The update then also clears an error left by an earlier failure.
      delete_page_rows(c_, id, old_path);
      c_.prepare(
            "UPDATE files SET path = ?1, filename = ?2, modified_ns = ?3, size_bytes = ?4, indexed_at = ?5,"
            " page_count = ?6, error = NULL, availability = 'online', last_checked_at = ?5, ocr_pages = ?8,"
            " text_pages = ?9 WHERE id = ?7")
          .bind(1, row.path)
          .bind(2, row.filename)
          .bind(3, row.modified_ns)
          .bind(4, row.size_bytes)
          .bind(5, row.now)
          .bind(6, row.page_count)
          .bind(7, id)
          .bind(8, row.ocr_pages)
          .bind(9, row.text_pages)
          .run();
    };
    auto find_exact = [&]() -> std::optional<int64_t> {
      auto st = c_.prepare("SELECT id FROM files WHERE path = ?");
      st.bind(1, row.path);
      if (st.step()) return st.int64(0);
      return std::nullopt;
    };
    // The exact path goes before `known`: paths are unique in files, so moving another row onto a
    // path already taken would fail. If `known` is a different row, it stays as it is.
    if (auto exact = find_exact()) {
      update_row(*exact, row.path);
      return *exact;
    }
    if (known) {
      update_row(known->id, known->path);
      return known->id;
    }
    try {
      c_.prepare(
            "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
            " last_checked_at, ocr_pages, text_pages) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 'online', ?5, ?7, ?8)")
          .bind(1, row.path)
          .bind(2, row.filename)
          .bind(3, row.modified_ns)
          .bind(4, row.size_bytes)
          .bind(5, row.now)
          .bind(6, row.page_count)
          .bind(7, row.ocr_pages)
          .bind(8, row.text_pages)
          .run();
      return c_.last_insert_rowid();
    } catch (const db::SqliteError& e) {
      // The low byte is the primary code, so extended codes match too: SQLITE_CONSTRAINT_UNIQUE is
      // 2067, and 2067 & 0xFF is 19, SQLITE_CONSTRAINT.
      if ((e.code() & 0xFF) != SQLITE_CONSTRAINT) throw;
      // A constraint failure undoes only the INSERT, and the transaction goes on. If no row holds
      // the path, some other constraint failed and the error is passed on.
      auto other = find_exact();
      if (!other) throw;
      update_row(*other, row.path);
      log::info("Pfadkonflikt automatisch aufgelöst: {}", row.path);
      return *other;
    }
  }

  void add_pages(int64_t file_id, const FileRow& row, const std::vector<std::pair<int, std::string>>& pages) override {
    // One statement serves all pages. reset() also clears the bindings, so all five values are
    // bound again for each page.
    auto ins =
        c_.prepare("INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES(?1, ?2, ?3, ?4, ?5)");
    for (const auto& [number, text] : pages) {
      ins.bind(1, file_id).bind(2, number).bind(3, row.filename).bind(4, row.path).bind(5, text);
      ins.run();
      ins.reset();
    }
    if (!words_) words_.emplace(c_);
    // Words wait from now on: the mark goes with the file. Words already waiting are
    // marked since the file that brought the first of them.
    const bool first_waiting = !words_->has_pending();
    // Whether words were waiting is asked before this call, since gathering may add the first of
    // them.
    words_->gather(row.filename, row.path, pages);
    if (first_waiting && words_->gathered_new()) set_search_meta(c_, kWordsBehindKey, "1");
  }

  void commit() override {
    // The file is committed before the writer hears of success; if the commit throws, settle(true)
    // is not reached.
    c_.commit();
    if (!words_) return;
    words_->settle(true);
    if (!words_->listing_due()) return;
    // The file is written; a failure to list its words is the next run's to mend.
    try {
      list_words();
    } catch (const std::exception& e) {
      log::warning("Neue Wörter der Wortliste vorerst nicht eingetragen: {}", e.what());
    }
  }

  void rollback() noexcept override {
    c_.rollback();
    if (words_) words_->settle(false);
  }

  // Lists what is still waiting, whether or not a listing is due. Unlike in commit, a failure here
  // reaches the caller.
  void flush() override {
    if (words_ && words_->has_pending()) list_words();
  }

  // Notes the error on a new or an existing row; an existing row keeps its page count and its
  // stored pages. Without keep_status, a new row gets 0 as time and size, while an existing one
  // keeps its own: a stored modified_ns of 500 stays 500, but with keep_status and 700 it becomes
  // 700.
  void record_failure(const FailedFile& f) override {
    c_.prepare(
          "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, error)"
          " VALUES(?1, ?2, ?5, ?6, ?3, 0, ?4)"
          " ON CONFLICT(path) DO UPDATE SET error = excluded.error, indexed_at = excluded.indexed_at,"
          " modified_ns = CASE WHEN ?7 THEN excluded.modified_ns ELSE modified_ns END,"
          " size_bytes = CASE WHEN ?7 THEN excluded.size_bytes ELSE size_bytes END")
        .bind(1, f.path)
        .bind(2, f.filename)
        .bind(3, f.now)
        .bind(4, f.error)
        .bind(5, f.keep_status ? f.modified_ns : int64_t{0})
        .bind(6, f.keep_status ? f.size_bytes : int64_t{0})
        .bind(7, f.keep_status ? int64_t{1} : int64_t{0})
        .run();
  }

  std::vector<StoredRow> files_under(const std::string& prefix) override { return rows("files", prefix); }
  std::vector<StoredRow> deferred_under(const std::string& prefix) override { return rows("deferred_files", prefix); }

  void remove(const std::vector<StoredRow>& files, const std::vector<StoredRow>& deferred) override {
    c_.exec("BEGIN IMMEDIATE");
    auto del = c_.prepare("DELETE FROM files WHERE id = ?");
    for (const auto& [id, path] : files) {
      // Page rows and file row go in the same transaction, so no page is left pointing to a
      // deleted file.
      delete_page_rows(c_, id, path);
      del.bind(1, id);
      del.run();
      del.reset();
    }
    auto del_deferred = c_.prepare("DELETE FROM deferred_files WHERE rowid = ?");
    for (const auto& [rowid, path] : deferred) {
      del_deferred.bind(1, rowid);
      del_deferred.run();
      del_deferred.reset();
    }
    c_.commit();
  }

  std::optional<ScanState> scan_state(const std::string& root) override { return read_scan_state(c_, root); }
  void save_scan_state(const ScanState& next, const std::optional<ScanState>& before) override {
    // write_scan_state makes the same test, but here it also saves taking the write lock for
    // nothing.
    if (before && *before == next) return;
    c_.exec("BEGIN IMMEDIATE");
    write_scan_state(c_, next, before);
    c_.commit();
  }

  bool renew_stored_text(const std::function<bool()>& go_on) override {
    if (search_meta(c_, kWordsBehindKey)) {
      // An earlier run ended before it listed the words of its last files: the list is
      // read again from the word index's vocabulary, which holds every word written.
      c_.exec("BEGIN IMMEDIATE");
      c_.exec("DELETE FROM search_meta WHERE key IN ('word_list', 'word_list_upto', 'word_list_behind')");
      c_.commit();
    }
    // Each step starts only when the one before it has finished. The word list comes last, so it
    // is filled after the accents in the stored text are joined.
    return empty_substring_index(c_, go_on) && join_stored_accents(c_, go_on) && fill_word_list(c_, go_on);
  }

 private:
  // The table name becomes part of the SQL, so it must be a fixed literal as in both callers; the
  // prefix is bound. For files, remove uses the rowid as the id.
  std::vector<StoredRow> rows(const char* table, const std::string& prefix) {
    auto st = c_.prepare(std::string("SELECT rowid, path FROM ") + table + " WHERE " + root_condition_sql("path", 1));
    bind_root_condition(st, 1, prefix);
    std::vector<StoredRow> out;
    while (st.step()) out.emplace_back(st.int64(0), st.text(1));
    return out;
  }

  // The waiting words and the removal of their mark in one transaction.
  void list_words() {
    c_.exec("BEGIN IMMEDIATE");
    try {
      words_->list_pending();
      c_.prepare("DELETE FROM search_meta WHERE key = ?1").bind(1, std::string(kWordsBehindKey)).run();
      c_.commit();
    } catch (...) {
      // The rollback keeps the mark, so a later renew_stored_text still knows that words are
      // missing.
      c_.rollback();
      throw;
    }
    // Told only after the commit, so that a failed listing does not count as done.
    words_->listed();
  }

  // Borrowed: the connection must outlive the store.
  db::Connection& c_;
  std::optional<WordListWriter> words_;  // made with the first file: it borrows the connection's tokenizer
};

}  // namespace

std::unique_ptr<RunStore> make_sqlite_store(db::Connection& c) { return std::make_unique<SqliteStore>(c); }

IndexRunResult PdfIndex::index_folder(const fs::path& root, const ProgressCallback& progress,
                                      const IndexOptions& options) {
  db::Connection c = connect();
  // A run writes each file in a transaction of its own and reads back little, most of it
  // through the memory map; a large cache only makes the process large.
  c.exec("PRAGMA cache_size=-8192");
  // Declared after the connection, so it is destroyed first, while the connection it borrows is
  // still open.
  SqliteStore store(c);
  return run_index(store, root, progress, options);
}

}  // namespace kx::index
