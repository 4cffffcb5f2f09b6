#pragma once
// The SQLite file's word index: its consistency, its repair from the page text kept in
// the substring index, and the checkpoint that tidies the file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// SQLite's quick check of the file and the word indexes' integrity checks; the damage
// found, in German (empty: none).
std::vector<std::string> storage_damage(const PdfIndex& index);

// Builds a new file from what the damaged one can still give (files, pages, history,
// favourites, files put off), marks every file whose pages did not all come across to
// be read again, keeps the damaged file as "pdf_index.db.defekt-…" and puts the new one
// in its place. Returns what it says to the user. Nothing may hold the file meanwhile.
std::vector<std::string> rebuild_damaged_index(const fs::path& db_path);

struct OptimizeResult {
  Checkpoint before, after;
};
OptimizeResult optimize_database(const PdfIndex& index);

}  // namespace kx::index
