// Two installations sharing one team index: separate data folders, separate processes,
// one PostgreSQL database named in both settings files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/settings.h"
#include "index/pg/pg.h"
#include "index/pg/pg_index.h"
#include "index/sqlite/pdf_index.h"
#include "platform/u8path.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pg_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Runs the program to its end and returns its exit code with both output streams.
testkit::ProcessResult cli(const std::vector<std::string>& args) { return testkit::run_process(KX_CLI_PATH, args); }

// Gives each test its own temporary folder with three documents, and helpers that set up an
// installation and search through it. An installation here is simply a data folder with a
// settings.json; two of them share an index when both name the same database.
class TeamIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = dir_ / "Dokumente";
    testkit::write_text_pdf(docs_ / "Rechnungen/rechnung-2024.pdf", {"Rechnung 2024-03 an Herrn Müller", "Seite zwei"});
    testkit::write_text_pdf(docs_ / "Verträge/vertrag.pdf", {"Mietvertrag Hauptstraße, Köln"});
    // A page without any text: the three files have four pages in all, and this one is the only
    // page the coverage report can list as being without text.
    testkit::write_text_pdf(docs_ / "leer.pdf", {""});
  }
  // A data folder whose settings name the team index (or, without a database, its own file).
  std::string data_folder(const std::string& name, const testkit::PgDatabase* db) {
    const fs::path data = dir_ / name;
    fs::create_directories(data);
    base::Settings s = base::desktop_default_settings();
    // With text recognition off, the result does not depend on a recognition engine, and the empty
    // page stays empty.
    s["ocr_enabled"] = false;
    // Without a database the backend stays at its default, SQLite, with the index file in the data
    // folder.
    if (db) {
      s["index_backend"] = "postgresql";
      s["postgres_dsn"] = db->dsn();
    }
    base::save_settings(data / "settings.json", s);
    return platform::u8text(data);
  }
  nlohmann::json search(const std::string& data, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--data", data, "search", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cli(args);
    // Only EXPECT works here, as ASSERT needs a function that returns nothing. After a failed call
    // the parse below may throw, which fails the test as well.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }

  testkit::TempDir dir_;
  fs::path docs_;
};

TEST_F(TeamIndex, IndexedOnOneMachineSearchedOnAnotherLikeTheLocalIndex) {
  testkit::PgDatabase db;
  const std::string service = data_folder("dienst", &db), desktop = data_folder("desktop", &db);
  const std::string local = data_folder("lokal", nullptr);
  const std::string root = platform::u8text(docs_);
  // Only the service and the local installation index. The desktop gets no run, so its hits have
  // to come from the shared database.
  for (const auto& data : {service, local}) {
    auto r = cli({"--data", data, "index", root});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The first entry is also the trace label; the others are further words or options. "mueller"
  // and "koeln" must find "Müller" and "Köln", and "pdf" occurs only in the file names.
  const std::vector<std::vector<std::string>> queries = {
      {"mueller"}, {"rech", "2024"}, {"koeln"}, {"pdf"}, {"pdf", "--folder", platform::u8text(docs_ / "Verträge")},
      {"nichts"}};
  for (const auto& q : queries) {
    SCOPED_TRACE(q[0]);
    const nlohmann::json team = search(desktop, q), own = search(local, q);
    // Compares the whole answers, so the order of hits and every field must agree between
    // PostgreSQL and SQLite.
    EXPECT_EQ(team, own);
    // Two empty answers would be equal too, so each query but the last must really find something.
    if (q[0] != "nichts") {
      EXPECT_FALSE(team["hits"].empty());
    }
  }
  // The desktop wrote nothing into its own data folder's index.
  auto stats = cli({"--data", desktop, "stats"});
  EXPECT_NE(stats.out.find("Seiten: 4"), std::string::npos) << stats.out;
}

TEST_F(TeamIndex, TwoMachinesRacingForTheRunOnlyOneIndexes) {
  testkit::PgDatabase db;
  for (int i = 0; i < 12; ++i)
    testkit::write_text_pdf(docs_ / ("viele/datei" + std::to_string(i) + ".pdf"), {"Seite " + std::to_string(i)});
  const std::string a = data_folder("a", &db), b = data_folder("b", &db);
  const std::string root = platform::u8text(docs_);
  // Slow enough that the two runs overlap whatever the order they start in.
  const std::vector<std::string> slow{"index", root, "--delay-ms", "250"};
  auto args = [&](const std::string& data) {
    std::vector<std::string> v{"--data", data};
    v.insert(v.end(), slow.begin(), slow.end());
    return v;
  };
  auto first = testkit::spawn_process(KX_CLI_PATH, args(a));
  // Each process gets its guard right after its start, so no early exit from the test can leave
  // one running.
  testkit::KillOnExit guard_first{first};
  auto second = testkit::spawn_process(KX_CLI_PATH, args(b));
  testkit::KillOnExit guard_second{second};
  const testkit::ProcessResult r1 = first.finish(), r2 = second.finish();
  // Either process may win the race, so the loser is found by its exit code and not by the order
  // of starting.
  const auto& loser = r1.exit_code == 0 ? r2 : r1;
  // Exactly one may succeed: two would mean the lock does not hold, none that the runs blocked
  // each other.
  EXPECT_EQ((r1.exit_code == 0) + (r2.exit_code == 0), 1) << r1.err << r2.err;
  EXPECT_NE(loser.err.find("Im Team-Index läuft bereits eine Indexierung: Kommandozeile auf "), std::string::npos)
      << loser.err;
  // The winner's run is complete and the lock free again: a later run finds nothing to do.
  auto again = cli({"--data", b, "index", root});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find("indexiert 0"), std::string::npos) << again.out;
  auto status = cli({"--data", a, "status"});
  EXPECT_NE(status.out.find("Indexsperre Team-Index: frei"), std::string::npos) << status.out;
}

