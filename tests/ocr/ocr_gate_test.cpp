#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "ocr/ocr_gate.h"
#include "platform/lock_file.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using namespace std::chrono_literals;
using kx::testkit::TempDir;

namespace {

// Each gate opens the file anew, so two gates in one process stand for two helpers.
struct GateFile {
  TempDir dir;
  std::filesystem::path path = dir / "gate.lock";
  platform::LockFile made{path, true};
};

bool done_within(std::future<bool>& f, std::chrono::milliseconds t) {
  return f.wait_for(t) == std::future_status::ready;
}

}  // namespace

TEST(OcrGate, AHeavyPageWaitsUntilTheOtherHelperLetsItsEngineGoAndEnginesWaitForIt) {
  GateFile g;
  ocr::OcrGate reader(g.path), heavy(g.path);
  ASSERT_TRUE(reader.engine_in());
  EXPECT_FALSE(reader.heavy_elsewhere());

  auto heavy_turn = std::async(std::launch::async, [&] { return heavy.heavy_begin(); });
  EXPECT_FALSE(done_within(heavy_turn, 300ms)) << "read beside an engine";
  // The reader sees the wish at its next page.
  EXPECT_TRUE(reader.heavy_elsewhere());
  reader.engine_out();
  ASSERT_TRUE(done_within(heavy_turn, 5s));
  EXPECT_TRUE(heavy_turn.get());
  EXPECT_TRUE(heavy.in_heavy());

  // An engine wanted meanwhile waits for the heavy page, then counts in.
  EXPECT_FALSE(reader.engine_in_now());
  auto engine = std::async(std::launch::async, [&] { return reader.engine_in(); });
  EXPECT_FALSE(done_within(engine, 300ms)) << "loaded beside the heavy page";
  heavy.heavy_end();
  ASSERT_TRUE(done_within(engine, 5s));
  EXPECT_TRUE(engine.get());
  EXPECT_FALSE(reader.heavy_elsewhere());

  // A second heavy page waits for the engine counted in again.
  auto again = std::async(std::launch::async, [&] { return heavy.heavy_begin(); });
  EXPECT_FALSE(done_within(again, 200ms));
  reader.engine_out();
  ASSERT_TRUE(done_within(again, 5s));
  EXPECT_TRUE(again.get());
  heavy.heavy_end();
}

TEST(OcrGate, EveryWaitIsBoundedAndAHelperThatEndsReleasesItsTurn) {
  GateFile g;
  {
    // A helper idle with its engine never looks at the gate again: the heavy page is
    // read after the longest wait all the same.
    ocr::OcrGate idle(g.path, 100ms), heavy(g.path, 200ms);
    ASSERT_TRUE(idle.engine_in());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(heavy.heavy_begin());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // An engine wanted while that page is read waits only its own bound.
    ocr::OcrGate third(g.path, 100ms);
    EXPECT_FALSE(third.engine_in());
    heavy.heavy_end();
  }
  {
    // A helper that died with its engine or in a heavy page holds nothing any more.
    auto holder = std::make_unique<ocr::OcrGate>(g.path, 100ms);
    ASSERT_TRUE(holder->engine_in());
    holder.reset();
    ocr::OcrGate heavy(g.path, 5s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(heavy.heavy_begin());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    heavy.heavy_end();
  }
  {
    ocr::OcrGate heavy(g.path, 5s);
    ASSERT_TRUE(heavy.heavy_begin());
  }  // ends without heavy_end, as a helper killed in the page
  ocr::OcrGate after(g.path, 5s);
  EXPECT_FALSE(after.heavy_elsewhere());
  EXPECT_TRUE(after.engine_in());
}

TEST(OcrGate, TheRunsLockFileIsMadeNewNeverTakenOver) {
  // Someone else's file of that name (planted in the temporary folder) is not used: the
  // run reads without the gate instead.
  GateFile g;
  EXPECT_THROW(platform::LockFile(g.path, true), std::system_error);
  EXPECT_THROW(platform::LockFile(g.dir / "missing.lock", false), std::system_error);
  EXPECT_NO_THROW(platform::LockFile(g.path, false));
}
