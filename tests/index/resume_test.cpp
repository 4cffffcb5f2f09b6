// Runs bounded by a scan limit smaller than the tree: each goes on where the last one
// stopped, so that every file is reached in turn.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "index/paths.h"
#include "index/sqlite/pdf_index.h"
#include "index/scan.h"
#include "index/sqlite/scan_state.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

class Resume : public testkit::IndexedRoot {
 protected:
  index::IndexRunResult run(long scan_limit, long batch_limit = 0) {
    auto o = full_run();
    o.scan_limit = scan_limit;
    o.batch_limit = batch_limit;
    return idx().index_folder(root_, {}, o);
  }
  // Relative paths (with '/') of the files in the index.
  std::set<std::string> indexed() {
    std::set<std::string> out;
    auto c = idx().connect();
    auto st = c.prepare("SELECT path FROM files");
    const std::string prefix = index::root_prefix(root_);
    while (st.step()) {
      auto steps = index::walk_steps(st.text(0), prefix);
      std::string rel;
      for (const auto& s : *steps) rel += (rel.empty() ? "" : "/") + s;
      out.insert(rel);
    }
    return out;
  }
  std::optional<std::string> resume_after() {
    auto c = idx().connect();
    auto state = index::read_scan_state(c, index::absolute_normalized(root_));
    return state ? state->resume_after : std::nullopt;
  }
  std::string abs(const std::string& rel) { return index::absolute_normalized(root_ / rel); }
  void files(const std::vector<std::string>& rels) {
    const std::string bytes = testkit::build_pdf({testkit::PageSpec{{"Text"}, false}});
    for (const auto& r : rels) testkit::write_file(root_ / r, bytes);
  }
};

}  // namespace

// The proportions of 269 files and a limit of 100: three runs reach every file.
TEST_F(Resume, ThreeRunsWithAScanLimitReachEveryFile) {
  std::vector<std::string> rels;
  for (int i = 0; i < 3; ++i) rels.push_back(fmt::format("oben{}.pdf", i));
  for (const char* folder : {"Archiv", "belege", "Z"})
    for (int i = 0; i < 8; ++i) rels.push_back(fmt::format("{}/{:02}.pdf", folder, i));
  files(rels);
  const auto order = index::iter_pdf_files(root_);
  ASSERT_EQ(order.size(), 27u);

  auto first = run(10);
  EXPECT_EQ(first.scanned, 10);
  EXPECT_EQ(first.indexed, 10);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(resume_after(), index::absolute_normalized(order[9]));
  auto second = run(10);
  EXPECT_EQ(second.indexed, 10);  // the next ten, not the first ten again
  EXPECT_EQ(indexed().size(), 20u);
  // The last seven, then round to the start: three files already indexed.
  auto third = run(10);
  EXPECT_EQ(third.indexed, 7);
  EXPECT_EQ(third.skipped, 3);
  EXPECT_FALSE(third.complete);
  EXPECT_EQ(indexed(), std::set<std::string>(rels.begin(), rels.end()));
  EXPECT_EQ(resume_after(), index::absolute_normalized(order[2]));

  // A file new in the stretch just passed is reached when the pass comes round again.
  files({"oben0a.pdf"});
  EXPECT_EQ(run(10).indexed, 0);  // Archiv/00 to belege/01
  EXPECT_EQ(run(10).indexed, 0);  // belege/02 to Z/03
  EXPECT_EQ(run(10).indexed, 1);  // Z/04 to Z/07, then round from oben0
  EXPECT_EQ(indexed().count("oben0a.pdf"), 1u);
}

TEST_F(Resume, UnchangedTreeStaysWriteFree) {
  files({"a.pdf", "b.pdf", "c/d.pdf", "c/e.pdf", "f.pdf"});
  const fs::path db = dir_ / "pdf_index.db";
  auto write_free = [&](long scan_limit) {
    const auto time = fs::last_write_time(db);
    const auto size = fs::file_size(db);
    const auto r = run(scan_limit);
    EXPECT_EQ(r.indexed, 0);
    EXPECT_EQ(fs::last_write_time(db), time) << scan_limit;
    EXPECT_EQ(fs::file_size(db), size);
    EXPECT_FALSE(fs::exists(dir_ / "pdf_index.db-wal") && fs::file_size(dir_ / "pdf_index.db-wal") > 0);
    return r;
  };
  // A limit that the tree just reaches: its last file ends the pass, the run is complete.
  auto r = run(5);
  EXPECT_TRUE(r.complete);
  EXPECT_FALSE(resume_after());
  EXPECT_TRUE(write_free(5).complete);

  // Bounded runs over the unchanged tree move only their place; once a run covers the
  // whole tree the place is cleared, and the next run writes nothing at all.
  EXPECT_FALSE(run(2).complete);
  EXPECT_EQ(resume_after(), abs("b.pdf"));
  EXPECT_FALSE(run(2).complete);
  EXPECT_EQ(resume_after(), abs("c/d.pdf"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE indexed_at IS NULL"), 0);
  EXPECT_TRUE(run(0).complete);
  EXPECT_FALSE(resume_after());
  write_free(0);
  write_free(10);
}

// A stopped run keeps only the windows it finished: the new files of a window it left
// half-way are looked at again, and the place moves once they are written.
TEST_F(Resume, BatchLimitKeepsThePlaceUntilItsWindowIsDone) {
  files({"f0.pdf", "f1.pdf", "f2.pdf", "f3.pdf", "f4.pdf", "f5.pdf"});
  auto r = run(4, 2);
  EXPECT_EQ(r.indexed, 2);
  EXPECT_FALSE(resume_after());
  r = run(4, 2);
  EXPECT_EQ(r.indexed, 2);  // f2, f3; f0 and f1 passed unchanged
  EXPECT_EQ(resume_after(), abs("f3.pdf"));
  r = run(4, 2);
  EXPECT_EQ(r.indexed, 2);  // f4, f5, then round to f0 and f1
  EXPECT_EQ(indexed().size(), 6u);
  EXPECT_EQ(resume_after(), abs("f1.pdf"));
}

// The place a run stopped at may vanish with its folder; the next run goes on with what
// follows it, and vanished entries leave once a run's walk has passed their place.
TEST_F(Resume, VanishedPlaceAndVanishedFilesInTheWalkedStretch) {
  files({"a/1.pdf", "a/2.pdf", "b/3.pdf", "b/4.pdf", "c/5.pdf"});
  EXPECT_EQ(run(3).indexed, 3);  // a/1, a/2, b/3
  fs::remove_all(root_ / "b");

  auto r = run(2);  // c/5, then round to a/1
  EXPECT_EQ(r.scanned, 2);
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(indexed().count("c/5.pdf"), 1u);
  EXPECT_EQ(r.deleted, 0);  // b/3 is the place the walk began after, not part of its stretch
  EXPECT_EQ(resume_after(), abs("a/1.pdf"));

  r = run(2);  // a/2, c/5: past where b/3 was
  EXPECT_EQ(r.deleted, 1);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(indexed(), (std::set<std::string>{"a/1.pdf", "a/2.pdf", "c/5.pdf"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE filename IN ('3.pdf', '4.pdf')"), 0);

  // A root that is gone during a bounded run keeps every entry.
  fs::rename(root_, dir_ / "weg");
  r = run(2);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(indexed().size(), 3u);
}
