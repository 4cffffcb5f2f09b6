#pragma once
// The page index as the run and the searches see it, wherever it is kept: the SQLite
// file beside the program (PdfIndex) or the team index on PostgreSQL (PgIndex).
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/index_types.h"

namespace kx::index {

class PageIndex {
 public:
  virtual ~PageIndex() = default;
  virtual IndexRunResult index_folder(const std::filesystem::path& root, const ProgressCallback& progress,
                                      const IndexOptions& options) = 0;
  virtual std::pair<std::vector<SearchHit>, bool> search(const std::string& q, const std::string& folder = {},
                                                         std::optional<SearchDate> dfrom = std::nullopt,
                                                         std::optional<SearchDate> dto = std::nullopt,
                                                         int limit = 100, int offset = 0,
                                                         const SearchOptions& how = {}) = 0;
  virtual Stats stats() = 0;
  virtual void mark_root_offline(const std::filesystem::path& root) = 0;
  virtual void mark_root_online(const std::filesystem::path& root) = 0;
};

}  // namespace kx::index
