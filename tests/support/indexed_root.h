#pragma once
// A folder of PDFs to index, the index database and the log beside it, all in one
// temporary folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/log.h"
#include "index/sqlite/pdf_index.h"
#include "tests/support/temp_dir.h"

namespace kx::testkit {

class IndexedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root";
    std::filesystem::create_directories(root_);
    log::open(dir_ / "test.log");
  }
  void TearDown() override { log::close(); }

  index::PdfIndex& idx() {
    if (!idx_) idx_.emplace(dir_ / "pdf_index.db");
    return *idx_;
  }
  // A run over everything: OCR off, no limits, no pause.
  static index::IndexOptions full_run() {
    index::IndexOptions o;
    o.ocr = false;
    o.batch_limit = 0;
    o.scan_limit = 0;
    return o;
  }
  // The first column of the first row of a query on the index.
  long long count(const std::string& sql) {
    auto c = idx().connect();
    auto st = c.prepare(sql);
    st.step();
    return st.int64(0);
  }

  TempDir dir_;
  std::filesystem::path root_;
  std::optional<index::PdfIndex> idx_;
};

}  // namespace kx::testkit
