#pragma once
// search_priority.json: while an interactive search runs, every indexing run in any
// process waits between files and pages. The signal expires after 120 seconds (counted
// from when the file was written, whatever expiry it names) and dies with its process,
// so neither a hung search nor a planted record stops indexing for good.
#include <filesystem>
#include <functional>

#include "util/event.h"

namespace kx::coord {

namespace fs = std::filesystem;

inline constexpr double kSearchPriorityLifetime = 120.0;

// Raises (active) or clears the signal for this process. Never reports a failure.
void set_search_priority(const fs::path& file, bool active, long generation = 0);

// True while the signal is raised; removes an expired record or one of a dead process.
bool search_priority_active(const fs::path& file);

// Waits while the signal is raised. True once no search has priority; false when
// `cancel` is set during the wait. `on_paused` is called at most once per call, when
// the signal is first found raised.
bool wait_for_search_priority(const fs::path& file, const Event* cancel = nullptr,
                              const std::function<void()>& on_paused = {});

}  // namespace kx::coord
