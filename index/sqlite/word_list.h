#pragma once
// The list of distinct words of the local index, for word forms and word parts: every
// word as the word index keeps it (its own tokenizer cuts and folds it), its German
// stem where that differs, and a trigram index over the words for word parts.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/sqlite/sqlite.h"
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

// Adds the words of a file's pages that the list lacks, inside the caller's transaction.
class WordListWriter {
 public:
  explicit WordListWriter(db::Connection& c);
  void add(const std::string& filename, const std::string& path,
           const std::vector<std::pair<int, std::string>>& pages);

 private:
  db::Connection& c_;
  WordCutter cutter_;
  db::Statement insert_;
  // Looked up by the tokenizer's pieces as they are, with no string made per word.
  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view w) const noexcept { return std::hash<std::string_view>{}(w); }
  };
  using Words = std::unordered_set<std::string, WordHash, std::equal_to<>>;
  // Words this writer knows to be listed, so most words of the next file cost no lookup.
  Words known_;
};

// Lists the words of pages stored before the list existed, from the word index's own
// vocabulary, in small steps; false when `go_on` said stop (the next run goes on).
bool fill_word_list(db::Connection& c, const std::function<bool()>& go_on);
bool word_list_complete(db::Connection& c);

// What a typed word stands for in this index beyond its word beginnings.
WordExpansion expand_word(db::Connection& c, const WordCutter& cutter, const std::string& typed, bool parts);

}  // namespace kx::index
