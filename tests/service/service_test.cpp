/*
 * Drives the service loop and checks what it leaves behind: status file, log, lock, database and
 * the process it would start. The ServiceLoop fixture runs the loop inside the test with probing,
 * waiting, event log and process start replaced by callbacks. A test writes settings, may set
 * probe_ or endpoint_, calls run() and then inspects the files and recorded members. The last test
 * starts the real program instead and controls it through files and signals.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "index/sqlite/pdf_index.h"
#include "service/service_loop.h"
#include "update/installer.h"
#include "update/update_check.h"
#include "platform/process.h"
#include "platform/u8path.h"
#include "tests/support/https_server.h"
#include "tests/support/release_signer.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the service loop in this process with a waiting that takes no time: each
// 2-second step of the wait between cycles is one call of `on_step(cycle, step)`,
// which may create files; the service is stopped in the wait after cycle `cycles` + 1.
class ServiceLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = base::data_paths(dir_.path(), dir_ / "data");
    fs::create_directories(paths_.log_dir);
    log::open(paths_.log_file);
  }
  // Closes the log while dir_ still exists: members are destroyed after TearDown, so the folder
  // goes last.
  void TearDown() override { log::close(); }

  void settings(const base::Json& s) { testkit::write_file(paths_.settings_path, s.dump()); }

  // The extra cycle matters when reading results: run(1) goes through two cycles and run(2)
  // through three, unless the service ends earlier by itself.
  void run(int cycles, std::function<void(int cycle, int step)> on_step = {}) {
    service::ServiceEnv env;
    env.paths = paths_;
    env.exe = dir_ / "kestrelynx-pro";
    // Without endpoint_ the addresses point at port 1 of this machine, so these tests ask no real
    // update server.
    env.endpoint.manifest_url = "https://127.0.0.1:1/update/update.json";
    env.endpoint.base_url = "https://127.0.0.1:1/update/";
    if (endpoint_) env.endpoint = *endpoint_;
    // A test sets probe_ before run() to script the answers. Without it a root is reachable if it
    // is a directory, and the error_code overload keeps a failing lookup from throwing.
    env.probe = [this](const std::string& root, double timeout, const std::string&, const std::string&) {
      if (probe_) return probe_(root, timeout);
      std::error_code ec;
      bool ok = fs::is_directory(root, ec);
      return std::pair<bool, std::string>{ok, ok ? "" : "Ordner nicht erreichbar"};
    };
    env.start_process = [this](const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
      started_.push_back({platform::u8text(program), platform::u8text(cwd)});
      started_.back().insert(started_.back().end(), args.begin(), args.end());
    };
    env.event_log = [this](platform::EventEntry, const std::string& s) { events_.push_back(s); };
    env.report = [](const std::string&, int) {};
    // Opens a new counter for the cycle. This has to come before the first wait, which increments
    // steps_.back() and takes the cycle number from the size.
    env.cycle_planned = [this] { steps_.push_back(0); };
    env.wait = [&, cycles](Event&, std::chrono::milliseconds step) {
      waited_ += step;
      int cycle = static_cast<int>(steps_.size());
      int n = ++steps_.back();
      if (on_step) on_step(cycle, n);
      // True tells the loop to stop. With cycles = 2 the waits of cycles 1 and 2 return false, and
      // the first step of cycle 3 returns true.
      return cycle > cycles;
    };
    service::KestrelynxService service(env);
    service.SvcDoRun();
  }

  base::Json status() { return coord::read_runtime_status(paths_.service_status_path); }
  std::string log_text() { return testkit::read_file(paths_.log_file); }
  long long count(const std::string& sql) {
    index::PdfIndex idx(paths_.db_path);
    auto c = idx.connect();
    auto st = c.prepare(sql);
    st.step();
    return st.int64(0);
  }

  TempDir dir_;
  base::DataPaths paths_;
  std::vector<std::string> events_;
  std::vector<int> steps_;  // wait steps after each cycle
  std::chrono::milliseconds waited_{0};
  std::function<std::pair<bool, std::string>(const std::string&, double)> probe_;
  std::optional<update::Endpoint> endpoint_;
  std::vector<std::vector<std::string>> started_;  // program, folder, arguments
};

}  // namespace

TEST_F(ServiceLoop, GuiEngineOnlyPlansAndConsumesTriggers) {
  settings({{"index_engine", "gui"}, {"service_interval", 10}, {"index_folders", {dir_.path().string()}}});
  run(2, [&](int cycle, int step) {
    if (cycle == 1 && step == 3) coord::write_trigger_file(paths_.service_trigger_path);
  });
  ASSERT_EQ(steps_.size(), 3u);
  EXPECT_EQ(steps_[0], 3);   // the trigger ended the first wait at the next step
  EXPECT_EQ(steps_[1], 30);  // an interval of 10 counts as 60 seconds: 30 steps of 2 s
  EXPECT_FALSE(fs::exists(paths_.service_trigger_path));
  EXPECT_FALSE(fs::exists(paths_.db_path));  // never indexed, no database opened
  EXPECT_FALSE(fs::exists(paths_.index_lock_path));
  auto s = status();
  EXPECT_EQ(s["service_state"], "stopped");
  EXPECT_EQ(s["next_run_at"], "");
  // An index run records started_at, so its absence shows that none began.
  EXPECT_FALSE(s.contains("started_at"));
  EXPECT_EQ(s["service_version"], "2.10.6");
  std::string log = log_text();
  EXPECT_NE(log.find("INFO | " + std::string(72, '=')), std::string::npos);
  EXPECT_NE(log.find("Kestrelynx Pro Windows-Dienst gestartet | Version=2.10.6 | Build=2.10.6-help-menu | EXE="),
            std::string::npos);
  EXPECT_NE(log.find("Windows-Dienst sauber beendet"), std::string::npos);
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back(), "Kestrelynx Pro Dienst beendet");
}

TEST_F(ServiceLoop, UnreadableSettingsFailTheCycleAndUseTheDefaultInterval) {
  // The JSON breaks off inside a string, so neither the engine nor an interval can be read from
  // it.
  testkit::write_file(paths_.settings_path, "{\"index_engine\": \"serv");
  run(1);
  EXPECT_NE(log_text().find("ERROR | Fehler im Hintergrunddienst"), std::string::npos);
  ASSERT_GE(steps_.size(), 1u);
  EXPECT_EQ(steps_[0], 150);  // the default interval of 300 seconds
  EXPECT_FALSE(fs::exists(paths_.db_path));
}

TEST_F(ServiceLoop, HeldLockSkipsTheRunWithAnEventLogEntry) {
  settings({{"index_engine", "service"}, {"index_folders", {dir_.path().string()}}});
  // The lock names this test's own process with its actual start time, so its holder is alive for
  // as long as the loop runs.
  nlohmann::json held = {{"owner", "GUI"}, {"pid", platform::current_pid()}, {"host", "pc"}, {"started_at", "x"}};
  held["process_started"] = *platform::process_start(platform::current_pid());
  testkit::write_file(paths_.index_lock_path, held.dump());
  std::string planned;
  // Read during the wait, because a stopped service leaves next_run_at empty. 19 characters is the
  // length of a date and time to the second.
  run(1, [&](int, int) { planned = status().value("next_run_at", ""); });
  EXPECT_EQ(planned.size(), 19u);
  EXPECT_NE(std::find(events_.begin(), events_.end(), "Indexlauf übersprungen: Eine andere Indexierung läuft bereits."),
            events_.end());
  auto s = status();
  EXPECT_FALSE(s.contains("started_at"));
  EXPECT_TRUE(fs::exists(paths_.index_lock_path));  // the other run's lock stays
}

TEST_F(ServiceLoop, UnreachableRootIsMarkedOfflineAndTheNextRootIndexed) {
  auto docs = dir_ / "docs";
  testkit::write_text_pdf(docs / "a.pdf", {"Lieferschein"});
  const std::string offline_root = (dir_ / "nas").string();  // a mount whose server does not answer
  settings({{"index_engine", "service"}, {"index_folders", {offline_root, docs.string()}}, {"local_delay_ms", 0}});
  {
    // The offline root needs a file already in the index, otherwise there would be no row to mark.
    // The block closes this connection before the service starts.
    index::PdfIndex idx(paths_.db_path);
    idx.connect().prepare("INSERT INTO files(path, filename) VALUES (?, 'x.pdf')").bind(1, offline_root + "/x.pdf").run();
  }
  std::vector<std::string> writes;
  // When the second root is probed, the status file must already show that the first was given up,
  // so it is read at that moment.
  probe_ = [&](const std::string& root, double timeout) -> std::pair<bool, std::string> {
    if (root == offline_root) return {false, "Zeitüberschreitung nach 2.5 s"};
    writes.push_back(status().value("current_file", ""));
    // The settings above name no timeout, so 2.5 seconds is what the service uses by itself.
    EXPECT_EQ(timeout, 2.5);
    return {true, ""};
  };
  run(1);
  ASSERT_GE(writes.size(), 1u);
  EXPECT_EQ(writes[0], "Nicht erreichbar: " + offline_root);
  auto s = status();
  // The second cycle meets the offline root again, yet failed is 1: the count belongs to one run
  // and does not add up.
  EXPECT_EQ(s["failed"], 1);
  EXPECT_EQ(s["last_error"], "Zeitüberschreitung nach 2.5 s");
  EXPECT_FALSE(s.value("last_finished_at", "").empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE availability = 'offline'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts MATCH 'lieferschein'"), 1);
  EXPECT_NE(log_text().find("WARNING | Index-Ordner offline/Timeout: " + offline_root + " (Zeitüberschreitung nach 2.5 s)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(paths_.index_lock_path));
}

TEST_F(ServiceLoop, UpdateRequestEndsTheRunAndIsHandledNextCycle) {
  auto docs = dir_ / "docs";
  for (int i = 0; i < 5; ++i) testkit::write_text_pdf(docs / ("f" + std::to_string(i) + ".pdf"), {"text"});
  settings({{"index_engine", "service"}, {"index_folders", {docs.string()}}, {"local_delay_ms", 0}});
  // The request is placed only once, or the second cycle would be cut short as well and index
  // nothing.
  bool placed = false;
  probe_ = [&](const std::string&, double) -> std::pair<bool, std::string> {
    if (!placed) {
      // The request appears while the run starts: it ends at its first check.
      testkit::write_file(paths_.update_service_request_path, "{}");
      placed = true;
    }
    return {true, ""};
  };
  run(1);
  ASSERT_EQ(steps_.size(), 2u);
  EXPECT_EQ(steps_[0], 0);  // the request was seen at once, no waiting
  // "{}" names no version, file or digest, so the request is refused. It has to be removed all the
  // same, since a request left in place would end the following run too.
  EXPECT_FALSE(fs::exists(paths_.update_service_request_path));
  EXPECT_EQ(status()["last_error"], "Update fehlgeschlagen: Ungültige lokale Update-Anforderung.");
  EXPECT_NE(log_text().find("Dienst-Update abgelehnt/fehlgeschlagen"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 5) << log_text() << status().dump(2);  // the second cycle indexed everything
}

TEST_F(ServiceLoop, AcceptedUpdateIsStagedWhereTheUserCannotWriteAndHandedToTheInstaller) {
  // A request alone does not start an update: the server also offers a manifest and its signature,
  // made with the one key this endpoint is given.
  testkit::HttpsServer server;
  testkit::ReleaseKey key;
  update::Endpoint ep = server.update_endpoint({key.public_key()});
  ep.seen_file = dir_ / "update-seen.json";
  endpoint_ = ep;
  testkit::write_file(dir_ / "kestrelynx-pro", "das laufende Programm");
  const std::string bytes = "das neue Programm " + std::string(4096, 'n');
  const fs::path package = paths_.data_dir / "updates" / "K.exe";
  testkit::write_file(package, bytes);
  const std::string digest = update::sha256_file(package);
  testkit::ReleaseSpec spec;
  spec.file = "K.exe";
  spec.sha256 = digest;
  spec.size = bytes.size();
  const std::string manifest = testkit::manifest_json(spec);
  server.put("update.json", manifest);
  server.put("update.json.minisig", key.sign(manifest, testkit::trusted_comment(spec)));
  // The digest comes from the package's real bytes and is the same one the signed manifest
  // carries, so request, manifest and file agree.
  update::write_update_request(paths_.update_service_request_path, "2.11", "K.exe", digest, package);
  settings({{"index_engine", "gui"}});

  run(3);
  ASSERT_EQ(steps_.size(), 0u);  // handed on before its first cycle: the service ended
  // The expected paths are compared as strings, so links in the temporary folder's path are
  // resolved here in the same way as in the paths the service passes on.
  const fs::path staging = fs::weakly_canonical(dir_.path()) / "update-staging";
  const std::string pid = std::to_string(platform::current_pid());
  ASSERT_EQ(started_.size(), 1u);
  // The program started is a copy in the staging folder, because the installed file is itself the
  // target to be replaced. Apart from that target, the files passed on all lie in staging.
  EXPECT_EQ(started_[0], (std::vector<std::string>{
                             (staging / ("Kestrelynx-Service-Updater-" + pid + ".exe")).string(), staging.string(),
                             "--apply-update", pid, (staging / "K.exe").string(),
                             (dir_ / "kestrelynx-pro").string(), "1", (staging / "update.json").string(),
                             (staging / "update.json.minisig").string()}));
  EXPECT_EQ(testkit::read_file(staging / "update.json"), manifest);
  EXPECT_EQ(update::read_seen(dir_ / "update-seen.json")[key.public_key().id_hex()], "2.11");
  EXPECT_EQ(testkit::read_file(staging / "K.exe"), bytes);
  EXPECT_EQ(testkit::read_file(staging / ("Kestrelynx-Service-Updater-" + pid + ".exe")), "das laufende Programm");
  // Only the owner has rights (0700). The mask drops bits such as set-group-ID, which a parent
  // folder can pass on.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(package));  // only the checked copy remains
  EXPECT_FALSE(fs::exists(paths_.update_service_request_path));
  EXPECT_EQ(status()["state"], "updating");
  EXPECT_NE(log_text().find("Dienst startet validiertes Update 2.11 ohne UAC: " + fs::weakly_canonical(package).string()),
            std::string::npos);
}

TEST_F(ServiceLoop, FailingRunStillEndsIdleWithoutLock) {
  auto docs = dir_ / "docs";
  fs::create_directories(docs);
  fs::create_directories(paths_.db_path);  // the database cannot be opened
  settings({{"index_engine", "service"}, {"index_folders", {docs.string()}}});
  run(1);
  auto s = status();
  // A failed run has to tidy up like a good one: a state stuck on running would show a run that no
  // longer exists, and a leftover lock could block the next.
  EXPECT_EQ(s["state"], "idle");
  EXPECT_FALSE(s.value("last_finished_at", "").empty());
  EXPECT_FALSE(fs::exists(paths_.index_lock_path));
  EXPECT_NE(log_text().find("Fehler im Hintergrunddienst"), std::string::npos);
}

TEST(ServiceProcess, RunsBesideSearchesAndStopsCleanly) {
  TempDir d;
  auto exe = d / "kestrelynx-pro";
  // The data folder is expected beside the program, so a copy in the temporary folder keeps
  // settings, index and lock inside it.
  fs::copy_file(KX_PRO_PATH, exe);
  auto docs = d / "docs";
  std::string bytes = testkit::build_pdf({testkit::PageSpec{{"Seite mit Text"}, false}, testkit::PageSpec{{"zwei"}, false}});
  for (int i = 0; i < 150; ++i) testkit::write_file(docs / ("f" + std::to_string(i) + ".pdf"), bytes);
  base::Json s = {{"index_engine", "service"}, {"index_folders", {docs.string()}}, {"local_delay_ms", 40},
                 {"ocr_enabled", false}};
  testkit::write_file(d / "data/settings.json", s.dump());
  auto status_file = d / "data/service_status.json";
  auto state = [&] { return coord::read_runtime_status(status_file).value("state", ""); };
  // Polls for up to 1000 × 20 ms = 20 seconds. The closing call decides the result, so a condition
  // met during the last sleep still counts.
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(20ms);
    return pred();
  };

  auto svc = testkit::spawn_process(exe.string(), {"--service", "run"});
  testkit::KillOnExit reaper{svc};
  // More than 3 checked files show that the run is under way, so the pause that follows interrupts
  // real work.
  ASSERT_TRUE(wait_for([&] { return coord::read_runtime_status(status_file).value("checked", 0) > 3; }));
  coord::set_search_priority(d / "data/search_priority.json", true, 1);
  EXPECT_TRUE(wait_for([&] { return state() == "paused_search"; }));
  coord::set_search_priority(d / "data/search_priority.json", false);
  EXPECT_TRUE(wait_for([&] { return state() == "running"; }));

  ::kill(svc.pid, SIGTERM);
  auto r = svc.finish();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto st = coord::read_runtime_status(status_file);
  EXPECT_EQ(st["service_state"], "stopped");
  EXPECT_FALSE(fs::exists(d / "data/indexing.lock"));
  std::string log = testkit::read_file(d / "data/logs/pdf_wendmark.log");
  EXPECT_NE(log.find("Dienst-Stopp angefordert"), std::string::npos);
  EXPECT_NE(log.find("Windows-Dienst sauber beendet"), std::string::npos);

  // Killed in the middle of a run: the next run completes the index without damage.
  auto again = testkit::spawn_process(exe.string(), {"--service", "run"});
  testkit::KillOnExit reaper_again{again};
  ASSERT_TRUE(wait_for([&] { return state() == "running"; }));
  // Gives the run time to get among its files. SIGKILL cannot be caught, so no clean-up code runs
  // and the database and lock stay as they were at that moment.
  std::this_thread::sleep_for(300ms);
  ::kill(again.pid, SIGKILL);
  again.finish();
  // Uses the same data folder, so it has to get past whatever the killed process left there.
  auto cli = testkit::run_process(KX_CLI_PATH, {"--data", (d / "data").string(), "index", docs.string(), "--delay-ms",
                                                "0", "--batch-limit", "0", "--no-ocr"});
  EXPECT_EQ(cli.exit_code, 0) << cli.err;
  index::PdfIndex idx(d / "data/pdf_index.db");
  auto c = idx.connect();
  // error IS NOT NULL yields 1 or 0, so its sum counts the failed files. 150 files of 2 pages make
  // 300 pages, and pdf_fts must hold 300 rows too, one per page; a page lost or stored twice would
  // shift that number.
  auto q = c.prepare(
      "SELECT COUNT(*), SUM(page_count), (SELECT COUNT(*) FROM pdf_fts), SUM(error IS NOT NULL) FROM files");
  q.step();
  EXPECT_EQ(q.int64(0), 150);
  EXPECT_EQ(q.int64(1), 300);
  EXPECT_EQ(q.int64(2), 300);
  EXPECT_EQ(q.int64(3), 0);
}
