#pragma once
// The statements a run writes a file's row and pages into the team index with.

namespace kx::index {

// A new file's row, its pages and the words new to the list in one statement; the row's
// id was taken from the table's sequence beforehand. Answers 1 when the row went in, 0
// when the path was taken in the meantime (then no page went in either).
constexpr const char* kNewFileSql =
    "WITH f AS (INSERT INTO files(id, path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
    " last_checked_at, ocr_pages, text_pages, access_id) VALUES($1, $9, $10, $11, $12, $13, $14, 'online', $13, $15,"
    " $16, $17) ON CONFLICT(path) DO NOTHING RETURNING id),"
    " listed AS (INSERT INTO word_list(word, stem) SELECT w, NULLIF(s, '')"
    " FROM unnest($7::text[], $8::text[]) AS l(w, s) ON CONFLICT (word) DO NOTHING),"
    " written AS (INSERT INTO pages(file_id, page_number, content, words)"
    " SELECT f.id, n, c, h.v || to_tsvector('kx_fold', w)"
    " FROM f, (SELECT setweight(to_tsvector('kx_fold', $2), 'A') || setweight(to_tsvector('kx_fold', $3), 'B') AS v) h,"
    " unnest($4::integer[], $5::text[], $6::text[]) WITH ORDINALITY AS t(n, c, w, o) ORDER BY o)"
    " SELECT count(*) FROM f";

// The pages of a file whose row is written: the same words, without the row.
constexpr const char* kPagesSql =
    "WITH listed AS (INSERT INTO word_list(word, stem) SELECT w, NULLIF(s, '')"
    " FROM unnest($7::text[], $8::text[]) AS l(w, s) ON CONFLICT (word) DO NOTHING)"
    " INSERT INTO pages(file_id, page_number, content, words)"
    " SELECT $1, n, c, h.v || to_tsvector('kx_fold', w)"
    " FROM (SELECT setweight(to_tsvector('kx_fold', $2), 'A') || setweight(to_tsvector('kx_fold', $3), 'B') AS v) h,"
    " unnest($4::integer[], $5::text[], $6::text[]) WITH ORDINALITY AS t(n, c, w, o) ORDER BY o";

}  // namespace kx::index
