#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "util/event.h"

#include "coord/run_lock.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// A child process running the probe, its standard output in a file of its own.
struct Child {
  std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
  std::unique_ptr<platform::Child> proc;
  long pid() const { return proc->pid(); }
  // The first line the child has written, waited for as long as it runs.
  std::string read_line() {
    const fs::path out = *dir / "out.txt";
    for (;;) {
      const bool ended = !proc->running();
      const std::string text = testkit::read_file(out);
      if (const size_t nl = text.find('\n'); nl != std::string::npos) {
        std::string line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (ended) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int wait() { return proc->wait(); }
};

Child spawn(const std::vector<std::string>& args) {
  Child c;
  platform::ChildOptions o;
  o.out_file = *c.dir / "out.txt";
  c.proc = std::make_unique<platform::Child>(KX_PROBE_PATH, args, o);
  return c;
}

// The id of a process that has certainly ended.
long dead_pid() {
  platform::Child c(KX_PROBE_PATH, {});
  c.wait();
  return c.pid();
}

// A process that has certainly ended, with the start it had: Windows (and Wine within
// moments) gives its id to a later process, which only the start time tells apart.
struct Ended {
  long pid = 0;
  long long started = 0;
};
Ended ended_process() {
  TempDir d;
  platform::Child c(KX_PROBE_PATH, {"hold", (d / "x.lock").string()});
  const auto started = platform::process_start(c.pid());
  EXPECT_TRUE(started);
  c.kill();
  c.wait();
  return {c.pid(), started.value_or(0)};
}

void write_lock(const fs::path& file, long pid, std::optional<long long> started = std::nullopt) {
  testkit::write_file(file, "{\n  \"owner\": \"GUI\",\n  \"pid\": " + std::to_string(pid) +
                                ",\n  \"host\": \"pc\",\n  \"started_at\": \"2026-01-01T08:00:00\"" +
                                (started ? ",\n  \"process_started\": " + std::to_string(*started) : std::string()) +
                                "\n}");
}

void write_lock(const fs::path& file, const Ended& gone) { write_lock(file, gone.pid, gone.started); }

}  // namespace

TEST(RunLock, AcquireWritesRecordAndReleaseRemovesOnlyOwn) {
  TempDir d;
  auto file = d / "indexing.lock";
  coord::IndexRunLock lock("GUI", file);
  ASSERT_TRUE(lock.acquire());
  auto j = nlohmann::ordered_json::parse(std::ifstream(file));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"owner", "pid", "host", "started_at", "process_started"}));
  EXPECT_EQ(j["pid"], platform::current_pid());
  EXPECT_EQ(j["process_started"], *platform::process_start(platform::current_pid()));
  auto holder = coord::IndexRunLock::current(file);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->owner, "GUI");

  coord::IndexRunLock other("Windows-Dienst", file);
  EXPECT_FALSE(other.acquire());  // held by a live process (this one)
  other.release();
  EXPECT_TRUE(fs::exists(file));

  // A lock that another process took meanwhile is left alone.
  write_lock(file, 1);
  lock.release();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(lock.acquired());

  // release without acquire does nothing, even for a file with our id.
  write_lock(file, platform::current_pid());
  coord::IndexRunLock never("GUI", file);
  never.release();
  EXPECT_TRUE(fs::exists(file));
}

TEST(RunLock, StaleAndUnreadableLocks) {
  TempDir d;
  auto file = d / "indexing.lock";
  write_lock(file, dead_pid());
  coord::IndexRunLock lock("GUI", file);
  EXPECT_TRUE(lock.acquire());  // stale lock removed, second attempt wins
  lock.release();
  EXPECT_FALSE(fs::exists(file));

  testkit::write_file(file, "{kaputt");
  auto holder = coord::IndexRunLock::current(file);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->owner, "unbekannt");
  EXPECT_EQ(holder->pid, 0);
  EXPECT_TRUE(holder->started_at.empty());
  EXPECT_FALSE(lock.acquire());
  EXPECT_EQ(testkit::read_file(file), "{kaputt");  // untouched

  // A lock file that never got readable content does not block indexing for ever.
  fs::last_write_time(file, fs::file_time_type::clock::now() - coord::kUnreadableLockAge - std::chrono::seconds(5));
  EXPECT_FALSE(coord::IndexRunLock::current(file));
  EXPECT_TRUE(lock.acquire());

  // An id beyond 32 bits names no process, even where cutting it would name a live one.
  testkit::write_file(file, "{\"pid\": " + std::to_string(4294967296LL + platform::current_pid()) + "}");
  EXPECT_FALSE(coord::IndexRunLock::current(file));
  EXPECT_FALSE(fs::exists(file));

  // A live process whose id a dead holder had: another start time makes the lock stale.
  const long long started = *platform::process_start(platform::current_pid());
  for (const long long seen : {started + 1, started}) {
    testkit::write_file(file, "{\"owner\": \"GUI\", \"pid\": " + std::to_string(platform::current_pid()) +
                                  ", \"process_started\": " + std::to_string(seen) + "}");
    EXPECT_EQ(coord::IndexRunLock("Windows-Dienst", file).acquire(), seen != started) << seen;
  }
  fs::remove(file);
  const Ended gone = ended_process();
  EXPECT_NE(platform::process_start(gone.pid), std::optional<long long>(gone.started));

  EXPECT_FALSE(coord::IndexRunLock::_pid_running(0));
  EXPECT_FALSE(coord::IndexRunLock::_pid_running(-5));
  EXPECT_TRUE(coord::IndexRunLock::_pid_running(platform::current_pid()));
}

