#pragma once
// What an earlier version stored in the team index, brought up to today's form where that
// needs no PDF, a step at a time in transactions of their own; false when `go_on` said
// stop (the next run goes on where this one stopped).
#include <functional>
#include <optional>
#include <string>

#include "index/pg/pg.h"

namespace kx::index {

// The entries of search_meta.
std::optional<std::string> pg_meta(pg::Connection& c, const std::string& key);
void pg_set_meta(pg::Connection& c, const std::string& key, const std::string& value);

// Accents drawn apart, joined to their letters in the stored pages and their words.
bool pg_join_stored_accents(pg::Connection& c, const std::function<bool()>& go_on);
// The list of words for word forms, made from the lexemes of pages stored before it.
bool pg_fill_word_list(pg::Connection& c, const std::function<bool()>& go_on);

}  // namespace kx::index
