#include "index/sqlite/health.h"

#include "base/log.h"
#include "util/text.h"

namespace kx::index {

namespace {
constexpr long long kBatch = 5000;

long long scalar(db::Connection& c, const char* sql) {
  auto st = c.prepare(sql);
  return st.step() ? st.int64(0) : 0;
}
}  // namespace

Health word_index_health(const PdfIndex& index) {
  Health h;
  try {
    db::Connection c = index.connect();
    h.fts_rows = scalar(c, "SELECT COUNT(*) FROM pdf_fts");
    h.indexed_pages = scalar(c, "SELECT COALESCE(SUM(page_count), 0) FROM files WHERE error IS NULL OR error = ''");
    h.files = scalar(c, "SELECT COUNT(*) FROM files");
    h.healthy = pages_agree(h.fts_rows, h.indexed_pages, h.files);
  } catch (const std::exception& e) {
    h = Health{};
    h.error = e.what();
  }
  return h;
}

long long repair_word_index_from_trigram(const PdfIndex& index,
                                         const std::function<void(long long, long long)>& progress) {
  db::Connection c = index.connect();
  const long long total = scalar(c, "SELECT COUNT(*) FROM pdf_fts_tri");
  // Word-index rows of files the stored text does not cover stay, and files found in
  // neither index are handed to the next indexing run; the repair is worth doing when
  // what it copies and keeps covers the pages of every other indexed file.
  const long long kept =
      scalar(c, "SELECT COUNT(*) FROM pdf_fts WHERE file_id NOT IN (SELECT DISTINCT file_id FROM pdf_fts_tri)");
  const long long pages = scalar(
      c,
      "SELECT COALESCE(SUM(page_count), 0) FROM files WHERE (error IS NULL OR error = '')"
      " AND (id IN (SELECT DISTINCT file_id FROM pdf_fts_tri) OR id IN (SELECT DISTINCT file_id FROM pdf_fts))");
  if (total == 0 || total + kept < pages) throw std::runtime_error(kNoStoredText);

  // Indexing writes new pages into the word index only, so rows of files written
  // since the stored text was taken exist nowhere else: replace only the files the
  // stored text covers.
  c.exec("BEGIN IMMEDIATE");
  c.exec("DELETE FROM pdf_fts WHERE file_id IN (SELECT DISTINCT file_id FROM pdf_fts_tri)");
  c.commit();

  long long copied = 0;
  long long last_rowid = std::numeric_limits<long long>::min();
  auto read = c.prepare(
      "SELECT rowid, file_id, page_number, filename, path, content FROM pdf_fts_tri WHERE rowid > ? ORDER BY rowid "
      "LIMIT ?");
  // A page keeps its row identity, so both indexes keep listing hits in the same order
  // and a later fill of the substring index recognises the rows it has.
  auto ins = c.prepare(
      "INSERT INTO pdf_fts(rowid, file_id, page_number, filename, path, content) VALUES(?6, ?1, ?2, ?3, ?4, ?5)");
  auto ins_new = c.prepare("INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES(?, ?, ?, ?, ?)");
  while (copied < total) {
    c.exec("BEGIN IMMEDIATE");
    read.bind(1, static_cast<int64_t>(last_rowid)).bind(2, static_cast<int64_t>(kBatch));
    long long n = 0;
    while (read.step()) {
      last_rowid = read.int64(0);
      ins.bind(1, read.int64(1)).bind(2, read.int64(2)).bind(3, read.text(3)).bind(4, read.text(4)).bind(5, read.text(5));
      ins.bind(6, static_cast<int64_t>(last_rowid));
      try {
        ins.run();
      } catch (const db::SqliteError& e) {
        // Stored text from elsewhere may share an identity with a kept word-index row.
        if ((e.code() & 0xFF) != SQLITE_CONSTRAINT) throw;
        ins_new.bind(1, read.int64(1)).bind(2, read.int64(2)).bind(3, read.text(3)).bind(4, read.text(4));
        ins_new.bind(5, read.text(5));
        ins_new.run();
        ins_new.reset();
      }
      ins.reset();
      ++n;
    }
    read.reset();
    c.commit();
    if (n == 0) break;
    copied += n;
    if (progress) progress(copied, total);
  }

  // Files with pages that are now in neither index are written again by the next run.
  c.exec("BEGIN IMMEDIATE");
  c.exec(
      "UPDATE files SET modified_ns = 0, page_count = 0 WHERE page_count > 0 AND (error IS NULL OR error = '')"
      " AND id NOT IN (SELECT DISTINCT file_id FROM pdf_fts)");
  c.commit();
  c.exec("INSERT INTO pdf_fts(pdf_fts) VALUES('optimize')");
  c.exec("PRAGMA optimize");
  return copied;
}

static Checkpoint checkpoint(db::Connection& c, const char* mode) {
  auto st = c.prepare(std::string("PRAGMA wal_checkpoint(") + mode + ")");
  Checkpoint cp;
  if (st.step()) cp = {static_cast<int>(st.int64(0)), static_cast<int>(st.int64(1)), static_cast<int>(st.int64(2))};
  return cp;
}

OptimizeResult optimize_database(const PdfIndex& index) {
  db::Connection c = index.connect();
  OptimizeResult r;
  r.before = checkpoint(c, "PASSIVE");
  c.exec("INSERT INTO pdf_fts(pdf_fts) VALUES('optimize')");
  c.exec("PRAGMA optimize");
  r.after = checkpoint(c, "TRUNCATE");
  return r;
}

}  // namespace kx::index
