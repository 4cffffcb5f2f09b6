#pragma once
// The SQLite file's word index: its consistency, its repair from the page text kept in
// the substring index, and the checkpoint that tidies the file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "index/backend.h"
#include "index/sqlite/pdf_index.h"

namespace kx::index {

struct Checkpoint {
  int busy = 0, log = 0, checkpointed = 0;
};

inline constexpr const char* kNoStoredText = "Kein gespeicherter Seitentext für eine automatische Reparatur verfügbar.";

Health word_index_health(const PdfIndex& index);

// Copies the page rows kept in the substring index back into the word index in
// batches of 5000. Word-index rows of files that the substring index does not cover
// stay; files whose pages are in neither index afterwards get modified_ns 0 and no
// pages, so the next indexing run writes them again. Returns the number of copied rows.
long long repair_word_index_from_trigram(const PdfIndex& index,
                                         const std::function<void(long long copied, long long total)>& progress = {});

struct OptimizeResult {
  Checkpoint before, after;
};
OptimizeResult optimize_database(const PdfIndex& index);

}  // namespace kx::index
