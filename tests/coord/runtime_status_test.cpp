/*
 * Checks how a JSON status file is merged, replaced and read back, on real files in a fresh
 * temporary folder for each test. The tests write through write_runtime_status, some under trouble
 * such as a refused replace, a missing folder, a size limit or competing writers, and then look at
 * the record or the log. Counting the folder's entries shows whether a temporary file stayed
 * behind. The replace step, the log and the file-size limit act on the whole process, so they are
 * set back before the results are checked.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "coord/runtime_status.h"
#include "platform/process.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;


TEST(RuntimeStatus, WritesMergeKeepingOrderAndOtherFields) {
  TempDir d;
  auto file = d / "service_status.json";
  coord::write_runtime_status(file, {{"state", "running"}, {"owner", "GUI"}, {"current_file", "Größe.pdf"}});
  coord::write_runtime_status(file, {{"next_run_at", "2026-01-01T10:00:00"}, {"state", "idle"}});
  auto r = coord::read_runtime_status(file);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  // The first write adds updated_at behind its own three fields. The second changes state and
  // updated_at where they stand and appends next_run_at, which therefore comes last although it
  // was passed first.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "owner", "current_file", "updated_at", "next_run_at"}));
  EXPECT_EQ(r["state"], "idle");
  EXPECT_EQ(r["owner"], "GUI");
  EXPECT_EQ(r["updated_at"].get<std::string>().size(), 19u);
  std::string text = testkit::read_file(file);
  EXPECT_NE(text.find("\"Größe.pdf\""), std::string::npos);  // not escaped
  EXPECT_NE(text.find("\n  \"owner\": \"GUI\""), std::string::npos);
  EXPECT_EQ(testkit::entry_count(d.path()), 1u);
}

TEST(RuntimeStatus, UnusableFilesReadEmptyAndAreReplaced) {
  TempDir d;
  auto file = d / "service_status.json";
  EXPECT_TRUE(coord::read_runtime_status(file).empty());
  // Empty text, valid JSON that is no object, and broken syntax: each must read as an empty
  // record.
  for (const char* content : {"", "[1, 2]", "{kaputt"}) {
    testkit::write_file(file, content);
    EXPECT_TRUE(coord::read_runtime_status(file).empty()) << content;
  }
  coord::write_runtime_status(file, {{"checked", 5}});
  auto r = coord::read_runtime_status(file);
  // The broken text adds nothing to the merge, leaving checked and the updated_at that the write
  // itself adds.
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["checked"], 5);
}

TEST(RuntimeStatus, RefusedReplaceRetriesSixTimesThenWritesInPlace) {
  TempDir d;
  auto file = d / "service_status.json";
  coord::write_runtime_status(file, {{"state", "idle"}});
  int attempts = 0;
  // Refuses each replace without touching either file, so the new state can reach the file only by
  // another way.
  platform::set_replace_step([&](const std::filesystem::path&, const std::filesystem::path&, bool& refused) {
    ++attempts;
    refused = true;
    return 13;
  });
  auto start = std::chrono::steady_clock::now();
  coord::write_runtime_status(file, {{"state", "running"}});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The step refers to the local attempts, so it must not stay installed after this test.
  platform::set_replace_step({});
  EXPECT_EQ(attempts, 6);
  EXPECT_GE(s, 1.0);  // the back-off between the tries adds up to one second
  EXPECT_EQ(coord::read_runtime_status(file)["state"], "running");
  EXPECT_EQ(testkit::entry_count(d.path()), 1u);  // no temporary file left
}

TEST(RuntimeStatus, UnwritableFolderLogsAndCarriesOn) {
  TempDir d;
  log::open(d / "test.log");
  EXPECT_NO_THROW(coord::write_runtime_status(d / "fehlt" / "service_status.json", {{"state", "idle"}}));
  // Closed before the log is read back and before its folder goes away.
  log::close();
  EXPECT_NE(testkit::read_file(d / "test.log").find("WARNING | Laufzeitstatus konnte vorübergehend nicht geschrieben werden: "),
            std::string::npos);
}

#ifndef _WIN32  // a file-size limit stands in for a full disk; Windows has no such limit
TEST(RuntimeStatus, WriteCutShortLeavesNoTemporaryFile) {
  TempDir d;
  auto file = d / "service_status.json";
  coord::write_runtime_status(file, {{"state", "idle"}});
  // A disk that fills up mid-write: files of this process may not grow past 64 bytes.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered: without special rights a process could not raise a lowered
  // hard limit again.
  small.rlim_cur = 64;
  // The default action of SIGXFSZ ends the process; ignored, it lets the write fail with an error
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The merged record needs more than 4000 bytes, so it cannot fit within the limit of 64.
  coord::write_runtime_status(file, {{"current_file", std::string(4000, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testkit::entry_count(d.path()), 1u);  // the status file alone
  auto r = coord::read_runtime_status(file);
  EXPECT_EQ(r["state"], "idle");
  EXPECT_FALSE(r.contains("current_file"));
}
#endif

TEST(RuntimeStatus, TriggerFileCarriesTheTime) {
  TempDir d;
  coord::write_trigger_file(d / "service_trigger.request");
  std::string t = testkit::read_file(d / "service_trigger.request");
  // A time to the second has 19 characters, one with six decimals 26; in both the date fills
  // positions 0 to 9.
  EXPECT_TRUE(t.size() == 19u || t.size() == 26u) << t;
  EXPECT_EQ(t[10], 'T');
}

TEST(RuntimeStatus, ConcurrentWritersNeverTearTheFileOrLoseFields) {
  TempDir d;
  auto file = d / "service_status.json";
  auto stop = d / "stop";
  coord::write_runtime_status(file, {{"state", "idle"}});
  auto reader = testkit::spawn_process(KX_PROBE_PATH, {"read-status", file.string(), stop.string()});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) coord::write_runtime_status(file, {{"t" + std::to_string(t), i}});
    });
  for (auto& w : writers) w.join();
  // Written only after the writers have joined, so the reader is not told to stop while they still
  // work.
  testkit::write_file(stop, "");
  auto r = reader.finish();
  long reads = 0, bad = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "reads %ld bad %ld", &reads, &bad), 2) << r.out;
  // Without at least one read, a count of zero bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  auto rec = coord::read_runtime_status(file);
  // Each thread counts from 0 to 249 under its own key. A merge based on an outdated record could
  // drop a last value, and the final number would then be lower.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(rec["t" + std::to_string(t)], 249);
  EXPECT_EQ(rec["state"], "idle");
  EXPECT_EQ(testkit::entry_count(d.path()), 2u);  // the status file and the stop file
}
