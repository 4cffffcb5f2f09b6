#pragma once
// The set of words a run has met, kept in one block of text with a table of positions:
// about 25 bytes a word, where a hash set of strings took 70 (a node, a string, the
// allocator's share of each), and a lookup reads two places instead of a chain.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::index {

class WordSet {
 public:
  // True when `word` was not in the set (it is now).
  bool insert(std::string_view word);
  bool contains(std::string_view word) const;
  size_t size() const { return count_; }
  // Memory held, in bytes.
  size_t bytes() const { return text_.capacity() + slots_.capacity() * sizeof(uint64_t); }
  void clear();
  // A point to come back to, and coming back: the words inserted since are forgotten.
  size_t mark() const { return text_.size(); }
  void forget_since(size_t mark);

 private:
  // Where `word` is, or the empty slot where it would go.
  size_t find_slot(std::string_view word, uint64_t hash) const;
  std::string_view word_at(uint32_t offset) const;
  void grow();
  void place(uint32_t offset, uint64_t hash);

  // Each word: its length in 4 bytes, then its bytes.
  std::string text_;
  // The word's hash above, its offset in text_ plus one below; 0 is an empty slot.
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

}  // namespace kx::index
