#pragma once
// Where the walk of each root goes on. A run bounded by its scan limit stops part-way
// through a large tree; the next run continues after the last file that run finished,
// so that every file of the tree is reached in turn instead of the same first files
// again and again. Kept in search_meta, one entry per root.
#include <optional>
#include <string>
#include <vector>

#include "index/sqlite.h"

namespace kx::index {

struct ScanState {
  std::string root;  // absolute, normalised
  // Stored path of the last file whose window a bounded run finished; absent once a run
  // has covered the whole tree.
  std::optional<std::string> resume_after;

  bool operator==(const ScanState&) const = default;
};

std::optional<ScanState> read_scan_state(db::Connection& c, const std::string& root);
// Writes the entry only when it differs from `before`, so that a run over an unchanged
// tree leaves the database untouched.
void write_scan_state(db::Connection& c, const ScanState& state, const std::optional<ScanState>& before);
// Every root a run has walked, in the order of their keys.
std::vector<ScanState> scan_states(db::Connection& c);

}  // namespace kx::index
