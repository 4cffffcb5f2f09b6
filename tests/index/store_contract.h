#pragma once
// What every place that keeps the index must do for the run, as one table of cases run
// against each store: the SQLite file, the team index on PostgreSQL and a store in memory.
// A store type gives `std::unique_ptr<index::RunStore> open(const fs::path& scratch)`.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "index/paths.h"
#include "index/store.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

namespace kx::testkit {

template <class Maker>
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "Akten";
    std::filesystem::create_directories(root_);
    store_ = maker_.open(dir_.path());
  }
  index::IndexRunResult run(long scan_limit = 0) {
    index::IndexOptions o;
    o.ocr = false;
    o.batch_limit = 0;
    o.scan_limit = scan_limit;
    o.index_threads = 1;
    return index::run_index(*store_, root_, {}, o);
  }
  std::string prefix() const { return index::root_prefix(root_); }
  std::vector<index::KnownFile> known() { return store_->known_files(prefix()); }
  long failed_rows() {
    long n = 0;
    for (const auto& k : known()) n += k.error.has_value() && !k.error->empty();
    return n;
  }

  TempDir dir_;
  std::filesystem::path root_;
  Maker maker_;  // after the folder, so that its files close before the folder goes
  std::unique_ptr<index::RunStore> store_;
};

TYPED_TEST_SUITE_P(StoreContract);

TYPED_TEST_P(StoreContract, KeepsWhatTheFolderHoldsThroughChangesFailuresAndRemovals) {
  namespace fs = std::filesystem;
  const fs::path& root = this->root_;
  write_text_pdf(root / "a.pdf", {"Angebot", "Seite zwei"});
  write_text_pdf(root / "Unterordner/b.pdf", {"Bestellung"});
  write_text_pdf(root / "c.pdf", {"Rechnung"});
  struct Step {
    const char* what;
    std::function<void()> change;
    long indexed, skipped, failed, deleted;
    size_t rows, put_off;
  };
  const std::vector<Step> steps = {
      {"first run", [] {}, 3, 0, 0, 0, 3, 0},
      {"nothing changed", [] {}, 0, 3, 0, 0, 3, 0},
      {"one file changed", [&] { write_text_pdf(root / "a.pdf", {"Angebot geändert", "Seite zwei", "Seite drei"}); },
       1, 2, 0, 0, 3, 0},
      {"one file gone", [&] { fs::remove(root / "c.pdf"); }, 0, 2, 0, 1, 2, 0},
      // A damaged file may still be on its way: every run tries it again.
      {"a damaged file", [&] { write_file(root / "kaputt.pdf", "%PDF-1.4 kein Inhalt"); }, 0, 2, 1, 0, 3, 0},
      {"an empty file is put off", [&] { write_file(root / "leer.pdf", ""); }, 0, 3, 1, 0, 3, 1},
      {"the empty file got its pages", [&] { write_text_pdf(root / "leer.pdf", {"Nachgeliefert"}); }, 1, 2, 1, 0, 4,
       0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    const index::IndexRunResult r = this->run();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.indexed, s.indexed);
    EXPECT_EQ(r.skipped, s.skipped);
    EXPECT_EQ(r.failed, s.failed);
    EXPECT_EQ(r.deleted, s.deleted);
    EXPECT_EQ(this->known().size(), s.rows);
    EXPECT_EQ(this->store_->files_under(this->prefix()).size(), s.rows);
    EXPECT_EQ(this->store_->deferred_paths(this->prefix()).size(), s.put_off);
  }
  EXPECT_EQ(this->failed_rows(), 1);
  // Nothing of another root is seen under this one.
  EXPECT_TRUE(this->store_->known_files(index::root_prefix(this->dir_ / "Akte")).empty());
}

TYPED_TEST_P(StoreContract, BoundedRunsGoOnWhereTheLastOneStopped) {
  for (int i = 0; i < 5; ++i) write_text_pdf(this->root_ / ("datei" + std::to_string(i) + ".pdf"), {"Seite"});
  const std::string root = index::absolute_normalized(this->root_);
  index::IndexRunResult r = this->run(2);
  EXPECT_FALSE(r.complete);
  auto state = this->store_->scan_state(root);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->resume_after);
  this->run(2);
  this->run(2);
  EXPECT_EQ(this->known().size(), 5u);
  // A run over the whole tree leaves no place to go on from.
  r = this->run();
  EXPECT_TRUE(r.complete);
  state = this->store_->scan_state(root);
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->resume_after);
}

TYPED_TEST_P(StoreContract, AFileIsWrittenWholeOrNotAtAll) {
  index::FileRow row;
  row.path = index::absolute_normalized(this->root_ / "a.pdf");
  row.filename = "a.pdf";
  row.now = "2026-12-16T10:00:00";
  row.page_count = 1;
  {
    index::StoreTransaction tx(*this->store_);
    const int64_t id = this->store_->write_file_row(row, std::nullopt);
    this->store_->add_pages(id, row, {{1, "Seite"}});
    // Left without commit: a run stopped half-way through the file.
  }
  EXPECT_TRUE(this->known().empty());
  {
    index::StoreTransaction tx(*this->store_);
    const int64_t id = this->store_->write_file_row(row, std::nullopt);
    this->store_->add_pages(id, row, {{1, "Seite"}});
    tx.commit();
  }
  EXPECT_EQ(this->known().size(), 1u);
  // Where the walk goes on: both entries of a root change together.
  const index::ScanState first{index::absolute_normalized(this->root_), row.path};
  this->store_->save_scan_state(first, std::nullopt);
  EXPECT_EQ(this->store_->scan_state(first.root), first);
  const index::ScanState done{first.root, std::nullopt};
  this->store_->save_scan_state(done, first);
  EXPECT_EQ(this->store_->scan_state(first.root), done);
}

// Another machine's run (or an earlier version's) wrote the path after this run read
// what it knew: the run's row takes its place, under the id the run was given.
TYPED_TEST_P(StoreContract, ARowWrittenInBetweenIsTakenOverNotDoubled) {
  index::FileRow row;
  row.path = index::absolute_normalized(this->root_ / "a.pdf");
  row.filename = "a.pdf";
  row.now = "2026-12-17T10:00:00";
  auto write = [&](const std::vector<std::pair<int, std::string>>& pages) {
    row.page_count = static_cast<int64_t>(pages.size());
    index::StoreTransaction tx(*this->store_);
    const int64_t id = this->store_->write_file_row(row, std::nullopt);
    this->store_->add_pages(id, row, pages);
    tx.commit();
    return id;
  };
  write({{1, "alt"}});
  this->store_->flush();
  const int64_t id = write({{1, "neu"}, {2, "zwei"}});
  this->store_->flush();
  const auto known = this->known();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].id, id);
  EXPECT_EQ(this->store_->files_under(this->prefix()).size(), 1u);
}

REGISTER_TYPED_TEST_SUITE_P(StoreContract, KeepsWhatTheFolderHoldsThroughChangesFailuresAndRemovals,
                            BoundedRunsGoOnWhereTheLastOneStopped, AFileIsWrittenWholeOrNotAtAll,
                            ARowWrittenInBetweenIsTakenOverNotDoubled);

}  // namespace kx::testkit
