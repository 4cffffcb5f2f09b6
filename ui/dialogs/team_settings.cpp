/*
 * Lets the user choose between the local and the team index and asks the server whether a
 * connection works. There are two ways to ask, both running the same query on a copy of the
 * settings: test_connection() returns at once and shows the answer on the page later, while
 * ask_and_wait() holds its caller until the answer or a time limit. Neither stores anything.
 */
#include "ui/dialogs/team_settings.h"

#include <QEventLoop>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <memory>

#include "ui/shared/qt_text.h"
#include "ui/shared/team_status.h"
#include "ui/shared/widgets.h"
#include "util/text.h"

namespace kx::ui {

namespace {
// Used both as the labels' maximum width and to compute the result's height; the two must agree or
// wrapped lines are cut off.
constexpr int kTextWidth = 700;
}  // namespace

// The order of the tests carries the meaning: not reached, reached with an error, reached without
// tables, and only then figures worth showing.
std::string connection_test_text(const run::TeamIndexState& st) {
  if (!st.reachable) return "✖ " + text::collapse_ws(st.error);  // also a setting that names no connection
  if (!st.error.empty()) return "✖ Verbindung hergestellt, aber: " + text::collapse_ws(st.error);
  if (!st.schema)
    return "✔ Verbindung hergestellt: " + st.server + " · noch kein Team-Index, der erste Indexlauf legt ihn an";
  return "✔ Verbindung hergestellt: " + st.server + " · " + text::group_thousands(st.stats.files) + " PDFs, " +
         text::group_thousands(st.stats.pages) + " Seiten";
}

TeamIndexPage::TeamIndexPage(const base::Settings& st, UiEnv env, QWidget* parent)
    : QWidget(parent), env_(std::move(env)) {
  QGridLayout* g = form_page(this);
  int row = 0;
  g->addWidget(heading("Index-Speicher", this), row++, 0, 1, 2);
  local = new QRadioButton("Lokaler Index (SQLite)", this);
  team = new QRadioButton("Team-Index (PostgreSQL)", this);
  (uses_team_index(st) ? team : local)->setChecked(true);
  g->addWidget(local, row++, 0, 1, 2);
  g->addWidget(team, row++, 0, 1, 2);
  dsn = new QLineEdit(q(base::setting_text_or(st, "postgres_dsn", "")), this);
  dsn->setPlaceholderText("host=server dbname=kestrelynx user=suche");
  dsn->setMinimumWidth(380);
  g->addWidget(text_label("Verbindungsangabe", this), row, 0);
  g->addWidget(dsn, row++, 1);  // connection strings are long: the whole width
  // Starts empty even when a password is stored, so the stored one is never displayed.
  password = new QLineEdit(this);
  password->setEchoMode(QLineEdit::Password);
  password->setMinimumWidth(260);
  g->addWidget(text_label("Kennwort (nur zum Ersetzen neu eingeben)", this), row, 0);
  g->addWidget(password, row++, 1, Qt::AlignLeft);
  test_button = new QPushButton("Verbindung prüfen", this);
  test_button->setProperty("role", "secondary");
  g->addWidget(test_button, row++, 0, Qt::AlignLeft);
  result = text_label(this);
  result->setWordWrap(true);
  result->setMaximumWidth(kTextWidth);
  result->setTextInteractionFlags(Qt::TextSelectableByMouse);
  g->addWidget(result, row++, 0, 1, 2);
  auto* note = text_label(
      "Der Team-Index liegt auf einem PostgreSQL-Server: ein Dienst füllt ihn, alle Arbeitsplätze durchsuchen ihn. "
      "Verlauf und Favoriten bleiben auf diesem Rechner. Das Kennwort wird mit Windows DPAPI verschlüsselt "
      "gespeichert, nie im Klartext; ohne diesen Schutz gehört es in die Kennwortdatei von PostgreSQL (.pgpass).",
      this);
  note->setProperty("role", "muted");
  note->setWordWrap(true);
  note->setMaximumWidth(kTextWidth);
  g->addWidget(note, row++, 0, 1, 2);
  // row now points past the last entry; this empty row takes the spare height and keeps the fields
  // at the top.
  g->setRowStretch(row, 1);
  // Radio buttons with the same parent exclude each other, so watching one of them catches both
  // directions. The initial choice was made before this connection, hence the direct call that
  // follows.
  connect(team, &QRadioButton::toggled, this, [this] { enable_fields(); });
  enable_fields();
}

void TeamIndexPage::enable_fields() {
  for (QWidget* w : std::initializer_list<QWidget*>{dsn, password, test_button}) w->setEnabled(team->isChecked());
}

// Puts the typed values into a copy, so a connection can be tried before it is saved. Input that
// cannot be accepted throws, and its message is shown without asking the server.
void TeamIndexPage::test_connection(const base::Settings& current) {
  base::Settings values = current;
  try {
    run::set_postgres_dsn(values, s(dsn->text()), s(password->text()));
  } catch (const std::exception& e) {
    show_result("✖ " + std::string(e.what()));
    return;
  }
  show_result("Verbindung wird geprüft …");
  // Stays off while the question is open; enable_fields() in the answer turns it on again if the
  // team index is still chosen.
  test_button->setEnabled(false);
  // The page may be gone when the answer comes.
  QPointer<TeamIndexPage> self = this;
  env_.tasks.run(
      "team-connection-test",
      [values] { return run::team_index_state(values, TeamStatus::kTimeoutSeconds); },
      [self](const run::TeamIndexState& state) {
        if (!self) return;
        self->show_result(connection_test_text(state));
        self->enable_fields();
      });
}

// The text must be set before the height is computed, since the height depends on it.
void TeamIndexPage::show_result(const std::string& text) {
  result->setText(q(text));
  // A wrapped label in a grid is given the height of one line; an error of the server
  // runs over several.
  result->setMinimumHeight(result->heightForWidth(kTextWidth));
}

// Runs a nested event loop, so timers and other answers are still handled during the wait. An
// empty result means that no answer came in time. The answer sits in shared memory because it may
// arrive after this function has returned.
std::optional<run::TeamIndexState> TeamIndexPage::ask_and_wait(const base::Settings& values) {
  auto answer = std::make_shared<std::optional<run::TeamIndexState>>();
  QEventLoop loop;
  // The loop lives on the stack; the guarded pointer lets a late answer see that it is gone.
  QPointer<QEventLoop> waiting = &loop;
  env_.tasks.run(
      "team-index-check", [values] { return run::team_index_state(values, TeamStatus::kTimeoutSeconds); },
      [answer, waiting](run::TeamIndexState state) {
        *answer = std::move(state);
        if (waiting) waiting->quit();
      });
  // The connection gives up after its own time limit; this only guards against an
  // answer that can no longer arrive.
  QTimer::singleShot((TeamStatus::kTimeoutSeconds + 10) * 1000, &loop, &QEventLoop::quit);
  // An answer already present would have called quit() before the loop began, and the wait would
  // then last until the timer. User input is held back, so the dialog cannot be changed or closed
  // by hand meanwhile.
  if (!*answer) loop.exec(QEventLoop::ExcludeUserInputEvents);
  return *answer;
}

}  // namespace kx::ui
