#pragma once
// What one user keeps beside the index: the searches typed and the pages marked as
// favourites. They stay in the SQLite file of the user's data folder whichever index
// the searches read.
#include <filesystem>
#include <string>
#include <vector>

#include "index/index_types.h"
#include "index/sqlite/sqlite.h"

namespace kx::index {

class UserLists {
 public:
  // Creates the two tables where they are missing; holds no open connection afterwards.
  explicit UserLists(std::filesystem::path db_path);

  // Keeps the last 100 searches; lists the last 30 different ones, newest first.
  void add_history(const std::string& query);
  std::vector<std::string> history();

  // A page is a favourite once, however often it is marked.
  void add_favorite(const std::string& path, int page_number);
  std::vector<Favorite> favorites();
  void remove_favorite(const std::string& path, int page_number);

 private:
  db::Connection connect() const;
  std::filesystem::path db_path_;
};

}  // namespace kx::index
