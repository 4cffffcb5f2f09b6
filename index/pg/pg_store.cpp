// The run's writes into the team index.
#include "index/paths.h"
#include "index/pg/pg_index.h"
#include "index/pg/pg_text.h"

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

class PgStore : public RunStore {
 public:
  explicit PgStore(pg::Connection& c) : c_(c) {}

  std::vector<KnownFile> known_files(const std::string& prefix) override {
    std::vector<pg::Param> params;
    pg::Result r = c_.exec("SELECT id, path, modified_ns, size_bytes, error FROM files WHERE " +
                               pg_root_condition("path", prefix, params) + " ORDER BY id",
                           params);
    std::vector<KnownFile> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({r.int64(i, 0), r.text(i, 1), r.int64(i, 2), r.int64(i, 3), r.text_or_null(i, 4)});
    return out;
  }

  std::vector<std::string> deferred_paths(const std::string& prefix) override {
    std::vector<std::string> out;
    for (auto& [id, path] : deferred_under(prefix)) out.push_back(std::move(path));
    return out;
  }

  void note_deferred(const std::string& path, const std::string& filename, const std::string& now) override {
    c_.exec(
        "INSERT INTO deferred_files(path, filename, reason, noted_at) VALUES($1, $2, 'empty', $3)"
        " ON CONFLICT(path) DO UPDATE SET filename = excluded.filename, reason = excluded.reason,"
        " noted_at = excluded.noted_at",
        {pg::p(path), pg::p(filename), pg::p(now)});
  }

  void forget_deferred(const std::string& path) override {
    c_.exec("DELETE FROM deferred_files WHERE path = $1", {pg::p(path)});
  }

  void begin() override { c_.begin(); }

  int64_t write_file_row(const FileRow& row, const std::optional<KnownFile>& known) override {
    // The row of this path, else the row the run knew under another spelling, else a
    // new one; a row another machine wrote in between is taken over, not doubled.
    pg::Result exact = c_.exec("SELECT id FROM files WHERE path = $1 FOR UPDATE", {pg::p(row.path)});
    std::optional<int64_t> id;
    if (exact.rows()) id = exact.int64(0, 0);
    else if (known) id = known->id;
    if (!id) {
      pg::Result ins = c_.exec(
          "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
          " last_checked_at, ocr_pages, text_pages) VALUES($1, $2, $3, $4, $5, $6, 'online', $5, $7, $8)"
          " ON CONFLICT(path) DO NOTHING RETURNING id",
          {pg::p(row.path), pg::p(row.filename), pg::p(row.modified_ns), pg::p(row.size_bytes), pg::p(row.now),
           pg::p(row.page_count), pg::p(static_cast<int64_t>(row.ocr_pages)),
           pg::p(static_cast<int64_t>(row.text_pages))});
      if (ins.rows()) return ins.int64(0, 0);
      id = c_.exec("SELECT id FROM files WHERE path = $1 FOR UPDATE", {pg::p(row.path)}).int64(0, 0);
    }
    c_.exec("DELETE FROM pages WHERE file_id = $1", {pg::p(*id)});
    c_.exec(
        "UPDATE files SET path = $1, filename = $2, modified_ns = $3, size_bytes = $4, indexed_at = $5,"
        " page_count = $6, error = NULL, availability = 'online', last_checked_at = $5, ocr_pages = $8,"
        " text_pages = $9 WHERE id = $7",
        {pg::p(row.path), pg::p(row.filename), pg::p(row.modified_ns), pg::p(row.size_bytes), pg::p(row.now),
         pg::p(row.page_count), pg::p(*id), pg::p(static_cast<int64_t>(row.ocr_pages)),
         pg::p(static_cast<int64_t>(row.text_pages))});
    return *id;
  }

