#pragma once
// Where the walk of each root goes on. A run bounded by its scan limit stops part-way
// through a large tree; the next run continues after the last file that run finished,
// so that every file of the tree is reached in turn instead of the same first files
// again and again. Each index keeps it beside its files (RunStore::scan_state).
#include <optional>
#include <string>

namespace kx::index {

struct ScanState {
  std::string root;  // absolute, normalised
  // Stored path of the last file whose window a bounded run finished; absent once a run
  // has covered the whole tree.
  std::optional<std::string> resume_after;

  bool operator==(const ScanState&) const = default;
};

}  // namespace kx::index
