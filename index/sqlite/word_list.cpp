#include "index/sqlite/word_list.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "base/log.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/pdf_index.h"
#include "util/text.h"

namespace kx::index {

namespace {

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

int on_token(void* ctx, int, const char* token, int n, int, int) {
  (*static_cast<const std::function<void(std::string_view)>*>(ctx))(std::string_view(token, static_cast<size_t>(n)));
  return SQLITE_OK;
}

// A listed word stays as it is.
constexpr const char* kListWord = "INSERT INTO word_list(word, stem) VALUES(?1, ?2) ON CONFLICT(word) DO NOTHING";

// Lists `words` (kListWord), each with its stem where that differs, and puts the newly
// listed ones into the trigram index in one statement. Written word by word (as a
// trigger did), each insert made the full-text tables of the transaction write out what
// they hold so far: a tiny segment per word, merged again and again.
template <typename WordRange>
void list_words(db::Connection& c, db::Statement& insert, const WordRange& words) {
  int64_t before = 0;
  {
    auto last = c.prepare("SELECT coalesce(max(id), 0) FROM word_list");
    if (last.step()) before = last.int64(0);
  }
  for (const auto& word : words) {
    const std::string stem = word_stem(word);
    insert.bind(1, word);
    if (stem.empty() || stem == word) insert.bind_null(2);
    else insert.bind(2, stem);
    insert.run();
    insert.reset();
  }
  c.prepare("INSERT INTO word_list_tri(rowid, word) SELECT id, word FROM word_list WHERE id > ?1")
      .bind(1, before)
      .run();
}

}  // namespace

struct WordCutter::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tokenizer = nullptr;
};

WordCutter::WordCutter(db::Connection& c) : impl_(std::make_unique<Impl>()) {
  fts5_api* fts5 = fts5_of(c.raw());
  void* user = nullptr;
  if (!fts5 || fts5->xFindTokenizer(fts5, "unicode61", &user, &impl_->api) != SQLITE_OK)
    throw std::runtime_error("Der Wort-Tokenizer der Datenbank fehlt");
  // The options of the word index's own table.
  const char* args[] = {"remove_diacritics", "2"};
  if (impl_->api.xCreate(user, args, 2, &impl_->tokenizer) != SQLITE_OK)
    throw std::runtime_error("Der Wort-Tokenizer der Datenbank lässt sich nicht anlegen");
}

WordCutter::~WordCutter() {
  if (impl_->tokenizer) impl_->api.xDelete(impl_->tokenizer);
}

void WordCutter::each(std::string_view text, const std::function<void(std::string_view)>& word) const {
  if (text.empty()) return;
  impl_->api.xTokenize(impl_->tokenizer, const_cast<std::function<void(std::string_view)>*>(&word),
                       FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), on_token);
}

std::vector<std::string> WordCutter::words(std::string_view text) const {
  std::vector<std::string> out;
  each(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

void create_word_list(db::Connection& c, bool new_index) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS word_list (id INTEGER PRIMARY KEY, word TEXT NOT NULL UNIQUE, stem TEXT);"
      // Most words are their own stem; only the others need the index.
      "CREATE INDEX IF NOT EXISTS word_list_stem ON word_list(stem) WHERE stem IS NOT NULL;"
      // Only the row ids: the words themselves are in word_list.
      "CREATE VIRTUAL TABLE IF NOT EXISTS word_list_tri USING fts5(word, content='', tokenize='trigram case_sensitive 0');"
      // Left by the version before, which filled the trigram index row by row.
      "DROP TRIGGER IF EXISTS word_list_listed;");
  if (new_index) set_search_meta(c, "word_list", "complete");
}

WordListWriter::WordListWriter(db::Connection& c)
    : c_(c), cutter_(c), insert_(c.prepare(kListWord)) {}

void WordListWriter::gather(const std::string& filename, const std::string& path,
                            const std::vector<std::pair<int, std::string>>& pages) {
  // A long run meets millions of numbers and names; the memory stays bounded. Only
  // listed words are forgotten: the others must still be listed.
  constexpr size_t kMostKnown = 500000;
  constexpr size_t kMostBytes = size_t{32} << 20;
  if ((known_.size() > kMostKnown || known_.bytes() > kMostBytes) && pending_.empty() && open_.empty())
    known_.clear();
  if (open_.empty()) open_mark_ = known_.mark();
  auto take = [&](std::string_view w) {
    if (known_.insert(w)) open_.emplace_back(w);
  };
  cutter_.each(filename, take);
  cutter_.each(path, take);
  for (const auto& page : pages) cutter_.each(page.second, take);
}

void WordListWriter::settle(bool committed) {
  if (committed) {
    if (pending_.empty() && !open_.empty()) pending_since_ = std::chrono::steady_clock::now();
    pending_.insert(pending_.end(), std::make_move_iterator(open_.begin()), std::make_move_iterator(open_.end()));
  } else {
    known_.forget_since(open_mark_);
  }
  open_.clear();
}

