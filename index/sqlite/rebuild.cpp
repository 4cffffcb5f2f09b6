// A damaged index file: found by SQLite's own checks, rebuilt into a new file from what
// can still be read. The index is a copy of what the PDFs say, so what is lost is read
// again from them; the lists users made (history, favourites) are kept where readable.
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "index/sqlite/health.h"
#include "index/sqlite/user_lists.h"
#include "index/sqlite/word_list.h"
#include "platform/u8path.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::index {

namespace {

constexpr int64_t kChunk = 500;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> columns_of(db::Connection& c, const std::string& schema, const std::string& table) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT name FROM pragma_table_info(" + quoted(table) + ", " + quoted(schema) + ")");
  while (st.step()) out.push_back(st.text(0));
  return out;
}

struct Copied {
  int64_t rows = 0, lost_chunks = 0;
};

// Copies the rows of `table` the old file can still give, chunk by chunk of row ids;
// where a chunk cannot be read to its end, the rest of it is tried row by row, and a row
// that cannot be read is left. Reading and writing are apart: a failed read must not
// half-write the new file's word index. Each value crosses as its SQL literal. Two
// connections: after a failed read of a word index, the same connection cannot write
// another of that name.
Copied copy_readable(db::Connection& old, db::Connection& c, const std::string& table, std::vector<std::string> columns) {
  Copied out;
  if (columns.empty()) {
    const auto old_cols = columns_of(old, "main", table), new_cols = columns_of(c, "main", table);
    for (const auto& col : new_cols)
      if (std::find(old_cols.begin(), old_cols.end(), col) != old_cols.end()) columns.push_back(col);
  }
  if (columns.empty()) return out;
  std::string list, literals;
  for (const auto& col : columns) {
    list += (list.empty() ? "" : ", ") + col;
    literals += ", quote(" + col + ")";
  }
  int64_t top = 0;
  try {
    auto st = old.prepare("SELECT max(rowid) FROM " + table);
    if (st.step()) top = st.int64(0);
  } catch (const std::exception&) {
    top = 10000000;  // the table's end cannot be read: its row ids are walked far enough
  }
  const std::string read = "SELECT rowid" + literals + " FROM " + table + " WHERE rowid BETWEEN ?1 AND ?2";
  auto write = [&](const std::vector<std::string>& values) {
    std::string sql = "INSERT OR IGNORE INTO main." + table + "(rowid, " + list + ") VALUES(";
    for (size_t i = 0; i < values.size(); ++i) sql += (i ? ", " : "") + values[i];
    c.exec(sql + ")");
    out.rows += c.changes();
  };
  for (int64_t from = 0; from <= top; from += kChunk) {
    const int64_t to = from + kChunk - 1;
    std::vector<std::vector<std::string>> rows;
    int64_t next = from;
    bool whole = false;
    try {
      auto st = old.prepare(read);
      st.bind(1, from).bind(2, to);
      while (st.step()) {
        std::vector<std::string> values;
        for (size_t k = 0; k <= columns.size(); ++k) values.push_back(st.text(static_cast<int>(k)));
        next = st.int64(0) + 1;
        rows.push_back(std::move(values));
      }
      whole = true;
    } catch (const std::exception&) {
    }
    bool lost = false;
    for (int64_t id = next; !whole && id <= to && id <= top; ++id) {
      try {
        auto st = old.prepare(read);
        st.bind(1, id).bind(2, id);
        if (st.step()) {
          std::vector<std::string> values;
          for (size_t k = 0; k <= columns.size(); ++k) values.push_back(st.text(static_cast<int>(k)));
          rows.push_back(std::move(values));
        }
      } catch (const std::exception&) {
        lost = true;
      }
    }
    for (const auto& values : rows) write(values);
    out.lost_chunks += lost;
  }
  return out;
}


// A database file's journal beside it (and with `file` the file itself).
void remove_journal(const fs::path& db, bool file = false) {
  std::error_code ec;
  if (file) fs::remove(db, ec);
  for (const char* tail : {"-wal", "-shm", "-journal"}) {
    fs::path p = db;
    p += tail;
    fs::remove(p, ec);
  }
}

}  // namespace

