#include "index/sqlite/pdf_index.h"

#include <chrono>
#include <thread>

#include "platform/u8path.h"

#include "base/log.h"
#include "index/paths.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/word_list.h"
#include "ocr/ocr.h"
#include "platform/process.h"
#include "util/page_text.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::index {

PdfIndex::PdfIndex(fs::path db_path) : db_path_(std::move(db_path)) { create_schema(); }

db::Connection PdfIndex::connect() const { return db::Connection(platform::u8text(db_path_)); }

namespace {

// 1: page text stored with ligatures expanded and soft hyphens removed.
// 2: per file the pages read by OCR and the pages with text; the files put off.
constexpr int64_t kSchemaVersion = 2;

// Filled by earlier versions for word parts; kept empty, as the repair reads it.
constexpr const char* kSubstringIndexTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS pdf_fts_tri USING fts5("
    " file_id UNINDEXED, page_number UNINDEXED, filename, path, content,"
    " tokenize='trigram case_sensitive 0')";

void needs_searchable_form_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int n = sqlite3_value_bytes(argv[0]);
  sqlite3_result_int(ctx, p && text::needs_searchable_form(std::string_view(p, static_cast<size_t>(n))) ? 1 : 0);
}

}  // namespace

namespace {

// Everything this version's schema holds; an index that has it all at the current
// version is opened without a write, so another process's long write (a run, a
// migration) cannot hold up this one's start.
bool schema_current(db::Connection& c) {
  auto version = c.prepare("PRAGMA user_version");
  if (!version.step() || version.int64(0) != kSchemaVersion) return false;
  auto names = c.prepare(
      "SELECT sum(name IN ('files', 'pdf_fts', 'pdf_fts_tri', 'search_meta', 'deferred_files', 'word_list',"
      " 'word_list_stem', 'word_list_tri')), sum(name = 'word_list_listed') FROM sqlite_master");
  return names.step() && names.int64(0) == 8 && names.int64(1) == 0;
}

}  // namespace

