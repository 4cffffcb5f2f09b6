#pragma once
namespace kx::cli {
// The headless front end: index, search, stats. Returns the process result
// (0 success, 1 failure, 2 usage error).
int run_cli(int argc, char** argv);
}  // namespace kx::cli