// Windows refuses to delete a file someone is reading; the desktop polls the lock while a
// run ends, and a lock left behind with a live id would block every other run.
TEST(RunLock, ReleaseGetsThroughAReaderHoldingTheFileOpen) {
  TempDir d;
  auto file = d / "indexing.lock";
  coord::IndexRunLock lock("GUI", file);
  ASSERT_TRUE(lock.acquire());
  std::thread releaser;
  {
    std::ifstream reader(file, std::ios::binary);
    ASSERT_TRUE(reader);
    releaser = std::thread([&] { lock.release(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  releaser.join();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(lock.acquired());
}

TEST(RunLock, AcquireFailsLoudlyWhenTheFolderIsMissing) {
  TempDir d;
  coord::IndexRunLock lock("GUI", d / "fehlt" / "indexing.lock");
  EXPECT_THROW(lock.acquire(), std::exception);
  EXPECT_FALSE(lock.acquired());
}

TEST(RunLock, ProcessesRacingForTheLockNeverBothWin) {
  TempDir d;
  auto file = d / "indexing.lock";
  const Ended stale = ended_process();
  for (int round = 0; round < 200; ++round) {
    const int n = 2 + round % 3;
    // Every other round starts from a stale lock, so the racers also race to remove it.
    if (round % 2) write_lock(file, stale);
    auto go = d / ("go" + std::to_string(round));
    auto done = d / ("done" + std::to_string(round));
    std::vector<Child> kids;
    for (int i = 0; i < n; ++i) kids.push_back(spawn({"race", file.string(), go.string(), done.string()}));
    testkit::write_file(go, "");
    int won = 0;
    for (auto& k : kids) won += k.read_line() == "won";
    testkit::write_file(done, "");
    for (auto& k : kids) k.wait();
    ASSERT_EQ(won, 1) << "round " << round;
    ASSERT_FALSE(fs::exists(file)) << "round " << round;
    ASSERT_FALSE(fs::exists(d / "indexing.lock.cleanup")) << "round " << round;
    coord::IndexRunLock later("GUI", file);
    ASSERT_TRUE(later.acquire()) << "round " << round;
  }
}

// A start meeting a stale lock that someone else is removing waits for that remover
// instead of giving up; a guard whose remover is gone does not refuse starts for long.
TEST(RunLock, CleanupGuardsOfLiveAndDeadRemovers) {
  TempDir d;
  auto file = d / "indexing.lock";
  auto guard = d / "indexing.lock.cleanup";
  write_lock(file, ended_process());
  // Another thread of a live process is inside the guard.
  testkit::write_file(guard, std::to_string(platform::current_pid()) + " 0");
  std::atomic<bool> guard_gone{false};
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    guard_gone = true;
    fs::remove(guard);
  });
  coord::IndexRunLock lock("GUI", file);
  const bool won = lock.acquire();
  const bool waited = guard_gone;
  remover.join();
  EXPECT_TRUE(won);
  EXPECT_TRUE(waited);
  lock.release();

  write_lock(file, ended_process());
  const Ended remover_gone = ended_process();
  testkit::write_file(guard, std::to_string(remover_gone.pid) + " 0 " + std::to_string(remover_gone.started));
  if (platform::removal_is_exact()) {
    // Removed through the opening its dead owner was read with: taken over at once.
    EXPECT_TRUE(lock.acquire());
    lock.release();
  } else {
    // Removing it by name could hit a guard just taken anew: only once it is old.
    EXPECT_FALSE(lock.acquire());
    fs::last_write_time(guard, fs::file_time_type::clock::now() - coord::kCleanupGuardAge - std::chrono::seconds(5));
    EXPECT_TRUE(lock.acquire());
    lock.release();
  }
  EXPECT_FALSE(fs::exists(guard));
  EXPECT_FALSE(fs::exists(file));
}

// FAT and exFAT (USB sticks) have no hard links: the lock is taken by the later steps.
TEST(RunLock, WithoutHardLinksProcessesAndThreadsStillNeverBothWin) {
  for (const auto& [step, name] : {std::pair{platform::NoReplaceStep::Rename, "rename"},
                                   std::pair{platform::NoReplaceStep::ExclusiveCreate, "create"}}) {
    SCOPED_TRACE(name);
    TempDir d;
    auto file = d / "indexing.lock";
    platform::set_no_replace_start(step);
    coord::IndexRunLock lock("GUI", file);
    ASSERT_TRUE(lock.acquire());
    EXPECT_EQ(coord::IndexRunLock::current(file)->owner, "GUI");  // the whole record
    EXPECT_FALSE(coord::IndexRunLock("Windows-Dienst", file).acquire());
    lock.release();
    ASSERT_FALSE(fs::exists(file));

    const Ended stale = ended_process();
    for (int round = 0; round < 40; ++round) {
      if (round % 2) write_lock(file, stale);
      auto go = d / ("go" + std::to_string(round));
      auto done = d / ("done" + std::to_string(round));
      std::vector<Child> kids;
      for (int i = 0; i < 3; ++i) kids.push_back(spawn({"race", file.string(), go.string(), done.string(), name}));
      // Threads of this process race along with the processes.
      std::atomic<int> thread_wins{0};
      std::vector<std::unique_ptr<coord::IndexRunLock>> locks;
      for (int i = 0; i < 2; ++i) locks.push_back(std::make_unique<coord::IndexRunLock>("GUI", file));
      std::vector<std::thread> threads;
      for (auto& l : locks)
        threads.emplace_back([&, l = l.get()] {
          while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(100));
          thread_wins += l->acquire() ? 1 : 0;
        });
      testkit::write_file(go, "");
      for (auto& t : threads) t.join();
      int won = thread_wins;
      for (auto& k : kids) won += k.read_line() == "won";
      for (auto& l : locks) l->release();
      testkit::write_file(done, "");
      for (auto& k : kids) k.wait();
      ASSERT_EQ(won, 1) << "round " << round;
      ASSERT_FALSE(fs::exists(file)) << "round " << round;
      size_t left = 0;
      for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path()))
        left += e.path().extension() == ".tmp" || e.path().filename() == "indexing.lock.cleanup";
      ASSERT_EQ(left, 0u) << "round " << round;
    }
  }
  platform::set_no_replace_start(platform::NoReplaceStep::HardLink);
}

