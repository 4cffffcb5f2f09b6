#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "index/sqlite/word_set.h"

using kx::index::WordSet;

namespace {
std::string word(int i) { return "wort" + std::to_string(i * 7919) + (i % 3 ? "ä" : ""); }
}  // namespace

TEST(WordSet, HoldsEveryWordOnceThroughItsGrowthAndForgetsBackToAMark) {
  WordSet set;
  EXPECT_FALSE(set.contains("a"));
  std::unordered_set<std::string> expected;
  for (int i = 0; i < 50000; ++i) {
    EXPECT_TRUE(set.insert(word(i))) << i;
    expected.insert(word(i));
  }
  EXPECT_FALSE(set.insert(word(123)));  // already there, also after the table grew
  EXPECT_TRUE(set.insert(""));          // a word of no letters is a word like others
  EXPECT_FALSE(set.insert(""));
  EXPECT_EQ(set.size(), 50001u);
  for (int i = 0; i < 50000; i += 97) EXPECT_TRUE(set.contains(word(i))) << i;
  EXPECT_FALSE(set.contains("wort"));  // a beginning of words held is not held
  EXPECT_FALSE(set.contains(word(50000)));

  // The words of a file whose writing failed: forgotten, the others kept.
  const size_t mark = set.mark();
  for (int i = 50000; i < 60000; ++i) EXPECT_TRUE(set.insert(word(i)));
  EXPECT_FALSE(set.insert(word(7)));
  set.forget_since(mark);
  EXPECT_EQ(set.size(), 50001u);
  EXPECT_FALSE(set.contains(word(50000)));
  EXPECT_FALSE(set.contains(word(59999)));
  for (const auto& w : expected) ASSERT_TRUE(set.contains(w)) << w;
  EXPECT_TRUE(set.insert(word(55555)));  // and can be met again
  set.forget_since(set.mark());          // nothing since: nothing changes
  EXPECT_TRUE(set.contains(word(55555)));

  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(word(1)));
  EXPECT_TRUE(set.insert(word(1)));
}
