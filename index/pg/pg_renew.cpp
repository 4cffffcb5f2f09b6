// The team index's text of earlier versions brought up to today's form.
#include "index/pg/pg_renew.h"

#include <cstdlib>

#include "base/log.h"
#include "index/pg/pg_text.h"
#include "index/word_forms.h"
#include "util/page_text.h"

namespace kx::index {

// Rewrites stored index data in batches that can be interrupted: one pass fills word_list from the
// lexemes of pages, the other rewrites page text with joined accents and rebuilds its words. Both
// keep their progress in search_meta, as a page id reached so far and a separate mark for
// completion. That id is committed in the same transaction as the batch it describes, so a stop or
// an error repeats no committed batch and skips none. Each pass opens its own transactions, so the
// caller must not have one open.
std::optional<std::string> pg_meta(pg::Connection& c, const std::string& key) {
  pg::Result r = c.exec("SELECT value FROM search_meta WHERE key = $1", {pg::p(key)});
  if (!r.rows()) return std::nullopt;
  return r.text(0, 0);
}

// Runs in the transaction the caller has open, which is what ties a progress entry to its batch.
void pg_set_meta(pg::Connection& c, const std::string& key, const std::string& value) {
  c.exec("INSERT INTO search_meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
         {pg::p(key), pg::p(value)});
}

// Lists the words of pages stored before the list existed, from the pages' own
// lexemes, a range of pages at a time.
bool pg_fill_word_list(pg::Connection& c, const std::function<bool()>& go_on) {
  if (pg_meta(c, "word_list") == std::optional<std::string>("complete")) return true;
  constexpr int64_t kBatch = 2000;
  int64_t after = 0;
  if (auto at = pg_meta(c, "word_list_upto")) after = std::atoll(at->c_str());
  // Read once, so pages added meanwhile cannot keep the loop running.
  const int64_t last = c.exec("SELECT COALESCE(max(id), 0) FROM pages").int64(0, 0);
  for (;;) {
    if (!go_on()) return false;
    c.begin();
    try {
      if (after < last) {
        // ts_stat takes a query as text; it holds two numbers of ours, nothing else.
        const std::string pages_sql = "SELECT words FROM pages WHERE id > " + std::to_string(after) +
                                      " AND id <= " + std::to_string(after + kBatch);
        pg::Result r = c.exec("SELECT word FROM ts_stat($1)", {pg::p(pages_sql)});
        std::string words = "{", stems = "{";
        for (int i = 0; i < r.rows(); ++i) {
          const std::string w = r.text(i, 0);
          const std::string stem = word_stem(w);
          pg::array_element(words, w);
          // An empty string stands for a word that is its own stem; the insert turns it into NULL.
          pg::array_element(stems, stem == w ? std::string() : stem);
        }
        c.exec(
            "INSERT INTO word_list(word, stem) SELECT w, NULLIF(s, '') FROM unnest($1::text[], $2::text[]) AS t(w, s)"
            " ON CONFLICT (word) DO NOTHING",
            {pg::p(words + "}"), pg::p(stems + "}")});
        // Steps by id, not by row count, so gaps in the ids only make a batch smaller. With last =
        // 4500 the passes end at 2000, 4000 and 6000, and a fourth writes the completion mark.
        after += kBatch;
        pg_set_meta(c, "word_list_upto", std::to_string(after));
      } else {
        pg_set_meta(c, "word_list", "complete");
      }
      c.commit();
    } catch (...) {
      c.rollback();
      throw;
    }
    if (after >= last && pg_meta(c, "word_list") == std::optional<std::string>("complete")) break;
  }
  log::info("Team-Index: Wortliste für Wortformen angelegt");
  return true;
}

bool pg_join_stored_accents(pg::Connection& c, const std::function<bool()>& go_on) {
  if (pg_meta(c, "accents_joined") == std::optional<std::string>("1")) return true;
  constexpr int kBatch = 500;
  int64_t after = 0;
  if (auto at = pg_meta(c, "accents_joined_upto")) after = std::atoll(at->c_str());
  long joined = 0;
  for (;;) {
    if (!go_on()) return false;
    c.begin();
    try {
      pg::Result r = c.exec(
          "SELECT p.id, p.content, f.filename, f.path FROM pages p JOIN files f ON f.id = p.file_id"
          " WHERE p.id > $1 ORDER BY p.id LIMIT $2",
          {pg::p(after), pg::p(kBatch)});
      for (int i = 0; i < r.rows(); ++i) {
        // Moves on for unchanged pages too, or a batch without accents to join would be read again
        // forever.
        after = r.int64(i, 0);
        const std::optional<std::string> fresh = text::joined_accents(r.text(i, 1));
        if (!fresh) continue;
        const std::string& renewed = *fresh;
        // The words as add_pages makes them: file name, path and text in their weights.
        c.exec(
            "UPDATE pages SET content = $2, words = setweight(to_tsvector('kx_fold', $3), 'A')"
            " || setweight(to_tsvector('kx_fold', $4), 'B') || to_tsvector('kx_fold', $5) WHERE id = $1",
            {pg::p(after), pg::p(renewed), pg::p(fts_word_text(r.text(i, 2))), pg::p(fts_word_text(r.text(i, 3))),
             pg::p(fts_word_text(renewed))});
        ++joined;
      }
      // Only an empty read proves the end: 1200 pages take batches of 500, 500 and 200, then a
      // fourth pass sets the mark.
      if (r.rows() == 0) pg_set_meta(c, "accents_joined", "1");
      else pg_set_meta(c, "accents_joined_upto", std::to_string(after));
      c.commit();
      if (r.rows() == 0) break;
    } catch (...) {
      c.rollback();
      throw;
    }
  }
  if (joined) log::info("Team-Index: getrennt gezeichnete Akzente in {} Seiten mit ihren Buchstaben verbunden", joined);
  return true;
}

}  // namespace kx::index