TEST_F(TeamIndex, MaintenanceCommandsActOnTheTeamDatabase) {
  testkit::PgDatabase db;
  const std::string service = data_folder("dienst", &db), desktop = data_folder("desktop", &db);
  const std::string root = platform::u8text(docs_);
  ASSERT_EQ(cli({"--data", service, "index", root}).exit_code, 0);
  auto health = [&] {
    auto r = cli({"--data", desktop, "health"});
    auto j = nlohmann::json::parse(r.out);
    // The exit code is stored beside the reported values, so that a single object can be checked
    // and printed.
    j["exit"] = r.exit_code;
    return j;
  };
  // The desktop never indexed: what it reports can only come from the team database.
  nlohmann::json h = health();
  EXPECT_EQ(h["exit"], 0) << h.dump();
  EXPECT_EQ(h["files"], 3);
  // In a healthy index every indexed page has its row in the full-text search.
  EXPECT_EQ(h["fts_rows"], h["indexed_pages"]);

  auto coverage = cli({"--data", desktop, "coverage", "--json", "--root", root});
  ASSERT_EQ(coverage.exit_code, 0) << coverage.err;
  const nlohmann::json c = nlohmann::json::parse(coverage.out)["roots"].at(0);
  EXPECT_EQ(c["files"], 3);
  EXPECT_EQ(c["pages"], 4);
  EXPECT_EQ(c["without_text"], 1);
  EXPECT_EQ(c["not_reached"], 0);
  // Only files with something to report are listed; the two that were read without trouble do not
  // appear.
  ASSERT_EQ(c["listed"].size(), 1u);
  EXPECT_NE(c["listed"][0]["path"].get<std::string>().find("leer.pdf"), std::string::npos);
  // Without roots given or configured: the roots the team's runs have walked.
  auto walked = cli({"--data", desktop, "coverage", "--json"});
  ASSERT_EQ(walked.exit_code, 0) << walked.err;
  // The folder is known from the shared database, since this desktop has neither indexed nor been
  // given one.
  EXPECT_EQ(nlohmann::json::parse(walked.out)["roots"].size(), 1u) << walked.out;

  // Pages lost from the team database: health says so, repair hands the file to the next
  // run, and that run brings its words back.
  {
    pg::Connection admin(db.info());
    // Only the pages go. The row in `files` stays with its page count, which is the kind of
    // mismatch the health check must notice.
    admin.exec("DELETE FROM pages WHERE file_id = (SELECT id FROM files WHERE filename = 'vertrag.pdf')");
  }
  h = health();
  EXPECT_EQ(h["exit"], 1) << h.dump();
  EXPECT_FALSE(h["healthy"].get<bool>());
  auto repair = cli({"--data", desktop, "repair"});
  EXPECT_EQ(repair.exit_code, 0) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("Suchindex: ● bereit"), std::string::npos) << repair.out;
  EXPECT_EQ(health()["exit"], 0);
  // After the repair the index is consistent again but still lacks the contract. The repair does
  // not read the PDF itself; that is left to the next run.
  EXPECT_TRUE(search(desktop, {"mietvertrag"})["hits"].empty());
  ASSERT_EQ(cli({"--data", service, "index", root}).exit_code, 0);
  EXPECT_EQ(search(desktop, {"mietvertrag"})["hits"].size(), 1u);

  auto optimize = cli({"--data", desktop, "optimize"});
  EXPECT_EQ(optimize.exit_code, 0) << optimize.err;
  EXPECT_NE(optimize.out.find("VACUUM ANALYZE"), std::string::npos) << optimize.out;
  // The local file of the desktop stayed empty all along.
  const fs::path local_db = fs::path(platform::u8path(desktop)) / "pdf_index.db";
  // The desktop may or may not have created its local file. If it exists, it must hold no files.
  if (fs::exists(local_db)) {
    index::PdfIndex local(local_db);
    EXPECT_EQ(local.stats().files, 0);
  }
}

