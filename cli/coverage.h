#pragma once
// kestrelynx-cli coverage: what the index holds of each root and why files are missing.
#include <string>
#include <vector>

#include "base/config.h"

namespace kx::cli {

struct CoverageArgs {
  std::vector<std::string> roots;  // --root; empty: the configured roots, else those indexed before
  bool json = false;
};

// Prints the report; 1 when no root is known at all.
int cmd_coverage(const base::Runtime& rt, const CoverageArgs& args);

}  // namespace kx::cli
