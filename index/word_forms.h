#pragma once
// German word forms and word parts, shared by every index: a typed word finds the other
// forms of its word ("Verträge" finds "Vertrag", "schönen" finds "schön") through the
// stem the Snowball German stemmer gives it, and, when asked, the stored words that
// hold it as a part ("vertrag" finds "Mietvertrag"). Both work on the list of distinct
// words an index keeps beside its pages, so the page index itself stays as it is.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::index {

// A word as a word list keeps it: lower case, diacritics removed ("Verträge" ->
// "vertrage"); ß stays.
std::string folded_word(std::string_view word);

// The stem of a folded word ("vertrage" -> "vertrag", "vertrag" -> "vertrag"); empty
// when the word is not one to stem (it holds a digit, or is shorter than three letters).
std::string word_stem(std::string_view folded);

// Whether a stored word begins with a typed one, ß and ss taken as the same (the spelling
// variants of a typed word search both): such a word is found as a word beginning
// already and is no other form of it.
bool begins_with_word(std::string_view stored, std::string_view typed);

// A letter without its marks: "ä" -> "a", "É" -> "E"; other characters stay.
char32_t base_letter(char32_t c);

// A piece shorter than this is no word part worth looking for: it lies in too many words.
constexpr size_t kShortestWordPart = 4;
// At most this many stored words stand for one word part, and this many for one stem.
constexpr size_t kMostWordsPerPart = 200;
constexpr size_t kMostWordsPerStem = 100;

// How well a stored word that holds `piece` fits as a word part: the head of a compound
// ("Mietvertrag" for "vertrag") before a piece inside a word ("Vertragsende" is found
// as a word beginning anyway).
bool is_head_part(std::string_view word, std::string_view piece);

// The words a typed word stands for beyond its own word beginnings: the other forms of
// its word, and with word parts the words that hold it. `capped` names the pieces
// whose words were cut at kMostWordsPerPart.
struct WordExpansion {
  std::vector<std::string> forms;  // same stem; ranked below the word as typed
  std::vector<std::string> heads;  // compounds ending in the word
  std::vector<std::string> inner;  // the word anywhere else inside; ranked last
  std::vector<std::string> capped;
  bool empty() const { return forms.empty() && heads.empty() && inner.empty(); }
};

// What a typed word (one spelling of it) stands for beyond its word beginnings.
using WordExpander = std::function<const WordExpansion&(const std::string& spelling)>;

// How far a word reaches: as typed, with its forms and the compounds it ends, or
// with every word that holds it as well.
enum class WordReach { AsTyped, FormsAndHeads, Everything };

// German note for pieces whose words were cut.
std::string capped_note(const std::vector<std::string>& pieces);

}  // namespace kx::index
