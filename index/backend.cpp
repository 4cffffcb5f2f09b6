/*
 * Writes a health result as JSON and judges from bare counts whether the word index covers the
 * indexed pages.
 */
#include "index/backend.h"

namespace kx::index {

nlohmann::ordered_json Health::to_json() const {
  nlohmann::ordered_json j;
  j["healthy"] = healthy;
  j["fts_rows"] = fts_rows;
  j["indexed_pages"] = indexed_pages;
  j["files"] = files;
  // Absent when unset, like an empty damage list, so readers must test for the key.
  if (error) j["error"] = *error;
  if (!damage.empty()) j["damage"] = damage;
  return j;
}

bool pages_agree(long long fts_rows, long long indexed_pages, long long files) {
  // Surplus rows pass: for 10 pages, 12 rows agree and 9 do not; 3 files with 0 rows fail even at
  // 0 pages.
  return (files == 0 && fts_rows == 0) || (fts_rows > 0 && (indexed_pages == 0 || fts_rows >= indexed_pages));
}

}  // namespace kx::index