void PdfIndex::create_schema() {
  {
    db::Connection c = connect();
    if (schema_current(c)) return;
  }
  // Another process may be migrating the same file right now (after an update the
  // service and the desktop start together): wait for it instead of failing the start.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::minutes(10);
  for (bool said = false;;) {
    try {
      migrate_schema();
      return;
    } catch (const db::SqliteError& e) {
      const int code = e.code() & 0xFF;
      if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || Clock::now() > give_up) throw;
      if (!said) log::info("Die Index-Datenbank wird gerade von einem anderen Prozess aktualisiert; es wird gewartet");
      said = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
}

void PdfIndex::migrate_schema() {
  db::Connection c = connect();
  sqlite3_create_function(c.raw(), "kx_needs_searchable_form", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          needs_searchable_form_sql, nullptr, nullptr);
  // The writer's lock first: a read before the first write could not become a write
  // once another process has written.
  c.exec("BEGIN IMMEDIATE");
  bool word_index_exists = false;
  {
    auto st = c.prepare("SELECT 1 FROM sqlite_master WHERE name = 'pdf_fts'");
    word_index_exists = st.step();
  }
  c.exec(kSubstringIndexTable);
  c.exec(
      "CREATE TABLE IF NOT EXISTS files ("
      " id INTEGER PRIMARY KEY, path TEXT UNIQUE, filename TEXT, modified_ns INTEGER, size_bytes INTEGER,"
      " indexed_at TEXT, page_count INTEGER DEFAULT 0, error TEXT, availability TEXT DEFAULT 'online',"
      " last_checked_at TEXT, ocr_pages INTEGER, text_pages INTEGER);"
      // The prefix indexes make the one- and two-letter prefixes of live search fast.
      "CREATE VIRTUAL TABLE IF NOT EXISTS pdf_fts USING fts5("
      " file_id UNINDEXED, page_number UNINDEXED, filename, path, content,"
      " tokenize='unicode61 remove_diacritics 2', prefix='1 2');"
      "CREATE TABLE IF NOT EXISTS search_meta (key TEXT PRIMARY KEY, value TEXT);"
      // Files a run found but did not write yet (empty, most likely still being copied).
      "CREATE TABLE IF NOT EXISTS deferred_files (path TEXT PRIMARY KEY, filename TEXT, reason TEXT, noted_at TEXT);");
  create_word_list(c, !word_index_exists);
  bool has_availability = false, has_checked = false, has_ocr_pages = false, has_text_pages = false;
  {
    auto st = c.prepare("PRAGMA table_info(files)");
    while (st.step()) {
      std::string name = st.text(1);
      if (name == "availability") has_availability = true;
      if (name == "last_checked_at") has_checked = true;
      if (name == "ocr_pages") has_ocr_pages = true;
      if (name == "text_pages") has_text_pages = true;
    }
  }
  if (!word_index_exists) {
    // Every written file commits on its own, and each commit leaves a small segment;
    // merging them in larger steps halves the write cost at a small cost to reads.
    c.exec("INSERT INTO pdf_fts(pdf_fts, rank) VALUES('automerge', 8)");
    // A new index holds no page text of an earlier form to renew.
    c.exec("INSERT OR REPLACE INTO search_meta(key, value) VALUES('accents_joined', '1')");
  }
  if (!has_availability) c.exec("ALTER TABLE files ADD COLUMN availability TEXT DEFAULT 'online'");
  if (!has_checked) c.exec("ALTER TABLE files ADD COLUMN last_checked_at TEXT");
  // Absent in rows written before: how many of their pages OCR read is not known.
  if (!has_ocr_pages) c.exec("ALTER TABLE files ADD COLUMN ocr_pages INTEGER");
  if (!has_text_pages) c.exec("ALTER TABLE files ADD COLUMN text_pages INTEGER");
  int64_t version = 0;
  {
    auto st = c.prepare("PRAGMA user_version");
    if (st.step()) version = st.int64(0);
  }
  if (version < kSchemaVersion) {
    // Pages stored with ligature characters or soft hyphens cannot be found by the
    // words they hold: their files are read again by the next run, which replaces the
    // old rows only once the new text is there.
    if (word_index_exists && version < 1) {
      std::vector<int64_t> stale;
      {
        auto st = c.prepare("SELECT DISTINCT file_id FROM pdf_fts WHERE kx_needs_searchable_form(content)");
        while (st.step()) stale.push_back(st.int64(0));
      }
      auto upd = c.prepare("UPDATE files SET modified_ns = 0 WHERE id = ?");
      for (int64_t id : stale) {
        upd.bind(1, id);
        upd.run();
        upd.reset();
      }
      if (!stale.empty()) log::info("{} Dateien werden für die Suche nach Ligaturen neu gelesen", stale.size());
    }
    // The pages with text are counted from the stored page text once, so that files
    // without any text show up in the coverage report without being read again.
    if (word_index_exists && version < 2) {
      c.exec(
          "UPDATE files SET text_pages = counted.n FROM (SELECT file_id, "
          " SUM(length(trim(content, ' ' || char(9, 10, 11, 12, 13))) > 0) AS n FROM pdf_fts GROUP BY file_id) AS counted"
          " WHERE counted.file_id = files.id AND files.text_pages IS NULL");
      c.exec("UPDATE files SET text_pages = 0 WHERE text_pages IS NULL");
    }
    c.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  }
  c.commit();
}

Stats PdfIndex::stats() {
  db::Connection c = connect();
  auto st = c.prepare(
      "SELECT COUNT(*), COALESCE(SUM(page_count), 0), SUM(CASE WHEN error IS NOT NULL THEN 1 ELSE 0 END) FROM files");
  Stats s;
  if (st.step()) {
    s.files = st.int64(0);
    s.pages = st.int64(1);
    if (!st.is_null(2)) s.errors = st.int64(2);
  }
  return s;
}

std::string root_condition_sql(const std::string& column, int first_param) {
  std::string a = "?" + std::to_string(first_param), b = "?" + std::to_string(first_param + 1);
  if constexpr (kWindowsPaths)
    // SQLite's lower() folds ASCII letters only, which is the rule for root prefixes.
    return "lower(substr(" + column + ", 1, " + b + ")) = lower(" + a + ")";
  // A byte range on the unique path index: every path that starts with the prefix.
  return "(" + column + " >= " + a + " AND " + column + " < " + b + ")";
}

void bind_root_condition(db::Statement& st, int first_param, const std::string& prefix) {
  st.bind(first_param, prefix);
  if constexpr (kWindowsPaths) {
    st.bind(first_param + 1, static_cast<int64_t>(text::length(prefix)));
  } else {
    st.bind(first_param + 1, root_upper_bound(prefix));
  }
}

void delete_page_rows(db::Connection& c, int64_t file_id, const std::string& stored_path) {
  std::string phrase = "path : " + fts_quote(stored_path);
  for (const char* table : {"pdf_fts", "pdf_fts_tri"}) {
    std::string sql = std::string("DELETE FROM ") + table + " WHERE rowid IN (SELECT rowid FROM " + table + " WHERE " +
                      table + " MATCH ?1 AND file_id = ?2)";
    c.prepare(sql).bind(1, phrase).bind(2, file_id).run();
  }
}

void PdfIndex::mark_root(const fs::path& root, const char* availability) {
  db::Connection c = connect();
  auto st = c.prepare("UPDATE files SET availability = ?1, last_checked_at = ?2 WHERE " + root_condition_sql("path", 3));
  st.bind(1, availability).bind(2, timefmt::local_iso_now());
  bind_root_condition(st, 3, root_prefix(root));
  st.run();
}

bool empty_substring_index(db::Connection& c, const std::function<bool()>& go_on) {
  {
    auto st = c.prepare("SELECT 1 FROM pdf_fts_tri LIMIT 1");
    if (!st.step()) {
      c.exec("DELETE FROM search_meta WHERE key = 'substring_index'");
      return true;
    }
  }
  if (!go_on()) return false;
  // Dropping the table frees its pages in one step, where deleting its rows would read
  // every page's text once more; the empty table stays, as the schema has it.
  c.exec("BEGIN IMMEDIATE");
  c.exec("DROP TABLE pdf_fts_tri");
  c.exec(kSubstringIndexTable);
  c.exec("DELETE FROM search_meta WHERE key = 'substring_index'");
  c.commit();
  log::info("Der frühere Wortteil-Index wurde geleert; Wortteile findet jetzt die Wortliste");
  return true;
}

std::optional<std::string> search_meta(db::Connection& c, std::string_view key) {
  auto st = c.prepare("SELECT value FROM search_meta WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void set_search_meta(db::Connection& c, std::string_view key, const std::string& value) {
  c.prepare("INSERT OR REPLACE INTO search_meta(key, value) VALUES(?1, ?2)").bind(1, key).bind(2, value).run();
}

bool join_stored_accents(db::Connection& c, const std::function<bool()>& go_on) {
  if (search_meta(c, "accents_joined") == std::optional<std::string>("1")) return true;
  constexpr int kBatch = 500;
  int64_t after = 0;
  if (auto at = search_meta(c, "accents_joined_upto")) after = std::atoll(at->c_str());
  auto read = c.prepare("SELECT rowid, content FROM pdf_fts WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
  auto word = c.prepare("UPDATE pdf_fts SET content = ?2 WHERE rowid = ?1");
  long joined = 0;
  for (;;) {
    if (!go_on()) return false;
    c.exec("BEGIN IMMEDIATE");
    int n = 0;
    read.bind(1, after).bind(2, kBatch);
    std::vector<std::pair<int64_t, std::string>> changed;
    while (read.step()) {
      after = read.int64(0);
      ++n;
      if (auto renewed = text::joined_accents(read.text(1))) changed.emplace_back(after, std::move(*renewed));
    }
    read.reset();
    for (const auto& [rowid, content] : changed) {
      word.bind(1, rowid).bind(2, content);
      word.run();
      word.reset();
    }
    joined += static_cast<long>(changed.size());
    if (n == 0) set_search_meta(c, "accents_joined", "1");
    else set_search_meta(c, "accents_joined_upto", std::to_string(after));
    c.commit();
    if (n == 0) {
      if (joined) log::info("Getrennt gezeichnete Akzente in {} gespeicherten Seiten mit ihren Buchstaben verbunden", joined);
      return true;
    }
  }
}

bool PdfIndex::word_parts_complete() {
  db::Connection c = connect();
  return word_list_complete(c);
}

void PdfIndex::mark_root_offline(const fs::path& root) { mark_root(root, "offline"); }
void PdfIndex::mark_root_online(const fs::path& root) { mark_root(root, "online"); }

}  // namespace kx::index