TEST(RunLock, KilledHolderDoesNotBlockTheNextRun) {
  TempDir d;
  auto file = d / "indexing.lock";
  Child holder = spawn({"hold", file.string()});
  ASSERT_EQ(holder.read_line(), "held");
  coord::IndexRunLock lock("GUI", file);
  EXPECT_FALSE(lock.acquire());
  EXPECT_EQ(coord::IndexRunLock::current(file)->owner, "Windows-Dienst");
  holder.proc->kill();
  holder.wait();
  EXPECT_TRUE(lock.acquire());
}

TEST(RunLock, SlowStaleRemoverNeverDeletesALockTakenMeanwhile) {
  TempDir d;
  auto file = d / "indexing.lock";
  const Ended gone = ended_process();
  for (int round = 0; round < 100; ++round) {
    write_lock(file, gone);
    Event found_stale, taken;
    const auto slow = std::this_thread::get_id();
    coord::IndexRunLock::set_stale_hook([&] {
      if (std::this_thread::get_id() != slow) return;
      found_stale.set();
      taken.wait();  // hold this side between reading the stale lock and removing it
    });
    coord::IndexRunLock other("Windows-Dienst", file);
    std::thread fast([&] {
      found_stale.wait();
      EXPECT_TRUE(other.acquire());  // removes the same stale lock and takes the lock
      taken.set();
    });
    auto seen = coord::IndexRunLock::current(file);
    fast.join();
    coord::IndexRunLock::set_stale_hook({});
    ASSERT_TRUE(fs::exists(file)) << "round " << round;  // the live lock survived
    ASSERT_TRUE(seen) << "round " << round;
    EXPECT_EQ(seen->owner, "Windows-Dienst");
    other.release();
    ASSERT_FALSE(fs::exists(file));
  }
}

#ifndef _WIN32
// A record without its process's start names a live process: it holds only while that
// process is one of this program's, so a planted record cannot block runs for ever.
TEST(RunLock, ARecordWithoutStartCountsOnlyForThisProgram) {
  TempDir d;
  auto file = d / "indexing.lock";
  platform::Child other("/bin/sleep", {"30"});
  write_lock(file, other.pid());  // no process_started, a live process that is not ours
  coord::IndexRunLock lock("GUI", file);
  EXPECT_TRUE(lock.acquire());
  lock.release();
  other.kill();
  other.wait();
  // One of ours (a program by the name of ours) keeps it, as an older version's record.
  fs::copy_file("/bin/sleep", d / "kestrelynx-pro");
  platform::Child ours(d / "kestrelynx-pro", {"30"});
  write_lock(file, ours.pid());
  EXPECT_EQ(platform::process_program_name(ours.pid()), std::optional<std::string>("kestrelynx-pro"));
  EXPECT_FALSE(coord::IndexRunLock("GUI", file).acquire());
  ours.kill();
  ours.wait();
  EXPECT_TRUE(lock.acquire());  // and only while it runs
  lock.release();
}
#endif