bool WordListWriter::listing_due() const {
  // A few seconds of a run's files, or about a second's worth of a run's new words:
  // the listing's cost shrinks with the number of files it covers, a search's misses
  // (forms and parts of the newest words) grow with the time they wait.
  constexpr size_t kManyWords = 20000;
  constexpr auto kLongest = std::chrono::seconds(5);
  return pending_.size() >= kManyWords ||
         (!pending_.empty() && std::chrono::steady_clock::now() - pending_since_ >= kLongest);
}

void WordListWriter::list_pending() {
  std::sort(pending_.begin(), pending_.end());
  list_words(c_, insert_, pending_);
}

void WordListWriter::listed() { pending_.clear(); }

void WordListWriter::add(const std::string& filename, const std::string& path,
                         const std::vector<std::pair<int, std::string>>& pages) {
  gather(filename, path, pages);
  settle(true);
  list_pending();
  listed();
}

bool word_list_complete(db::Connection& c) { return search_meta(c, "word_list") == std::optional<std::string>("complete"); }

bool fill_word_list(db::Connection& c, const std::function<bool()>& go_on) {
  if (word_list_complete(c)) return true;
  // The vocabulary of the word index, read term by term in order.
  c.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.word_index_terms USING fts5vocab(main, pdf_fts, row)");
  constexpr int kBatch = 5000;
  std::string after = search_meta(c, "word_list_upto").value_or(std::string());
  auto read = c.prepare("SELECT term FROM temp.word_index_terms WHERE term > ?1 ORDER BY term LIMIT ?2");
  auto insert = c.prepare(kListWord);
  long listed = 0;
  for (;;) {
    if (!go_on()) return false;
    c.exec("BEGIN IMMEDIATE");
    read.bind(1, after).bind(2, kBatch);
    std::vector<std::string> terms;
    while (read.step()) terms.push_back(read.text(0));
    read.reset();
    list_words(c, insert, terms);
    const int n = static_cast<int>(terms.size());
    if (n > 0) after = terms.back();
    listed += n;
    if (n == 0) {
      set_search_meta(c, "word_list", "complete");
      c.exec("DELETE FROM search_meta WHERE key = 'word_list_upto'");
    } else {
      set_search_meta(c, "word_list_upto", after);
    }
    c.commit();
    if (n == 0) {
      if (listed) log::info("Wortliste für Wortformen und Wortteile angelegt: {} Wörter", listed);
      return true;
    }
  }
}

WordExpansion expand_word(db::Connection& c, const WordCutter& cutter, const std::string& typed, bool parts) {
  WordExpansion out;
  const std::vector<std::string> tokens = cutter.words(typed);
  // A typed word of several index words ("e-mail") is read as a phrase: no forms.
  if (tokens.size() != 1) return out;
  const std::string& word = tokens[0];
  std::unordered_set<std::string> seen;
  auto keep = [&](std::vector<std::string>& into, std::string w) {
    // Words that begin with the typed word are found as word beginnings already.
    if (begins_with_word(w, word) || !seen.insert(w).second) return;
    into.push_back(std::move(w));
  };
  const std::string stem = word_stem(word);
  if (!stem.empty()) {
    auto st = c.prepare("SELECT word FROM word_list WHERE stem = ?1 OR (word = ?1 AND stem IS NULL) LIMIT ?2");
    st.bind(1, stem).bind(2, static_cast<int64_t>(kMostWordsPerStem));
    while (st.step()) keep(out.forms, st.text(0));
  }
  if (parts && text::length(word) >= kShortestWordPart) {
    // More than the cap are read, so that the heads of compounds are kept before
    // pieces inside words when the cap cuts.
    constexpr int64_t kRead = 20 * static_cast<int64_t>(kMostWordsPerPart);
    auto st = c.prepare(
        "SELECT word FROM word_list WHERE id IN (SELECT rowid FROM word_list_tri WHERE word_list_tri MATCH ?1 LIMIT ?2)"
        " ORDER BY id");
    st.bind(1, fts_quote(word)).bind(2, kRead);
    std::vector<std::string> heads, inner;
    bool more = false;
    while (st.step()) {
      std::string w = st.text(0);
      // The trigram index also gives words that hold the trigrams apart, and words
      // that hold the piece only with other letters folded the same way.
      if (w.find(word) == std::string::npos || begins_with_word(w, word)) continue;
      (is_head_part(w, word) ? heads : inner).push_back(std::move(w));
    }
    size_t room = kMostWordsPerPart;
    if (heads.size() + inner.size() > room || static_cast<int64_t>(heads.size() + inner.size()) >= kRead) more = true;
    for (auto& w : heads)
      if (room > 0 && seen.insert(w).second) {
        out.heads.push_back(std::move(w));
        --room;
      }
    for (auto& w : inner)
      if (room > 0 && seen.insert(w).second) {
        out.inner.push_back(std::move(w));
        --room;
      }
    if (more) out.capped.push_back(word);
  }
  return out;
}

}  // namespace kx::index
