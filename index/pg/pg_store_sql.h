#pragma once
// The statements a run writes a file's row and pages into the team index with.

namespace kx::index {

// The words new to the list, and the file's pages with their words: the file name's
// (weight A) and the path's (B) with each page's own. Shared by both statements below.
#define KX_LISTED_WORDS                                                                 \
  "listed AS (INSERT INTO word_list(word, stem) SELECT w, NULLIF(s, '')"                \
  " FROM unnest($7::text[], $8::text[]) AS l(w, s) ON CONFLICT (word) DO NOTHING)"
#define KX_PAGES_OF(file_id, from)                                                      \
  " INSERT INTO pages(file_id, page_number, content, words)"                            \
  " SELECT " file_id ", n, c, h.v || to_tsvector('kx_fold', w)"                         \
  " FROM " from "(SELECT setweight(to_tsvector('kx_fold', $2), 'A') ||"                 \
  " setweight(to_tsvector('kx_fold', $3), 'B') AS v) h,"                                \
  " unnest($4::integer[], $5::text[], $6::text[]) WITH ORDINALITY AS t(n, c, w, o) ORDER BY o"

// A new file's row, its pages and the words new to the list in one statement; the row's
// id was taken from the table's sequence beforehand. Answers 1 when the row went in, 0
// when the path was taken in the meantime (then no page went in either).
constexpr const char* kNewFileSql =
    "WITH f AS (INSERT INTO files(id, path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
    " last_checked_at, ocr_pages, text_pages, access_id) VALUES($1, $9, $10, $11, $12, $13, $14, 'online', $13, $15,"
    " $16, $17) ON CONFLICT(path) DO NOTHING RETURNING id), " KX_LISTED_WORDS
    ", written AS (" KX_PAGES_OF("f.id", "f, ") ") SELECT count(*) FROM f";

// The pages of a file whose row is written: the same words, without the row.
constexpr const char* kPagesSql = "WITH " KX_LISTED_WORDS KX_PAGES_OF("$1", "");

#undef KX_PAGES_OF
#undef KX_LISTED_WORDS

}  // namespace kx::index
