/*
 * Checks a JSON record that signals a search by the id of its writer and an expiry time.
 * set_search_priority writes or clears it, search_priority_active judges it and removes it once it
 * has expired or its writer has died, and wait_for_search_priority blocks until it no longer
 * counts or a cancel event is set. Records of other writers are planted as text or left by a probe
 * process, with expiry times in seconds of the system clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "coord/search_priority.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "platform/process.h"
#include "platform/u8path.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;

namespace {
}  // namespace

TEST(SearchPriority, RaiseWritesCompactRecordAndClearOnlyOwn) {
  TempDir d;
  auto file = d / "search_priority.json";
  coord::set_search_priority(file, true, 3);
  coord::set_search_priority(file, true, 4);
  std::string text = testkit::read_file(file);
  auto j = nlohmann::json::parse(text);
  // Searching backwards from position 0 can match only at the very start, so this compares the
  // prefix, including key order and spacing. Generation 4 shows that the second call replaced the
  // record of the first.
  EXPECT_EQ(text.rfind("{\"pid\": " + std::to_string(platform::current_pid()) + ", \"generation\": 4, \"started_at\": \"", 0), 0u)
      << text;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The record lives 120 seconds; the tolerance covers the time between writing it and taking now.
  EXPECT_NEAR(j["expires_at"].get<double>(), now + 120.0, 2.0);
  EXPECT_TRUE(coord::search_priority_active(file));

  // A record of another (living) process is not ours to clear.
  auto other = testkit::spawn_process(KX_PROBE_PATH, {"hold", platform::u8text(d / "index.lock")});
  // Declared after d and so destroyed before it: the probe is stopped before the folder with its
  // lock file goes away.
  testkit::KillOnExit stop_other{other};
  testkit::write_file(file, "{\"pid\": " + std::to_string(other.pid) + ", \"generation\": 1, \"expires_at\": " +
                                std::to_string(now + 60) + "}");
  coord::set_search_priority(file, false);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(coord::search_priority_active(file));  // its writer is alive
  // Our own id is enough for clearing, even with no expiry in the record.
  testkit::write_file(file, "{\"pid\": " + std::to_string(platform::current_pid()) + "}");
  coord::set_search_priority(file, false);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SearchPriority, StaleAndBrokenRecords) {
  TempDir d;
  auto file = d / "search_priority.json";
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  // With id 0 there is no writer to look up, so the expiry alone decides.
  testkit::write_file(file, "{\"pid\": 0, \"expires_at\": " + std::to_string(now - 1) + "}");
  EXPECT_FALSE(coord::search_priority_active(file));
  EXPECT_FALSE(std::filesystem::exists(file));  // expired: removed

  testkit::write_file(file, "{\"pid\": 0, \"expires_at\": " + std::to_string(now + 30) + "}");
  EXPECT_TRUE(coord::search_priority_active(file));  // no process to check

  // A process that raised and died: answered false at once and removed, long before expiry.
  auto r = testkit::run_process(KX_PROBE_PATH, {"raise", platform::u8text(file)});
  ASSERT_EQ(r.exit_code, 0);
  // The probe leaves its record behind on exit, so the removal below is the work of the query.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(coord::search_priority_active(file));
  EXPECT_FALSE(std::filesystem::exists(file));

  // An id beyond 32 bits names no process, even where cutting it would name a live one.
  testkit::write_file(file, "{\"pid\": " + std::to_string(4294967296LL + platform::current_pid()) +
                                ", \"expires_at\": " + std::to_string(now + 30) + "}");
  EXPECT_FALSE(coord::search_priority_active(file));

  // A record planted with a far expiry counts only for the lifetime after it was written,
  // and one whose time stamp lies in the future not at all.
  for (const auto shift : {-std::chrono::seconds(125), std::chrono::seconds(86400)}) {
    // Written anew in each pass, as the previous one ended with its removal. The expiry lies a
    // year ahead, so only the file time can decide: 125 seconds back is past the lifetime of 120,
    // and 86400 puts it a day into the future.
    testkit::write_file(file, "{\"pid\": 0, \"expires_at\": " + std::to_string(now + 86400 * 365) + "}");
    EXPECT_TRUE(coord::search_priority_active(file));
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + shift);
    EXPECT_FALSE(coord::search_priority_active(file)) << shift.count();
    EXPECT_FALSE(std::filesystem::exists(file));
  }

  testkit::write_file(file, "{kaputt");
  EXPECT_FALSE(coord::search_priority_active(file));
  EXPECT_TRUE(std::filesystem::exists(file));  // left for clearing
  // Valid JSON whose id is text. The expiry is far ahead, so the answer cannot come from an
  // expired record.
  testkit::write_file(file, "{\"pid\": \"x\", \"expires_at\": 1e12}");
  EXPECT_FALSE(coord::search_priority_active(file));
  EXPECT_TRUE(std::filesystem::exists(file));
  coord::set_search_priority(file, false);  // any process clears a broken record
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SearchPriority, WaitCallsStatusOnceAndHonoursCancel) {
  TempDir d;
  auto file = d / "search_priority.json";
  int calls = 0;
  // With no record the wait succeeds at once and the status callback is not called; the null event
  // means that nothing can cancel.
  EXPECT_TRUE(coord::wait_for_search_priority(file, nullptr, [&] { ++calls; }));
  EXPECT_EQ(calls, 0);

  coord::set_search_priority(file, true);
  std::thread clear([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    coord::set_search_priority(file, false);
  });
  EXPECT_TRUE(coord::wait_for_search_priority(file, nullptr, [&] {
    ++calls;
    // An exception from the callback must not end the wait, which still has to return true once
    // the other thread clears the record.
    throw std::runtime_error("ignored");
  }));
  clear.join();
  // One call in total, although the wait lasted about 600 milliseconds and the first wait used the
  // same counter.
  EXPECT_EQ(calls, 1);

  coord::set_search_priority(file, true);
  Event cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.set();
  });
  auto start = std::chrono::steady_clock::now();
  // Nobody clears this record and it would live for 120 seconds, so a return within three can only
  // come from the cancel event set after 300 milliseconds.
  EXPECT_FALSE(coord::wait_for_search_priority(file, &cancel));
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  coord::set_search_priority(file, false);
}
