#pragma once
// The list of distinct words of the local index, for word forms and word parts: every
// word as the word index keeps it (its own tokenizer cuts and folds it), its German
// stem where that differs, and a trigram index over the words for word parts.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "index/sqlite/sqlite.h"
#include "index/sqlite/word_set.h"
#include "index/word_forms.h"

namespace kx::index {

// The word index's own tokenizer (unicode61, diacritics removed), borrowed from the
// connection: the words it gives are exactly the index's tokens.
class WordCutter {
 public:
  explicit WordCutter(db::Connection& c);
  ~WordCutter();
  WordCutter(const WordCutter&) = delete;
  WordCutter& operator=(const WordCutter&) = delete;
  void each(std::string_view text, const std::function<void(std::string_view)>& word) const;
  std::vector<std::string> words(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The tables of the list; called inside the schema's transaction.
void create_word_list(db::Connection& c, bool new_index);

// Gathers the words of the files a run writes that the list lacks, and lists them
// some files later: listed file by file, each commit rewrote the leaves of the list's
// index that its new words fell into, most of a run's writes. Words gathered but not
// yet listed when a run is killed are found again from the word index's vocabulary
// (`kWordsBehindKey`, `fill_word_list`).
class WordListWriter {
 public:
  explicit WordListWriter(db::Connection& c);
  // The words of one file's pages the list lacks, held until settle().
  void gather(const std::string& filename, const std::string& path,
              const std::vector<std::pair<int, std::string>>& pages);
  // Whether the file gathered last brought words the list lacks.
  bool gathered_new() const { return !open_.empty(); }
  // The file's transaction ended: its words wait to be listed, or are forgotten.
  void settle(bool committed);
  bool has_pending() const { return !pending_.empty(); }
  // Enough words wait, or they have waited long enough, for a search to miss them.
  bool listing_due() const;
  // Lists the waiting words inside the caller's transaction; listed() once it committed.
  void list_pending();
  void listed();
  // gather, settle, list_pending and listed at once, inside the caller's transaction.
  void add(const std::string& filename, const std::string& path,
           const std::vector<std::pair<int, std::string>>& pages);

 private:
  db::Connection& c_;
  WordCutter cutter_;
  db::Statement insert_;
  // Every word listed, waiting or of the open file, so most words of the next file
  // cost one lookup.
  WordSet known_;
  size_t open_mark_ = 0;  // where the open file's words begin in known_
  std::vector<std::string> open_;
  std::vector<std::string> pending_;
  std::chrono::steady_clock::time_point pending_since_;
};

// Set in search_meta while a run holds words it has not listed yet.
inline constexpr const char* kWordsBehindKey = "word_list_behind";

// Lists the words of pages stored before the list existed, from the word index's own
// vocabulary, in small steps; false when `go_on` said stop (the next run goes on).
bool fill_word_list(db::Connection& c, const std::function<bool()>& go_on);
bool word_list_complete(db::Connection& c);

// What a typed word stands for in this index beyond its word beginnings.
WordExpansion expand_word(db::Connection& c, const WordCutter& cutter, const std::string& typed, bool parts);

}  // namespace kx::index
