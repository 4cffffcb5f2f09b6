#pragma once
// The word-index check the desktop app runs at start and the command line's repair:
// the backend's own health check and repair, told to the user and to the status file.
#include <filesystem>
#include <functional>
#include <string>

#include "index/backend.h"

namespace kx::run {

// Shows its texts through `show` and writes the search_index keys of the runtime
// status to `status_file`. Never throws.
void search_index_check(index::Backend& index, const std::function<void(const std::string&)>& show,
                        const std::filesystem::path& status_file);

}  // namespace kx::run