TEST_F(TeamIndex, TablesOfANewerProgramAreRefusedInGerman) {
  testkit::PgDatabase db;
  const std::string data = data_folder("desktop", &db);
  auto first = cli({"--data", data, "index", platform::u8text(docs_)});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  {
    pg::Connection admin(db.info());
    // First makes sure that a normal run stores the program's own schema number, so the change to
    // 99 below hits the value the program really reads.
    EXPECT_EQ(admin.exec("SELECT value FROM search_meta WHERE key = 'schema_version'").text(0, 0),
              std::to_string(index::kPgSchemaVersion));
    admin.exec("UPDATE search_meta SET value = '99' WHERE key = 'schema_version'");
  }
  auto r = cli({"--data", data, "search", "x"});
  // A search alone is refused as well, not only commands that write: tables of an unknown layout
  // could be misread.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("von einer neueren Version von Kestrelynx Pro angelegt (Schema 99"), std::string::npos) << r.err;
}

TEST_F(TeamIndex, PasswordNeverStoredInTheClearAndBadSettingsAreToldInGerman) {
  const std::string data = data_folder("x", nullptr);
  const fs::path settings_file = fs::path(platform::u8path(data)) / "settings.json";
#ifdef _WIN32
  // Windows keeps the password in its protected store. The test server asks the role
  // kx_pw for its password (scripts/pg-test-server), so the runs below only connect when
  // the password really travels from the store to the server.
  testkit::PgDatabase db;
  {
    pg::Connection admin({testkit::pg_server_dsn(), ""});
    // PostgreSQL has no CREATE ROLE IF NOT EXISTS, and roles belong to the whole server, so this
    // one may be left over from an earlier test database.
    admin.exec("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kx_pw') THEN CREATE ROLE kx_pw; "
               "END IF; END $$");
    // Sets the password and rights on each run, whether the role was just made or already there.
    admin.exec("ALTER ROLE kx_pw LOGIN SUPERUSER PASSWORD 'Geheim99'");
  }
  const std::string dsn = db.dsn() + " user=kx_pw";
  auto wrong = cli({"--data", data, "postgres", dsn + " password=Falsch99"});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_NE(wrong.err.find("Keine Verbindung zur PostgreSQL-Datenbank"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.err.find("Falsch99"), std::string::npos) << wrong.err;
  // The connection is tried before anything is saved, so after a wrong password the settings still
  // name the old backend.
  EXPECT_EQ(nlohmann::json::parse(testkit::read_file(settings_file))["index_backend"], "sqlite");

  auto set = cli({"--data", data, "postgres", dsn + " password=Geheim99"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ((set.out + set.err).find("Geheim99"), std::string::npos);
  const nlohmann::json saved = nlohmann::json::parse(testkit::read_file(settings_file));
  EXPECT_EQ(saved["index_backend"], "postgresql");
  // The password is taken out of the connection string and kept in a field of its own, in a form
  // that does not show the clear text.
  EXPECT_EQ(saved["postgres_dsn"].get<std::string>().find("password"), std::string::npos) << saved.dump();
  EXPECT_FALSE(saved["postgres_password"].get<std::string>().empty());
  EXPECT_EQ(saved.dump().find("Geheim99"), std::string::npos);

  auto indexed = cli({"--data", data, "index", platform::u8text(docs_)});
  ASSERT_EQ(indexed.exit_code, 0) << indexed.err;
  EXPECT_FALSE(search(data, {"mueller"})["hits"].empty());
#else
  // Off Windows there is no machine-bound store: the password is refused, not written.
  auto r = cli({"--data", data, "postgres", "host=127.0.0.1 port=1 password=Geheim99"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("nicht geschützt gespeichert"), std::string::npos) << r.err;
  EXPECT_EQ(testkit::read_file(settings_file).find("Geheim99"), std::string::npos);
#endif

  struct Bad {
    nlohmann::json settings;
    std::string expect;
  };
  // Each entry pairs the content of a settings file with a part of the message expected for it.
  // They range from an unknown backend name through a missing, unreachable or misspelt connection
  // to a remote host whose sslmode=require is not accepted.
  const std::vector<Bad> cases = {
      {{{"index_backend", "postgres"}}, "Unbekannter Wert für index_backend"},
      {{{"index_backend", "postgresql"}}, "fehlt die Verbindungsangabe"},
      {{{"index_backend", "postgresql"}, {"postgres_dsn", "host=127.0.0.1 port=1 password=Geheim99"}},
       "Kennwort im Klartext"},
      {{{"index_backend", "postgresql"}, {"postgres_dsn", "host=127.0.0.1 port=1 connect_timeout=2"}},
       "Keine Verbindung zur PostgreSQL-Datenbank"},
      {{{"index_backend", "postgresql"}, {"postgres_dsn", "hots=x"}}, "ist ungültig"},
      {{{"index_backend", "postgresql"}, {"postgres_dsn", "host=db.firma.invalid sslmode=require"}},
       "„db.firma.invalid“ liegt nicht auf diesem Rechner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // The file is overwritten with just these keys; whatever else the program needs has to come
    // from its defaults.
    testkit::write_file(fs::path(platform::u8path(data)) / "settings.json", c.settings.dump());
    // Tried with a reading and a writing command, as both must check the settings before they use
    // the index.
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"search", "x"}, std::vector<std::string>{"index", platform::u8text(docs_)}}) {
      std::vector<std::string> args{"--data", data};
      args.insert(args.end(), cmd.begin(), cmd.end());
      auto res = cli(args);
      EXPECT_EQ(res.exit_code, 1);
      EXPECT_NE(res.err.find(c.expect), std::string::npos) << res.err;
      EXPECT_EQ(res.err.find("Geheim99"), std::string::npos) << res.err;
    }
  }
  EXPECT_EQ(testkit::read_file(fs::path(platform::u8path(data)) / "logs" / "pdf_wendmark.log").find("Geheim99"),
            std::string::npos);
  // Nor is such a connection taken into the settings.
  testkit::write_file(settings_file, "{}");
  auto elsewhere = cli({"--data", data, "postgres", "host=db.firma.invalid dbname=kx"});
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_NE(elsewhere.err.find("sslmode=verify-full"), std::string::npos) << elsewhere.err;
  EXPECT_EQ(testkit::read_file(settings_file).find("firma"), std::string::npos);
}

TEST_F(TeamIndex, ADesktopWhoseLoginOnlyReadsSearchesAndChangesNothing) {
  testkit::PgDatabase db;
  // Roles are shared by all databases of a server, so the name is built from the database's own
  // name to keep it apart from others.
  const std::string reader = db.name() + "_leser";
  pg::Connection admin(db.info());
  admin.exec("CREATE ROLE " + reader + " LOGIN");
  const std::string service = data_folder("dienst", &db);
  const fs::path desktop_dir = dir_ / "desktop";
  // The folder gets no settings.json; the postgres command below has to work from an empty data
  // folder.
  fs::create_directories(desktop_dir);
  const std::string desktop = platform::u8text(desktop_dir);
  // Before any run: the desktop takes the login and searches an empty index, making no table.
  auto set = cli({"--data", desktop, "postgres", db.dsn() + " user=" + reader});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_TRUE(search(desktop, {"mueller"})["hits"].empty());
  // A search on a database without tables must answer with no hits and must not create them, as a
  // login that only reads could not do so.
  EXPECT_EQ(admin.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'").int64(0, 0), 0);

  auto run = cli({"--data", service, "index", platform::u8text(docs_)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // GRANT ON ALL TABLES covers only the tables that exist at that moment, so it has to come after
  // the first run has created them.
  admin.exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + reader);
  const nlohmann::json seen = search(desktop, {"mueller"});
  // The reader must get the same answer as the service, not merely some answer.
  EXPECT_EQ(seen, search(service, {"mueller"}));
  EXPECT_EQ(seen["hits"].size(), 1u) << seen.dump();
  // What would write is refused by the server, and said so.
  auto write = cli({"--data", desktop, "index", platform::u8text(docs_)});
  EXPECT_EQ(write.exit_code, 1);
  EXPECT_NE(write.err.find("Diese Anmeldung am Team-Index darf nur lesen"), std::string::npos) << write.err;
}

TEST_F(TeamIndex, ARunWhoseLockSessionIsLostStopsWithoutAHalfWrittenFile) {
  testkit::PgDatabase db;
  for (int i = 0; i < 12; ++i)
    testkit::write_text_pdf(docs_ / ("viele/datei" + std::to_string(i) + ".pdf"),
                            {"Seite eins von " + std::to_string(i), "Seite zwei"});
  const std::string data = data_folder("dienst", &db);
  auto run = testkit::spawn_process(KX_CLI_PATH, {"--data", data, "index", platform::u8text(docs_), "--delay-ms", "300"});
  testkit::KillOnExit guard{run};
  pg::Connection admin(db.info());
  // The holder's row is written once the run holds the lock; then its session is cut, as
  // a server restart or a dropped connection would.
  int killed = 0;
  // Looks every 20 ms for up to about ten seconds. The run needs 15 times 300 ms at least, so the
  // session is normally cut while files are still being written.
  for (int i = 0; i < 500 && killed == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // to_regclass gives NULL for a missing table where a plain query would fail, so the loop can
    // start before the run has created its tables.
    if (admin.exec("SELECT to_regclass('run_holder') IS NOT NULL").text(0, 0) != "t") continue;
    // The query returns one row for each session it ends, so the row count tells whether a holder
    // was found.
    killed = admin.exec("SELECT pg_terminate_backend(session_pid) FROM run_holder WHERE session_pid IS NOT NULL").rows();
  }
  ASSERT_EQ(killed, 1);
  const testkit::ProcessResult r = run.finish();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Indexsperre im Team-Index hält, ist abgerissen"), std::string::npos) << r.err;
  // Every file in the index has all its pages; the next run reads what is missing.
  pg::Result torn = admin.exec(
      "SELECT f.path FROM files f WHERE f.page_count <> (SELECT count(*) FROM pages p WHERE p.file_id = f.id)");
  EXPECT_EQ(torn.rows(), 0);
  // Twelve files and the three of the fixture make 15; fewer prove that the run stopped early
  // instead of going on without its lock.
  EXPECT_LT(admin.exec("SELECT count(*) FROM files").int64(0, 0), 15);
  auto again = cli({"--data", data, "index", platform::u8text(docs_)});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // "eins" stands on the first page of each of the twelve files, so twelve hits mean that none is
  // missing and none was stored twice.
  EXPECT_EQ(search(data, {"eins"})["hits"].size(), 12u);
}

}  // namespace
