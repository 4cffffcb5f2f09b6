#pragma once
#include <filesystem>
#include <functional>
#include <optional>

#include "base/config.h"

namespace kx::cli {

// The process's start-up, given the data folder of --data when there is one. The
// command line reads its arguments first, so that --help needs no data folder.
using Startup = std::function<base::Runtime(const std::optional<std::filesystem::path>& data_dir)>;

// The headless front end: index, search, stats. Returns the process result
// (0 success, 1 failure, 2 usage error).
int run_cli(int argc, char** argv, const Startup& startup);

}  // namespace kx::cli
