// The team index as a backend: its maintenance and coverage next to indexing and search.
#include "index/paths.h"
#include "index/pg/pg_index.h"

namespace kx::index {

namespace {

// First column of the first row as a number; no row and NULL both give 0.
int64_t scalar(pg::Connection& c, const char* sql) {
  pg::Result r = c.exec(sql);
  return r.rows() && !r.is_null(0, 0) ? r.int64(0, 0) : 0;
}

// Gathers what the index holds about one root, in several queries inside one read-only snapshot,
// so that the counts and the path lists agree even while a run writes. The connection must not be
// in a transaction already, and it is idle again after success.
StoredRoot read_root(pg::Connection& c, RunStore& store, const std::string& prefix, const std::string& normalized,
                     bool with_known) {
  StoredRoot out;
  auto query = [&](const std::string& head, const std::string& tail) {
    // Each query starts with an empty parameter list that pg_root_condition fills, so head and
    // tail must not bring parameters of their own.
    std::vector<pg::Param> params;
    return c.exec(head + pg_root_condition("path", prefix, params) + tail, params);
  };
  // One state of the index for all of it.
  c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  try {
    {
      // SUM passes over NULL, so files whose ocr_pages is unknown add nothing to the total; those
      // without an error are counted separately. The last column is the latest check among offline
      // files only.
      pg::Result r = query(
          "SELECT COUNT(*), COALESCE(SUM(page_count), 0), COALESCE(SUM(ocr_pages), 0),"
          " COUNT(*) FILTER (WHERE ocr_pages IS NULL AND COALESCE(error, '') = ''), MAX(last_checked_at),"
          " MAX(CASE WHEN availability = 'offline' THEN last_checked_at END) FROM files WHERE ",
          "");
      out.files = r.int64(0, 0);
      out.pages = r.int64(0, 1);
      out.ocr_pages = r.int64(0, 2);
      out.ocr_unknown_files = r.int64(0, 3);
      out.last_checked_at = r.is_null(0, 4) ? "" : r.text(0, 4);
      // Offline when no file was checked later than the latest offline one; a tie counts as
      // offline. The times are compared as text, which needs one sortable format, and
      // last_checked_at must be set first.
      out.offline = !r.is_null(0, 5) && r.text(0, 5) >= out.last_checked_at;
    }
    {
      // The latest mark of the root, kept apart from its rows, which are only written when
      // their state changes.
      pg::Result r = c.exec("SELECT value FROM search_meta WHERE key = $1", {pg::p(root_checked_key(normalized))});
      if (r.rows()) {
        const std::string v = r.text(0, 0);
        // For "offline" followed by a blank and a time, blank is 7 and the time starts at 8.
        // Without a blank the whole value is the state and the time stays empty, which can never
        // be the later one.
        const size_t blank = v.find(' ');
        const std::string at = blank == std::string::npos ? std::string() : v.substr(blank + 1);
        // The mark replaces the state derived from the rows, while the time below only ever moves
        // forward.
        out.offline = v.compare(0, blank, "offline") == 0;
        if (at > out.last_checked_at) out.last_checked_at = at;
      }
    }
    {
      pg::Result r = query("SELECT path, error FROM files WHERE ", " AND COALESCE(error, '') <> '' ORDER BY path");
      for (int i = 0; i < r.rows(); ++i) out.failed.emplace_back(r.text(i, 0), r.text(i, 1));
    }
    {
      pg::Result r = query("SELECT path, COALESCE(noted_at, '') FROM deferred_files WHERE ", " ORDER BY path");
      for (int i = 0; i < r.rows(); ++i) out.put_off.emplace_back(r.text(i, 0), r.text(i, 1));
    }
    {
      // Files read without error that have no pages, or pages but none with text.
      pg::Result r = query("SELECT path, page_count, ocr_pages FROM files WHERE ",
                           " AND COALESCE(error, '') = '' AND (page_count = 0 OR text_pages = 0) ORDER BY path");
      for (int i = 0; i < r.rows(); ++i) {
        StoredRoot::WithoutText f{r.text(i, 0), r.int64(i, 1), std::nullopt};
        // NULL stays "nothing" here, so an unknown count is not mistaken for 0 pages.
        if (!r.is_null(i, 2)) f.ocr_pages = r.int64(i, 2);
        out.without_text.push_back(std::move(f));
      }
    }
    out.scan_state = store.scan_state(normalized);
    // Only on request, since this loads every path under the root. Paths from both tables are
    // appended without removing duplicates.
    if (with_known) {
      pg::Result files = query("SELECT path FROM files WHERE ", "");
      for (int i = 0; i < files.rows(); ++i) out.known.push_back(files.text(i, 0));
      pg::Result deferred = query("SELECT path FROM deferred_files WHERE ", "");
      for (int i = 0; i < deferred.rows(); ++i) out.known.push_back(deferred.text(i, 0));
    }
    c.commit();
  } catch (...) {
    // Ends the failed transaction before passing the error on, so the caller's connection can
    // begin another.
    c.rollback();
    throw;
  }
  return out;
}

}  // namespace

std::string PgIndex::describe() const { return "Team-Index (" + pg::describe(info_.dsn) + ")"; }

// Counts within one snapshot: a run that commits between the queries could otherwise make page
// rows and page counts seem to disagree. Files with an error are left out of the expected pages
// but included in the number of files.
Health PgIndex::health() {
  Health h;
  try {
    pg::Connection c = connect();
    c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    h.fts_rows = scalar(c, "SELECT COUNT(*) FROM pages");
    h.indexed_pages = scalar(c, "SELECT COALESCE(SUM(page_count), 0) FROM files WHERE COALESCE(error, '') = ''");
    h.files = scalar(c, "SELECT COUNT(*) FROM files");
    c.commit();
    h.healthy = pages_agree(h.fts_rows, h.indexed_pages, h.files);
  } catch (const std::exception& e) {
    // Drops figures already read, so a failure reports its error alone and not half a result.
    h = Health{};
    h.error = e.what();
  }
  return h;
}

long long PgIndex::repair(const RepairProgress& progress) {
  pg::Connection c = connect();
  // The words are kept in every page row; what can break is their GIN index, which is
  // rebuilt from the rows, and files whose page rows are missing, which the next run
  // reads again.
  c.exec("REINDEX INDEX pages_words");
  // Resetting modified_ns makes the next run treat the file as changed, and page_count 0 matches
  // its missing rows until then. A file with 12 counted pages and no rows is reset; one that still
  // has a single row is not. Each statement commits by itself, so the rebuilt index stays even if
  // this one fails.
  c.exec(
      "UPDATE files SET modified_ns = 0, page_count = 0 WHERE page_count > 0 AND COALESCE(error, '') = ''"
      " AND NOT EXISTS (SELECT 1 FROM pages WHERE pages.file_id = files.id)");
  // Counts all page rows, not the repaired ones; progress is called just once, at the end, with
  // the total as both figures.
  const long long pages = scalar(c, "SELECT COUNT(*) FROM pages");
  if (progress) progress(pages, pages);
  return pages;
}

std::vector<std::string> PgIndex::optimize() {
  pg::Connection c = connect();
  auto size = [&c] {
    // to_regclass gives NULL for a table that does not exist, which then simply adds nothing. The
    // size includes indexes and out-of-line storage.
    return scalar(c,
                  "SELECT COALESCE(SUM(pg_total_relation_size(oid)), 0) FROM pg_class"
                  " WHERE oid IN (to_regclass('files'), to_regclass('pages'), to_regclass('deferred_files'),"
                  " to_regclass('search_meta'))");
  };
  const int64_t before = size();
  // Outside a transaction by necessity; tables this login does not own are skipped by
  // the server with a warning.
  c.exec("VACUUM (ANALYZE) files, pages, deferred_files, search_meta");
  // Plain VACUUM mostly frees space for reuse inside the tables, so this figure may well equal the
  // one before.
  const int64_t after = size();
  // Adding half a megabyte rounds to the nearest: 1.5 MB shows as 2 MB, 500 KB as 0 MB.
  auto mb = [](int64_t bytes) { return std::to_string((bytes + 512 * 1024) / (1024 * 1024)) + " MB"; };
  return {"Team-Index aufgeräumt und Statistiken erneuert (VACUUM ANALYZE)",
          "Belegter Platz vorher: " + mb(before) + ", nachher: " + mb(after)};
}

// All roots share one connection and the store made on it, so the store's queries fall inside the
// snapshot read_root opens. Each root has its own snapshot. The store is declared after the
// connection and so is destroyed before it.
std::vector<RootCoverage> PgIndex::coverage(const std::vector<std::string>& roots, const CoverageOptions& options) {
  pg::Connection c = connect();
  std::unique_ptr<RunStore> store = make_pg_store(c);
  return coverage_report([&](const std::string& prefix, const std::string& normalized,
                             bool with_known) { return read_root(c, *store, prefix, normalized, with_known); },
                         roots, options);
}

std::vector<std::string> PgIndex::walked_roots() {
  pg::Connection c = connect();
  // The keys share their prefix; ':' + 1 is ';', the first text after all of them.
  pg::Result r = c.exec("SELECT value FROM search_meta WHERE key >= 'scan_root:' AND key < 'scan_root;' ORDER BY key");
  std::vector<std::string> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
  return out;
}

}  // namespace kx::index
