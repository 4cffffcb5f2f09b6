#include <gtest/gtest.h>

#include "base/log.h"
#include "base/settings.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "run/index_run.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// The run every front end starts, driven directly: what it leaves in the status file,
// the lock and the summary is what the command line, the service and the window show.
class RunPass : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = base::data_paths(dir_.path(), dir_ / "data");
    fs::create_directories(paths_.log_dir);
    log::open(paths_.log_file);
    req_.owner = "Prüflauf";
    req_.paths = paths_;
    req_.settings = [] {
      base::Settings s = base::desktop_default_settings();
      s["local_delay_ms"] = 0;
      s["ocr_enabled"] = false;
      return s;
    };
    req_.cancel = &cancel_;
    req_.on_progress = [this](const run::Progress& p) { progress_.push_back(p.text); };
  }
  void TearDown() override { log::close(); }
  base::Json status() { return coord::read_runtime_status(paths_.service_status_path); }

  TempDir dir_;
  base::DataPaths paths_;
  Event cancel_;
  run::RunRequest req_;
  std::vector<std::string> progress_;
};

TEST_F(RunPass, NumbersRootsCountsUnreachableOnesAndEndsIdleWithoutLock) {
  testkit::write_text_pdf(dir_ / "a" / "eins.pdf", {"Lieferschein"});
  testkit::write_text_pdf(dir_ / "a" / "zwei.pdf", {"Rechnung"});
  const std::string gone = (dir_ / "nas").string();
  req_.roots = {gone, (dir_ / "a").string()};
  req_.number_roots = true;
  req_.reachable = [&](const std::string& root) {
    if (root == gone) return std::pair<bool, std::string>{false, "Zeitüberschreitung"};
    // The run holds the lock and has said so before it looks at a root.
    EXPECT_EQ(coord::IndexRunLock::current(paths_.index_lock_path)->owner, "Prüflauf");
    EXPECT_EQ(status().value("started_at", "").size(), 19u);
    return std::pair<bool, std::string>{true, ""};
  };
  const run::RunSummary sum = run::run_indexing(req_);
  EXPECT_FALSE(sum.failed || sum.cancelled || sum.lock_refused);
  EXPECT_EQ(sum.unreachable, 1);
  EXPECT_EQ(sum.total.indexed, 2);
  EXPECT_FALSE(sum.total.complete);  // a root was left out
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back().rfind("Ordner 2/2: ", 0), 0u) << progress_.back();

  const auto s = status();
  EXPECT_EQ(s["owner"], "Prüflauf");
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["current_file"], "");
  EXPECT_EQ(s["changed"], 2);
  EXPECT_EQ(s["failed"], 1);
  EXPECT_EQ(s["last_error"], "Zeitüberschreitung");
  EXPECT_FALSE(s.value("last_finished_at", "").empty());
  EXPECT_FALSE(coord::IndexRunLock::current(paths_.index_lock_path));
}

TEST_F(RunPass, FailureReachesTheFrontEndAndStillEndsIdleWithoutLock) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(paths_.db_path);  // the database cannot be opened
  req_.roots = {(dir_ / "a").string()};
  std::vector<std::string> errors;
  req_.on_error = [&](const std::string& root, const std::exception& e) { errors.push_back(root + "|" + e.what()); };
  const run::RunSummary sum = run::run_indexing(req_);
  EXPECT_TRUE(sum.failed);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "|" + sum.error);
  const auto s = status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(s["last_error"], sum.error);
  EXPECT_FALSE(s.value("last_finished_at", "").empty());
  EXPECT_FALSE(coord::IndexRunLock::current(paths_.index_lock_path));
}

TEST_F(RunPass, HeldLockOrPendingStopLeavesEverythingAsItWas) {
  testkit::write_text_pdf(dir_ / "a" / "eins.pdf", {"Lieferschein"});
  req_.roots = {(dir_ / "a").string()};
  {
    coord::IndexRunLock other("GUI", paths_.index_lock_path);
    ASSERT_TRUE(other.acquire());
    const run::RunSummary sum = run::run_indexing(req_);
    EXPECT_TRUE(sum.lock_refused);
    EXPECT_TRUE(status().empty());  // the other run's record is not touched
    EXPECT_EQ(coord::IndexRunLock::current(paths_.index_lock_path)->owner, "GUI");
  }
  // An update waiting to be installed ends the run before its first file.
  req_.stop_requested = [] { return true; };
  const run::RunSummary sum = run::run_indexing(req_);
  EXPECT_TRUE(sum.cancelled);
  EXPECT_EQ(sum.total.indexed, 0);
  EXPECT_EQ(status()["state"], "idle");
}

// The window, the service and the command line all index through this run, with the
// scan limit from their settings: successive runs reach every file of a larger folder.
TEST_F(RunPass, ScanLimitFromTheSettingsReachesEveryFileInTurn) {
  for (int i = 0; i < 5; ++i) testkit::write_text_pdf(dir_ / "a" / ("f" + std::to_string(i) + ".pdf"), {"Text"});
  req_.roots = {(dir_ / "a").string()};
  req_.settings = [] {
    base::Settings s = base::service_default_settings();
    s["local_delay_ms"] = 0;
    s["ocr_enabled"] = false;
    s["index_scan_limit"] = 2;
    return s;
  };
  long indexed = 0;
  for (int run = 0; run < 3; ++run) {
    const run::RunSummary sum = run::run_indexing(req_);
    EXPECT_EQ(sum.total.scanned, 2);
    EXPECT_FALSE(sum.total.complete);
    indexed += sum.total.indexed;
  }
  EXPECT_EQ(indexed, 5);
}

}  // namespace
