// The window with the team index on the throw-away PostgreSQL server: what it shows of
// the team index, its settings page, and a server that does not answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QLabel>
#include <QTableWidget>
#include <QRadioButton>
#include <QSignalBlocker>

#include "index/pg/pg_run_lock.h"
#include "platform/process.h"
#include "platform/u8path.h"
#include "tests/support/pg_server.h"
#include "tests/support/process.h"
#include "tests/ui/window_fixture.h"
#include "ui/dialogs/coverage_dialog.h"
#include "ui/dialogs/team_settings.h"
#include "util/text.h"

namespace {

// A port that takes connections and never says a word: a server hanging, or a firewall
// swallowing the answer. Only the client's own time limit ends the wait.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class TeamWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // This desktop's own file holds other documents than the team index, so that the
    // figures tell which one the window describes.
    docs_ = dir_ / "Lokal";
    testkit::write_text_pdf(docs_ / "Protokolle.pdf", std::vector<std::string>(250, "Protokoll Sitzung"));
    testkit::write_text_pdf(docs_ / "Rechnung März.pdf", {"Rechnung an Müller GmbH", "Zweite Seite"});
    team_docs_ = dir_ / "Team";
    testkit::write_text_pdf(team_docs_ / "Angebot Köln.pdf", {"Angebot Hauptstraße Köln"});
    testkit::write_text_pdf(team_docs_ / "Vertrag.pdf", {"Mietvertrag Seite eins", "Seite zwei", "Seite drei"});
    rt_ = startup_in(dir_.path());
    index_all(rt_, docs_);
  }
  void TearDown() override { app_.reset(); }

  base::Settings team_settings(const std::string& dsn) const {
    return {{"index_folders", {platform::u8text(team_docs_)}},
            {"ocr_enabled", false},
            {"index_backend", "postgresql"},
            {"postgres_dsn", dsn}};
  }
  void open(const base::Settings& s, bool workers) {
    base::save_settings(rt_.paths.settings_path, s);
    app_ = std::make_unique<ui::App>(app::desktop_parts(rt_), dialogs_, workers);
    app_->resize(1450, 850);
    app_->show();
  }
  // Another machine's service: its own data folder, the same database, a real process.
  void index_from_another_machine(const std::string& dsn) {
    const fs::path data = dir_ / "Dienstrechner";
    fs::create_directories(data);
    base::save_settings(data / "settings.json", team_settings(dsn));
    auto r = testkit::run_process(KX_CLI_PATH, {"--data", platform::u8text(data), "index", platform::u8text(team_docs_)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void search(const std::string& q) {
    {
      // No search as you type besides: a slow answer must be this search's own.
      const QSignalBlocker quiet(app_->search().entry);
      app_->search().entry->setText(QString::fromStdString(q));
    }
    const long before = app_->search().generation;
    app_->search().run(true);
    ASSERT_TRUE(wait_until([&] { return !app_->search().running && app_->search().generation > before; }, 30000));
  }
  std::string badge() const { return str(app_->card().badge_label->text()); }
  std::string badge_style() const { return str(app_->card().badge_label->property("status").toString()); }
  std::string detail() const { return str(app_->card().detail_label->text()); }
  std::string stats() const { return str(app_->stats_label()->text()); }
  std::string check_line() const { return str(app_->search_index_label()->text()); }
  long long local_files() const { return index::PdfIndex(rt_.paths.db_path).stats().files; }

  TempDir dir_;
  fs::path docs_, team_docs_;
  base::Runtime rt_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<ui::App> app_;
};

TEST_F(TeamWindow, CardStatusWindowAndStatisticsDescribeTheTeamIndex) {
  testkit::PgDatabase db;
  index_from_another_machine(db.dsn());
  open(team_settings(db.dsn()), true);
  const std::string server = pg::describe(db.dsn());
  const std::string host = platform::host_name();

  ASSERT_TRUE(wait_until([&] { return check_line() != "Team-Index: wird geprüft …"; }, 20000));
  EXPECT_EQ(check_line(), "Team-Index: ● bereit · 4 Seiten · " + server);
  ASSERT_TRUE(wait_until([&] { return stats() == "Team-Index: 2 PDFs | 4 Seiten | 0 Fehler"; })) << stats();
  ASSERT_TRUE(wait_until([&] { return badge() == "● Team-Index bereit"; })) << badge();
  EXPECT_EQ(badge_style(), "green");
  EXPECT_EQ(detail().rfind("2 PDFs  ·  4 Seiten  ·  Letzter Lauf: ", 0), 0u) << detail();
  EXPECT_NE(detail().find("(Kommandozeile auf " + host + ")"), std::string::npos) << detail();
  EXPECT_NE(str(app_->card().card->toolTip()).find(server), std::string::npos);

  auto* w = static_cast<ui::IndexStatusWindow*>(app_->show_index_status());
  ASSERT_TRUE(wait_until([&] { return str(w->title->text()) == "Team-Index bereit"; })) << str(w->title->text());
  EXPECT_EQ(str(w->detail->text()), "Betriebsart: lokal über die GUI   |   Team-Index: " + server);
  EXPECT_EQ(str(w->metrics->text()), "Dateien: 2   |   Seiten: 4   |   Fehler: 0");
  EXPECT_NE(str(w->next_run->text()).find("(Kommandozeile auf " + host + ")   |   Nächster Lauf: nicht geplant"),
            std::string::npos)
      << str(w->next_run->text());
  EXPECT_EQ(str(w->detail->text()).find("password"), std::string::npos);

  // The searches read the team index, not this desktop's own file.
  search("Mietvertrag");
  EXPECT_EQ(app_->results().row_count(), 1);
  search("Protokoll");
  EXPECT_EQ(app_->results().row_count(), 0);

  // Another machine's service takes the team index's run lock: the window names it.
  {
    index::PgRunLock other(db.info(), "Windows-Dienst");
    ASSERT_TRUE(other.acquire());
    app_->refresh_status();
    ASSERT_TRUE(wait_until([&] { return badge() == "● Windows-Dienst indexiert auf " + host; })) << badge();
    EXPECT_EQ(badge_style(), "yellow");
    EXPECT_NE(detail().find("PID " + std::to_string(platform::current_pid())), std::string::npos) << detail();
    ASSERT_TRUE(wait_until([&] { return str(w->title->text()) == "Indexierung läuft – Windows-Dienst auf " + host; }));
    EXPECT_NE(str(w->activity->text()).find("Indexierung auf " + host + " seit "), std::string::npos);
    // This machine's window does not start a second run beside it.
    app_->roots().check(app_->index_folders(), 60.0, &app_->idx(), app_->context().root_probe);
    app_->indexer().index_button->click();
    ASSERT_TRUE(wait_until([&] { return !app_->indexer().indexing; }, 30000));
    ASSERT_FALSE(dialogs_.shown.empty());
    EXPECT_NE(dialogs_.shown.back().find("Im Team-Index läuft bereits eine Indexierung (Windows-Dienst auf " + host),
              std::string::npos)
        << dialogs_.shown.back();
  }

  // The window's own run writes into the team index; its figures follow at once.
  testkit::write_text_pdf(team_docs_ / "Neu.pdf", {"Neue Seite"});
  app_->indexer().index_button->click();
  ASSERT_TRUE(wait_until([&] { return !app_->indexer().indexing; }, 30000));
  ASSERT_TRUE(wait_until([&] { return stats() == "Team-Index: 3 PDFs | 5 Seiten | 0 Fehler"; })) << stats();
  ASSERT_TRUE(wait_until([&] { return detail().find("(GUI auf " + host + ")") != std::string::npos; })) << detail();
  ASSERT_TRUE(wait_until([&] { return str(w->metrics->text()) == "Dateien: 3   |   Seiten: 5   |   Fehler: 0"; }));
  EXPECT_EQ(local_files(), 2);  // this desktop's own file is left as it was
  // The coverage report reads the team index too.
  auto* coverage = dynamic_cast<ui::CoverageDialog*>(app_->show_coverage());
  ASSERT_TRUE(coverage);
  ASSERT_TRUE(wait_until([&] { return !coverage->loading(); }, 20000));
  EXPECT_EQ(str(coverage->status->text()).find("nicht ermittelt"), std::string::npos) << str(coverage->status->text());
  EXPECT_EQ(str(coverage->figures->item(0, 2)->text()), "3");
  EXPECT_EQ(str(coverage->figures->item(0, 3)->text()), "5");
  coverage->close();

  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(w->grab().save(QDir::currentPath() + "/screenshots/team-status-window.png"));
  EXPECT_TRUE(app_->grab().save(QDir::currentPath() + "/screenshots/team-main-window.png"));
  w->close();
}

TEST_F(TeamWindow, ServerThatDoesNotAnswerIsToldInGermanAndTheWindowGoesOn) {
  SilentServer silent;
  const std::string dsn = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " dbname=team user=kx connect_timeout=3";
  open(team_settings(dsn), true);
  // The window is built and drawn while the server is still being asked.
  EXPECT_EQ(check_line(), "Team-Index: wird geprüft …");
  EXPECT_EQ(stats(), "Team-Index wird geprüft …");
  EXPECT_EQ(badge(), "● Team-Index wird geprüft");
  auto* w = static_cast<ui::IndexStatusWindow*>(app_->show_index_status());
  EXPECT_EQ(str(w->title->text()), "Team-Index wird geprüft …");

  // A search is never answered from this desktop's own file instead.
  search("Protokoll");
  EXPECT_EQ(app_->results().row_count(), 0);
  EXPECT_EQ(str(app_->status_label()->text()), "Suche fehlgeschlagen");
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Keine Verbindung zur PostgreSQL-Datenbank", 0), 0u)
      << dialogs_.shown.back();

  ASSERT_TRUE(wait_until([&] { return check_line() != "Team-Index: wird geprüft …"; }, 20000));
  EXPECT_EQ(check_line().rfind("Team-Index: ✖ nicht erreichbar – Keine Verbindung zur PostgreSQL-Datenbank", 0), 0u)
      << check_line();
  ASSERT_TRUE(wait_until([&] { return badge() == "● Team-Index nicht erreichbar"; }, 20000)) << badge();
  EXPECT_EQ(badge_style(), "red");
  EXPECT_EQ(stats(), "Team-Index nicht erreichbar");
  ASSERT_TRUE(wait_until([&] { return str(w->title->text()) == "Team-Index nicht erreichbar"; }));
  EXPECT_NE(str(w->activity->text()).find("Keine Verbindung zur PostgreSQL-Datenbank"), std::string::npos);

  // Nothing is lost: the settings still name the server, the local file is untouched.
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["postgres_dsn"], dsn);
  EXPECT_EQ(local_files(), 2);
  w->close();
}

TEST_F(TeamWindow, SettingsPageStoresTheConnectionAndNeverThePasswordInTheClear) {
  testkit::PgDatabase db;
  open({{"index_folders", {platform::u8text(team_docs_)}}}, false);
  app_->protected_settings();
  auto* d = app_->findChild<ui::SettingsDialog*>();
  ASSERT_TRUE(d);
  ui::TeamIndexPage* page = d->team_page;
  d->tabs->setCurrentWidget(page);
  EXPECT_TRUE(page->local->isChecked());
  EXPECT_FALSE(page->dsn->isEnabled());
  page->team->setChecked(true);
  EXPECT_TRUE(page->dsn->isEnabled() && d->dirty());
  page->dsn->setText(QString::fromStdString(db.dsn()));
  page->test_button->click();
  ASSERT_TRUE(wait_until([&] { return str(page->result->text()) != "Verbindung wird geprüft …"; }));
  EXPECT_EQ(str(page->result->text()), "✔ Verbindung hergestellt: " + pg::describe(db.dsn()) +
                                           " · noch kein Team-Index, der erste Indexlauf legt ihn an");
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(d->grab().save(QDir::currentPath() + "/screenshots/team-settings.png"));

  // Off Windows no machine-bound store exists: a password is refused, wherever it was
  // typed, with the pointer to libpq's password file; nothing is stored, nothing lost.
  struct Entry {
    std::string dsn, password;
  };
  for (const Entry& e : {Entry{db.dsn(), "Geheim99"}, Entry{db.dsn() + " password=Geheim99", ""}}) {
    SCOPED_TRACE(e.dsn);
    page->dsn->setText(QString::fromStdString(e.dsn));
    page->password->setText(QString::fromStdString(e.password));
    EXPECT_FALSE(d->apply_changes(false));
    EXPECT_NE(dialogs_.shown.back().find("nicht geschützt gespeichert"), std::string::npos) << dialogs_.shown.back();
    EXPECT_NE(dialogs_.shown.back().find(".pgpass"), std::string::npos);
    EXPECT_EQ(dialogs_.shown.back().find("Geheim99"), std::string::npos);
    EXPECT_TRUE(d->dirty());
    EXPECT_EQ(str(page->dsn->text()), e.dsn);
    page->test_button->click();  // the check refuses it the same way, before asking anything
    EXPECT_NE(str(page->result->text()).find(".pgpass"), std::string::npos);
    const std::string file = testkit::read_file(rt_.paths.settings_path);
    EXPECT_EQ(file.find("Geheim99"), std::string::npos);
    EXPECT_EQ(file.find("postgresql"), std::string::npos);
  }

  page->password->clear();
  page->dsn->setText(QString::fromStdString(db.dsn()));
  ASSERT_TRUE(d->apply_changes(false));
  auto saved = base::load_settings(rt_.paths.settings_path);
  EXPECT_EQ(saved["index_backend"], "postgresql");
  EXPECT_EQ(saved["postgres_dsn"], db.dsn());
  EXPECT_EQ(saved["postgres_password"], "");
  // The window describes the newly chosen index at once.
  ASSERT_TRUE(wait_until([&] { return stats() == "Team-Index: noch leer"; })) << stats();
  ASSERT_TRUE(wait_until([&] { return badge() == "● Team-Index noch leer"; })) << badge();

  // An unreachable server is asked about before it is saved; the user decides.
  const std::string dead = "host=127.0.0.1 port=1 dbname=team connect_timeout=2";
  page->dsn->setText(QString::fromStdString(dead));
  page->test_button->click();
  ASSERT_TRUE(wait_until([&] { return str(page->result->text()).rfind("✖ ", 0) == 0; }));
  EXPECT_NE(str(page->result->text()).find("Keine Verbindung zur PostgreSQL-Datenbank"), std::string::npos);
  dialogs_.answer = false;
  EXPECT_FALSE(d->apply_changes(false));
  EXPECT_EQ(dialogs_.shown.back().rfind("ask|Kestrelynx Pro|Der Team-Index ist nicht erreichbar:\n", 0), 0u)
      << dialogs_.shown.back();
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["postgres_dsn"], db.dsn());
  EXPECT_TRUE(d->dirty());
  EXPECT_EQ(str(page->dsn->text()), dead);
  dialogs_.answer = true;
  ASSERT_TRUE(d->apply_changes(false));
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["postgres_dsn"], dead);
  ASSERT_TRUE(wait_until([&] { return stats() == "Team-Index nicht erreichbar"; })) << stats();

  // Back to the local file: the connection stays stored for a later return.
  page->local->setChecked(true);
  ASSERT_TRUE(d->apply_changes(false));
  saved = base::load_settings(rt_.paths.settings_path);
  EXPECT_EQ(saved["index_backend"], "sqlite");
  EXPECT_EQ(saved["postgres_dsn"], dead);
  ASSERT_TRUE(wait_until([&] { return stats() == "2 PDFs | 252 Seiten | 0 Fehler"; })) << stats();
  EXPECT_EQ(testkit::read_file(rt_.paths.log_file).find("Geheim99"), std::string::npos);
  d->close();
}