std::vector<std::string> storage_damage(const PdfIndex& index) {
  std::vector<std::string> out;
  try {
    db::Connection c = index.connect();
    try {
      auto st = c.prepare("PRAGMA quick_check(20)");
      while (st.step())
        if (st.text(0) != "ok") out.push_back("Datenbank: " + st.text(0));
    } catch (const std::exception& e) {
      out.push_back(std::string("Datenbank: ") + e.what());
    }
    for (const std::string table : {"pdf_fts", "pdf_fts_tri"}) {
      try {
        c.exec("INSERT INTO " + table + "(" + table + ") VALUES('integrity-check')");
      } catch (const std::exception& e) {
        out.push_back("Wortindex " + table + ": " + e.what());
      }
    }
  } catch (const std::exception& e) {
    out.push_back(std::string("Datenbank nicht lesbar: ") + e.what());
  }
  return out;
}

std::vector<std::string> rebuild_damaged_index(const fs::path& db_path) {
  fs::path fresh = db_path;
  fresh += ".neu";
  remove_journal(fresh, true);
  { PdfIndex made(fresh); }
  { UserLists lists(fresh); }
  int64_t files = 0, files_read = 0, pages = 0, reread = 0, lost = 0, listed = 0;
  {
    db::Connection old(platform::u8text(db_path));
    db::Connection c(platform::u8text(fresh));
    c.exec("BEGIN IMMEDIATE");
    const Copied f = copy_readable(old, c, "files", {});
    const Copied p = copy_readable(old, c, "pdf_fts", {"file_id", "page_number", "filename", "path", "content"});
    const Copied h = copy_readable(old, c, "history", {});
    const Copied v = copy_readable(old, c, "favorites", {});
    const Copied d = copy_readable(old, c, "deferred_files", {});
    files_read = f.rows;
    pages = p.rows;
    listed = h.rows + v.rows;
    lost = f.lost_chunks + p.lost_chunks + h.lost_chunks + v.lost_chunks + d.lost_chunks;
    // A file whose pages did not all come across is read again by the next run.
    c.exec(
        "UPDATE files SET modified_ns = 0, page_count = 0 WHERE (error IS NULL OR error = '') AND page_count > "
        "(SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts.file_id = files.id)");
    reread = c.changes();
    c.exec("DELETE FROM pdf_fts WHERE file_id IN (SELECT id FROM files WHERE modified_ns = 0 AND page_count = 0)");
    c.exec("DELETE FROM search_meta WHERE key IN ('word_list', 'word_list_upto')");
    c.commit();
    fill_word_list(c, [] { return true; });
    auto st = c.prepare("SELECT COUNT(*) FROM files");
    if (st.step()) files = st.int64(0);
  }
  // The damaged file stays beside the new one, for whoever wants to look at it.
  fs::path kept = db_path;
  kept += ".defekt-" + timefmt::file_stamp_now();
  fs::rename(db_path, kept);
  remove_journal(db_path);  // the damaged file's, which the new one must not take for its own
  fs::rename(fresh, db_path);
  std::vector<std::string> lines = {
      fmt::format("Index neu aufgebaut aus dem Lesbaren: {} Dateien, {} Seiten, {} Einträge in Verlauf und Favoriten.",
                  text::group_thousands(files), text::group_thousands(pages), text::group_thousands(listed)),
  };
  if (reread > 0)
    lines.push_back(fmt::format("{} {} beim nächsten Indexieren neu gelesen.", text::group_thousands(reread),
                                reread == 1 ? "Datei wird" : "Dateien werden"));
  if (lost > 0 || files_read < files)
    lines.push_back(lost == 1 ? std::string("Ein Abschnitt des Index war nicht mehr lesbar; Dateien darin findet der "
                                            "nächste Lauf wieder.")
                              : fmt::format("{} Abschnitte des Index waren nicht mehr lesbar; Dateien darin findet der "
                                            "nächste Lauf wieder.",
                                            text::group_thousands(lost)));
  lines.push_back("Die beschädigte Datei bleibt als „" + platform::u8text(kept.filename()) + "“ erhalten.");
  for (const auto& l : lines) log::info("{}", l);
  return lines;
}

}  // namespace kx::index
