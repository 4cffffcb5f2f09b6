#pragma once
// The usual German spellings of the words a user types (umlauts and ß), which every
// index turns into its own match expression.
#include <string>
#include <vector>

namespace kx::index {

// The term itself first, then its other spellings: "strasse" -> straße, "mueller" ->
// müller, "müller" -> mueller, "koeln" -> köln. An umlaut pair that ends the term is
// left alone ("mue" would otherwise find every word beginning with "mu"), and so is
// the "ue" of qu, eu and au (Quelle, neue, Bauer). At most 16 spellings per term.
std::vector<std::string> spelling_variants(const std::string& term);

// The terms and all their spellings, for marking snippets and framing hits.
std::vector<std::string> with_variants(const std::vector<std::string>& terms);

}  // namespace kx::index
