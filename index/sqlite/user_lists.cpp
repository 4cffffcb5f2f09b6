/*
 * Reads and writes a user's searches and favourite pages in SQLite. Each public call opens its own
 * connection, so an object carries nothing but the database path between calls.
 */
#include "index/sqlite/user_lists.h"

#include "platform/u8path.h"
#include "util/timefmt.h"

namespace kx::index {

UserLists::UserLists(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
  db::Connection c = connect();
  // The UNIQUE pair is what add_favorite relies on to drop a repeated mark.
  c.exec(
      "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY, query TEXT, used_at TEXT);"
      "CREATE TABLE IF NOT EXISTS favorites (id INTEGER PRIMARY KEY, path TEXT, page_number INTEGER, note TEXT,"
      " created_at TEXT, UNIQUE(path, page_number));");
}

db::Connection UserLists::connect() const { return db::Connection(platform::u8text(db_path_)); }

void UserLists::add_history(const std::string& query) {
  db::Connection c = connect();
  c.begin();
  c.prepare("INSERT INTO history(query, used_at) VALUES(?, ?)").bind(1, query).bind(2, timefmt::local_iso_now()).run();
  // Trims by id, not by time: with ids 1 to 101 stored, row 1 goes. The highest id survives, so
  // the next insert still gets a larger one.
  c.exec("DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 100)");
  c.commit();
}

std::vector<std::string> UserLists::history() {
  db::Connection c = connect();
  // A repeated query ranks by its latest use: stored at ids 3 and 9, it sorts as 9.
  auto st = c.prepare("SELECT query FROM history GROUP BY query ORDER BY MAX(id) DESC LIMIT 30");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

void UserLists::add_favorite(const std::string& path, int page_number) {
  db::Connection c = connect();
  // Marking a page again leaves the first created_at, so its place in favorites() stays.
  c.prepare("INSERT OR IGNORE INTO favorites(path, page_number, note, created_at) VALUES(?, ?, '', ?)")
      .bind(1, path)
      .bind(2, page_number)
      .bind(3, timefmt::local_iso_now())
      .run();
}

std::vector<Favorite> UserLists::favorites() {
  db::Connection c = connect();
  auto st = c.prepare("SELECT path, page_number, created_at FROM favorites ORDER BY created_at DESC");
  std::vector<Favorite> out;
  while (st.step()) out.push_back({st.text(0), static_cast<int>(st.int64(1)), st.text(2)});
  return out;
}

void UserLists::remove_favorite(const std::string& path, int page_number) {
  db::Connection c = connect();
  // A page that isn't marked matches no row, and nothing changes.
  c.prepare("DELETE FROM favorites WHERE path = ? AND page_number = ?").bind(1, path).bind(2, page_number).run();
}

}  // namespace kx::index
