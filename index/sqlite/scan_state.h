#pragma once
// Where the walk of each root goes on, kept in search_meta of the SQLite file, one
// entry per root.
#include <optional>
#include <string>
#include <vector>

#include "index/scan_state.h"
#include "index/sqlite/sqlite.h"

namespace kx::index {

std::optional<ScanState> read_scan_state(db::Connection& c, const std::string& root);
// Writes the entry only when it differs from `before`, so that a run over an unchanged
// tree leaves the database untouched.
void write_scan_state(db::Connection& c, const ScanState& state, const std::optional<ScanState>& before);
// Every root a run has walked, in the order of their keys.
std::vector<ScanState> scan_states(db::Connection& c);

}  // namespace kx::index
