/*
 * Stores words end to end in one string and finds them through an open-addressing hash table that
 * holds positions instead of pointers. Because words are only appended, a text length serves as a
 * mark, and cutting back to it forgets the newer ones.
 */
#include "index/sqlite/word_set.h"

#include <cstring>
#include <functional>
#include <stdexcept>

namespace kx::index {

namespace {

uint64_t hash_of(std::string_view word) { return std::hash<std::string_view>{}(word); }

uint32_t high(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

std::string_view WordSet::word_at(uint32_t offset) const {
  uint32_t length = 0;
  // Copied out because a length may start at an unaligned offset. The view returned holds only
  // until text_ changes.
  std::memcpy(&length, text_.data() + offset, sizeof length);
  return {text_.data() + offset + sizeof length, length};
}

size_t WordSet::find_slot(std::string_view word, uint64_t hash) const {
  // The size is a power of two (1024, then doubled), so the mask replaces a modulo. The probe ends
  // only if the table has an empty slot, which insert() ensures by growing early.
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (high(slot) == high(hash) && word_at(static_cast<uint32_t>(slot) - 1) == word) return i;
  }
}

// Does not look for duplicates: the callers pass words already known to be distinct.
void WordSet::place(uint32_t offset, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  // The plus one keeps offset 0 apart from an empty slot, even when the upper hash half is 0.
  slots_[i] = (static_cast<uint64_t>(high(hash)) << 32) | (static_cast<uint64_t>(offset) + 1);
}

void WordSet::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    const uint32_t offset = static_cast<uint32_t>(slot) - 1;
    // Hashed again because a slot keeps only the upper half, while the position comes from the low
    // bits.
    place(offset, hash_of(word_at(offset)));
  }
}

bool WordSet::contains(std::string_view word) const {
  if (slots_.empty()) return false;
  return slots_[find_slot(word, hash_of(word))] != 0;
}

bool WordSet::insert(std::string_view word) {
  // Kept below three quarters full, so that a miss ends after a few slots.
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  // Looked up after growing, which moves the slots. With 1024 slots, the 769th word triggers it:
  // 769 * 4 = 3076 exceeds 3072.
  const uint64_t hash = hash_of(word);
  const size_t i = find_slot(word, hash);
  if (slots_[i] != 0) return false;
  // Offsets are 32 bits; the caller starts afresh long before (a run's words are a few MiB).
  if (text_.size() + sizeof(uint32_t) + word.size() >= UINT32_MAX) throw std::length_error("WordSet voll");
  const uint32_t offset = static_cast<uint32_t>(text_.size());
  const uint32_t length = static_cast<uint32_t>(word.size());
  text_.append(reinterpret_cast<const char*>(&length), sizeof length);
  text_.append(word);
  slots_[i] = (static_cast<uint64_t>(high(hash)) << 32) | (static_cast<uint64_t>(offset) + 1);
  ++count_;
  return true;
}

void WordSet::clear() {
  // Swapped with empty ones to release the memory, as bytes() counts capacity.
  std::string().swap(text_);
  std::vector<uint64_t>().swap(slots_);
  count_ = 0;
}

void WordSet::forget_since(size_t mark) {
  if (mark >= text_.size()) return;
  // Rare (a file whose writing failed): the table is laid out again from the words kept.
  text_.resize(mark);
  // Slots cannot be emptied singly: a gap would cut the probe path to words placed beyond it.
  std::fill(slots_.begin(), slots_.end(), 0);
  count_ = 0;
  for (size_t offset = 0; offset < text_.size(); ++count_) {
    const std::string_view word = word_at(static_cast<uint32_t>(offset));
    place(static_cast<uint32_t>(offset), hash_of(word));
    offset += sizeof(uint32_t) + word.size();
  }
}

}  // namespace kx::index