// Settings that name no usable connection are told as such, not as a dead server.
TEST(TeamSettingsValues, BadConnectionSettingsAreNotAnUnreachableServer) {
  struct Case {
    std::string dsn, expected;
  } cases[] = {
      {"host=127.0.0.1 port=1 password=Geheim99", "postgres_dsn enthält ein Kennwort im Klartext"},
      {"hots=x", "Die PostgreSQL-Verbindungsangabe (postgres_dsn) ist ungültig"},
      {"", "Für den Team-Index auf PostgreSQL fehlt die Verbindungsangabe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const run::TeamIndexState st =
        run::team_index_state({{"index_backend", "postgresql"}, {"postgres_dsn", c.dsn}}, 2);
    EXPECT_TRUE(st.setting_error);
    EXPECT_EQ(ui::team_check_line(st).rfind("Team-Index: ✖ Einstellung fehlerhaft – " + c.expected, 0), 0u)
        << ui::team_check_line(st);
    EXPECT_EQ(ui::team_card(&st, st.server).badge, "● Team-Index falsch eingerichtet");
    EXPECT_EQ(ui::team_check_line(st).find("Geheim99"), std::string::npos);
  }
}

// A stored password goes with its connection: kept while the string names the same
// server, dropped for another, so that it is never sent where it does not belong.
TEST(TeamSettingsValues, StoredPasswordStaysOnlyWithItsConnection) {
  const std::string dsn = "host=db.firma.local dbname=kestrelynx user=suche sslmode=verify-full";
  const base::Settings current = {
      {"index_backend", "postgresql"}, {"postgres_dsn", dsn}, {"postgres_password", "geschuetzt-alt"}};
  ui::SettingsFields f;
  for (auto* n : {&f.monitor_interval, &f.service_interval, &f.index_batch_limit, &f.index_scan_limit,
                  &f.network_delay_ms, &f.local_delay_ms})
    *n = "1000";
  f.index_backend = "postgresql";
  struct Case {
    std::string dsn;
    bool refused;
    std::string expected;  // the stored password, or the start of the refusal
  } cases[] = {
      {dsn, false, "geschuetzt-alt"},
      {"  " + dsn + " ", false, "geschuetzt-alt"},
      {"host=anderer.server dbname=kestrelynx user=suche sslmode=verify-full", false, ""},
      {"host=anderer.server dbname=kestrelynx user=suche sslmode=require", true,
       "Der Team-Server „anderer.server“ liegt nicht auf diesem Rechner"},
      {"", true, "Für den Team-Index auf PostgreSQL fehlt die Verbindungsangabe."},
      {"host='offen", true, "Die PostgreSQL-Verbindungsangabe (postgres_dsn) ist ungültig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    f.postgres_dsn = c.dsn;
    auto out = ui::read_values(f, current, [](const std::string&) { return std::string(); });
    ASSERT_EQ(std::holds_alternative<std::string>(out), c.refused);
    if (c.refused) {
      EXPECT_EQ(std::get<std::string>(out).rfind(c.expected, 0), 0u) << std::get<std::string>(out);
      continue;
    }
    const auto& v = std::get<base::Settings>(out);
    EXPECT_EQ(v["index_backend"], "postgresql");
    EXPECT_EQ(v["postgres_dsn"], text::strip(c.dsn));
    EXPECT_EQ(v["postgres_password"], c.expected);
  }
}

}  // namespace