  void add_pages(int64_t file_id, const FileRow& row, const std::vector<std::pair<int, std::string>>& pages,
                 bool) override {
    // One statement for all pages of the file: a round trip per page would make the
    // network the bottleneck of a run. The order of the arrays is the order of the ids.
    std::string numbers = "{", contents = "{", words = "{";
    auto element = [](std::string& array, const std::string& v) {
      if (array.size() > 1) array += ',';
      array += '"';
      for (char ch : v) {
        if (ch == '"' || ch == '\\') array += '\\';
        array += ch;
      }
      array += '"';
    };
    const std::string filename_words = fts_word_text(row.filename);
    const std::string path_words = fts_word_text(row.path);
    for (const auto& [number, text] : pages) {
      if (numbers.size() > 1) numbers += ',';
      numbers += std::to_string(number);
      const std::string t = storable(text);
      element(contents, t);
      element(words, fts_word_text(t));
    }
    numbers += '}';
    contents += '}';
    words += '}';
    c_.exec(
        "INSERT INTO pages(file_id, page_number, content, words)"
        " SELECT $1, n, c, setweight(to_tsvector('kx_fold', $2), 'A') || setweight(to_tsvector('kx_fold', $3), 'B')"
        " || to_tsvector('kx_fold', w)"
        " FROM unnest($4::integer[], $5::text[], $6::text[]) WITH ORDINALITY AS t(n, c, w, o) ORDER BY o",
        {pg::p(file_id), pg::p(filename_words), pg::p(path_words), pg::p(numbers), pg::p(contents), pg::p(words)});
  }

  void commit() override { c_.commit(); }
  void rollback() noexcept override { c_.rollback(); }

  void record_failure(const FailedFile& f) override {
    c_.exec(
        "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, error)"
        " VALUES($1, $2, $5, $6, $3, 0, $4)"
        " ON CONFLICT(path) DO UPDATE SET error = excluded.error, indexed_at = excluded.indexed_at,"
        " modified_ns = CASE WHEN $7 THEN excluded.modified_ns ELSE files.modified_ns END,"
        " size_bytes = CASE WHEN $7 THEN excluded.size_bytes ELSE files.size_bytes END",
        {pg::p(f.path), pg::p(f.filename), pg::p(f.now), pg::p(storable(f.error)),
         pg::p(f.keep_status ? f.modified_ns : int64_t{0}), pg::p(f.keep_status ? f.size_bytes : int64_t{0}),
         pg::p(f.keep_status ? "true" : "false")});
  }

  std::vector<StoredRow> files_under(const std::string& prefix) override { return rows("files", prefix); }
  std::vector<StoredRow> deferred_under(const std::string& prefix) override { return rows("deferred_files", prefix); }

  void remove(const std::vector<StoredRow>& files, const std::vector<StoredRow>& deferred) override {
    c_.begin();
    for (const auto& [id, path] : files) {
      c_.exec("DELETE FROM pages WHERE file_id = $1", {pg::p(id)});
      c_.exec("DELETE FROM files WHERE id = $1", {pg::p(id)});
    }
    for (const auto& [id, path] : deferred) c_.exec("DELETE FROM deferred_files WHERE id = $1", {pg::p(id)});
    c_.commit();
  }

  std::optional<ScanState> scan_state(const std::string& root) override {
    auto root_value = meta(meta_root_key(root));
    if (!root_value) return std::nullopt;
    return ScanState{*root_value, meta(meta_resume_key(root))};
  }

  void save_scan_state(const ScanState& next, const std::optional<ScanState>& before) override {
    if (before && *before == next) return;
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

  // No substring index: word parts are a feature of the local index.
  bool substring_complete() override { return true; }
  void clear_substring_complete() override {}
  bool fill_substring(const std::function<bool()>&) override { return true; }

 private:
  std::vector<StoredRow> rows(const char* table, const std::string& prefix) {
    std::vector<pg::Param> params;
    pg::Result r = c_.exec(std::string("SELECT id, path FROM ") + table + " WHERE " +
                               pg_root_condition("path", prefix, params) + " ORDER BY id",
                           params);
    std::vector<StoredRow> out;
    for (int i = 0; i < r.rows(); ++i) out.emplace_back(r.int64(i, 0), r.text(i, 1));
    return out;
  }
  std::optional<std::string> meta(const std::string& key) {
    pg::Result r = c_.exec("SELECT value FROM search_meta WHERE key = $1", {pg::p(key)});
    if (!r.rows()) return std::nullopt;
    return r.text(0, 0);
  }
  void set_meta(const std::string& key, const std::string& value) {
    c_.exec("INSERT INTO search_meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            {pg::p(key), pg::p(value)});
  }

  pg::Connection& c_;
};

}  // namespace

std::unique_ptr<RunStore> make_pg_store(pg::Connection& c) { return std::make_unique<PgStore>(c); }

}  // namespace kx::index
