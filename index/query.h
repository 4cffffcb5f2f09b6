#pragma once
// How the words a user types become FTS5 match expressions: every term a word
// beginning (or, for word parts, a piece anywhere in a word), each with the usual
// German spellings of its umlauts and ß.
#include <string>
#include <vector>

namespace kx::index {

// The term itself first, then its other spellings: "strasse" -> straße, "mueller" ->
// müller, "müller" -> mueller, "koeln" -> köln. An umlaut pair that ends the term is
// left alone ("mue" would otherwise find every word beginning with "mu"), and so is
// the "ue" of qu, eu and au (Quelle, neue, Bauer). At most 16 spellings per term.
std::vector<std::string> spelling_variants(const std::string& term);

// Every term as word beginning, each with its spellings when `variants` is on:
// ("strasse"* OR "straße"*) AND "köln"*.
std::string word_match(const std::vector<std::string>& terms, bool variants);

// Every term as a piece of text (the substring index): ("nummer" OR …) AND …
std::string substring_match(const std::vector<std::string>& terms, bool variants);

// The terms and all their spellings, for marking snippets and framing hits.
std::vector<std::string> with_variants(const std::vector<std::string>& terms);

}  // namespace kx::index
