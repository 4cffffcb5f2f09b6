/*
 * Shows what indexing is doing now: it picks the wording from the runtime record, the run lock
 * and, for a team index, the server's last known state, and puts it above the tail of the log. The
 * text functions only compute strings, while refresh() gathers their inputs and writes the labels.
 * It runs once at the end of the constructor, then every two seconds and on each notice of the
 * team status. The buttons write their feedback into the same title label, so such a message
 * stands only until the next refresh.
 */
#include "ui/dialogs/status_window.h"

#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <fstream>

#include "coord/runtime_status.h"
#include "platform/process.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/texts.h"
#include "ui/shared/widgets.h"
#include "util/text.h"

namespace kx::ui {

// Length is counted in code points, not bytes, so a cut cannot split an umlaut. Five characters
// are set aside for the separator, which takes three: with the default of 105, keep is 100, both
// halves get 50 and the result has 103. With a limit of 5 or less, a longer text shrinks to the
// separator alone.
std::string compact_path(const std::string& value, size_t max_chars) {
  std::u32string u = text::to_u32(value);
  if (u.size() <= max_chars) return value;
  const size_t keep = max_chars > 5 ? max_chars - 5 : 0;
  // An odd remainder goes to the right half, which holds the file name: a limit of 20 keeps 15,
  // split into 7 and 8.
  const size_t left = keep / 2, right = keep - left;
  return text::to_utf8(u.substr(0, left)) + " … " + text::to_utf8(u.substr(u.size() - right));
}

// Binary mode makes the stream offsets plain byte counts, which the seeking below relies on; the
// price is that carriage returns are removed by hand. An empty file gives an empty string, not
// nullopt.
std::optional<std::string> tail_lines(const std::filesystem::path& file, size_t count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg() reports failure as -1.
  if (size < 0) return std::nullopt;
  // Grow the window from the end until it holds count + 1 line breaks (or the whole file).
  std::string chunk;
  std::streamoff start = size;
  // The window doubles from 64 KiB and is read afresh each time. A 200 KiB file with few line
  // breaks is tried at 64 and 128 KiB, then whole, because 256 KiB clamps start to 0.
  for (std::streamoff step = 64 * 1024;; step *= 2) {
    start = std::max<std::streamoff>(0, size - step);
    chunk.assign(static_cast<size_t>(size - start), '\0');
    in.seekg(start);
    // A file that became shorter since its size was taken ends the read early and counts as
    // unreadable.
    if (!in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) return std::nullopt;
    // One break more than count is needed because both end pieces can be lost. For 120 lines, 121
    // breaks give 122 pieces; dropping the cut first one and the empty last one leaves exactly
    // 120.
    if (start == 0 || std::count(chunk.begin(), chunk.end(), '\n') > static_cast<std::ptrdiff_t>(count)) break;
  }
  std::vector<std::string> lines;
  size_t at = 0;
  // The test is <= so that text ending in a line break yields one last empty piece: "a\nb\n"
  // becomes "a", "b" and "". The step below removes just that piece, so blank lines before it
  // survive.
  while (at <= chunk.size()) {
    size_t end = chunk.find('\n', at);
    if (end == std::string::npos) end = chunk.size();
    std::string line = chunk.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = end + 1;
  }
  if (start > 0) lines.erase(lines.begin());  // the first piece may be cut
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the final line break
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return text::sanitize_utf8(out);
}

// A held lock decides the title whatever the engine, since a run is then going. The service state
// appears only without a lock and with the engine "service"; every other engine value is treated
// as local.
StatusTexts status_texts(const nlohmann::ordered_json& record, const std::optional<coord::LockRecord>& lock,
                         const std::string& service_state, const std::string& engine) {
  StatusTexts t;
  if (lock)
    t.title = "Indexierung läuft – " + (lock->owner.empty() ? std::string("unbekannt") : lock->owner);
  else if (engine == "service")
    t.title = service_state;
  else
    t.title = "Lokaler GUI-Modus bereit";
  t.detail = std::string("Betriebsart: ") + (engine == "service" ? "Windows-Systemdienst" : "lokal über die GUI");
  const std::string current = record_text(record, "current_file");
  // The path is shortened to the default limit; the fallback text is far below it and passes
  // unchanged.
  t.activity = "Aktuelle Aktivität: " + compact_path(current.empty() ? "Keine aktive Verarbeitung" : current);
  t.metrics = "Geprüft: " + std::to_string(record_count(record, "checked")) +
              "   |   Geändert: " + std::to_string(record_count(record, "changed")) +
              "   |   Fehler: " + std::to_string(record_count(record, "failed"));
  const std::string finished = record_text(record, "last_finished_at"), next = record_text(record, "next_run_at");
  t.next_run = "Letzter Abschluss: " + (finished.empty() ? std::string("noch nicht vorhanden") : finished) +
               "   |   Nächster Lauf: " + (next.empty() ? std::string("nicht geplant") : next);
  return t;
}

// Starts from the local texts and overwrites them case by case, so whatever an early return leaves
// alone still comes from the local record. The order matters: own run, no answer yet, fault, no
// tables, and only then the server's figures.
StatusTexts team_status_texts(const nlohmann::ordered_json& record, const std::optional<coord::LockRecord>& lock,
                              const std::string& service_state, const std::string& engine,
                              const run::TeamIndexState* st, const std::string& server) {
  StatusTexts t = status_texts(record, lock, service_state, engine);
  t.detail += "   |   Team-Index: " + server;
  const std::string next = record_text(record, "next_run_at");
  // The next run is read from the local record even when the last finish comes from the server.
  const std::string next_run = "   |   Nächster Lauf: " + (next.empty() ? std::string("nicht geplant") : next);
  if (lock) return t;  // this machine's own run: its progress is in the local record
  if (!st) {
    t.title = "Team-Index wird geprüft …";
    return t;
  }
  // A null result means no fault; otherwise the returned words complete the title.
  if (const char* fault = team_fault(*st)) {
    t.title = std::string("Team-Index ") + fault;
    t.activity = st->error;
    t.metrics = "Suche und Indexierung sind erst wieder möglich, wenn der Server antwortet.";
    return t;
  }
  if (!st->schema) {
    t.title = "Team-Index noch leer";
    t.activity = "Aktuelle Aktivität: Keine aktive Verarbeitung";
    t.metrics = "Der erste Indexlauf legt die Tabellen des Team-Index an.";
    t.next_run = "Letzter Abschluss: noch nicht vorhanden" + next_run;
    return t;
  }
  // Parts that are empty or zero drop out with their connecting words. Owner "anna" on host "PC7"
  // with no start time and pid 0 gives the title "Indexierung läuft – anna auf PC7" and an
  // activity that ends after "PC7".
  if (const auto& h = st->holder) {
    t.title = "Indexierung läuft – " + (h->owner.empty() ? std::string("unbekannt") : h->owner) +
              (h->host.empty() ? "" : " auf " + h->host);
    t.activity = "Aktuelle Aktivität: Indexierung auf " + (h->host.empty() ? std::string("unbekanntem Rechner") : h->host) +
                 (h->started_at.empty() ? "" : " seit " + h->started_at) +
                 (h->pid ? " (PID " + std::to_string(h->pid) + ")" : "");
  } else {
    t.title = "Team-Index bereit";
    t.activity = "Aktuelle Aktivität: Keine aktive Verarbeitung";
  }
  // A missing error count is shown as 0.
  t.metrics = "Dateien: " + text::group_thousands(st->stats.files) + "   |   Seiten: " +
              text::group_thousands(st->stats.pages) + "   |   Fehler: " +
              text::group_thousands(st->stats.errors.value_or(0));
  t.next_run = "Letzter Abschluss: " + team_last_run_text(st->last_run) + next_run;
  return t;
}

// The base class is initialised before host_, so it can still read the window from the parameter.
// After the move only host_ may be used.
IndexStatusWindow::IndexStatusWindow(StatusWindowHost host) : QDialog(host.env.window), host_(std::move(host)) {
  // Closing destroys the window, so work that outlives it must not hold a bare pointer to it or
  // its labels.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("index_status");
  setWindowTitle("Indexierungsstatus");
  setFixedSize(900, 650);
  host_.env.apply_icon(this);
  const Palette& c = host_.env.colors;
  setStyleSheet(QString("QDialog#index_status { background: %1; } QWidget#status_box { background: %2; } "
                        "QPlainTextEdit { background: %2; color: %3; border: none; padding: 8px 10px; "
                        "font-family: Consolas, \"DejaVu Sans Mono\", monospace; font-size: 9pt; }")
                    .arg(q(c.surface), q(c.surface_alt), q(c.text)));

  auto* body = new QGridLayout(this);
  body->setContentsMargins(22, 18, 22, 16);
  body->setVerticalSpacing(0);
  title = text_label(this);
  title->setStyleSheet("font-family: \"Segoe UI Semibold\"; font-size: 16pt; font-weight: 600;");
  detail = text_label(this);
  detail->setProperty("role", "muted");
  body->addWidget(title, 0, 0);
  body->addItem(new QSpacerItem(0, 4), 1, 0);
  body->addWidget(detail, 2, 0);
  body->addItem(new QSpacerItem(0, 12), 3, 0);

  auto* box = new QWidget(this);
  box->setObjectName("status_box");
  // Makes a plain QWidget paint the background that the style sheet gives it.
  box->setAttribute(Qt::WA_StyledBackground);
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(14, 12, 14, 12);
  bl->setSpacing(5);
  for (QLabel** l : {&activity, &metrics, &next_run}) {
    *l = text_label(box);
    (*l)->setWordWrap(true);
    (*l)->setMaximumWidth(830);
    bl->addWidget(*l);
  }
  body->addWidget(box, 4, 0);
  body->addItem(new QSpacerItem(0, 14), 5, 0);
  auto* caption = text_label("Protokoll", this);
  caption->setStyleSheet("font-family: \"Segoe UI Semibold\"; font-size: 10pt; font-weight: 600;");
  body->addWidget(caption, 6, 0);
  body->addItem(new QSpacerItem(0, 6), 7, 0);
  log = new QPlainTextEdit(this);
  log->setReadOnly(true);
  log->setLineWrapMode(QPlainTextEdit::NoWrap);
  log->setFrameShape(QFrame::NoFrame);
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  body->addWidget(log, 8, 0);
  body->setRowStretch(8, 1);
  body->addItem(new QSpacerItem(0, 14), 9, 0);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  trigger_button = new QPushButton("Jetzt indexieren", this);
  trigger_button->setProperty("role", "primary");
  start_button = new QPushButton("Dienst starten", this);
  stop_button = new QPushButton("Dienst stoppen", this);
  close_button = new QPushButton("Schließen", this);
  for (QPushButton* b : {start_button, stop_button}) b->setProperty("role", "secondary");
  // Widths are counted in digits of the current font, so the buttons grow with it.
  const int ch = fontMetrics().horizontalAdvance('0');
  trigger_button->setMinimumWidth(18 * ch);
  start_button->setMinimumWidth(16 * ch);
  stop_button->setMinimumWidth(16 * ch);
  close_button->setMinimumWidth(14 * ch);
  // Otherwise the Enter key in the dialog could press one of these buttons, such as the one that
  // stops the service.
  for (QPushButton* b : {trigger_button, start_button, stop_button, close_button}) b->setAutoDefault(false);
  buttons->addWidget(trigger_button);
  buttons->addWidget(start_button);
  buttons->addWidget(stop_button);
  buttons->addStretch(1);
  buttons->addWidget(close_button);
  body->addLayout(buttons, 10, 0);

  connect(trigger_button, &QPushButton::clicked, this, host_.env.action([this] { trigger_now(); }));
  connect(start_button, &QPushButton::clicked, this, host_.env.action([this] { async_service("start"); }));
  connect(stop_button, &QPushButton::clicked, this, host_.env.action([this] { async_service("stop"); }));
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);

  timer_ = new QTimer(this);  // ends with the window
  timer_->setInterval(2000);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_->start();

  const QWidget* app = host_.env.window;
  // Centres over the main window using the fixed size set above; the two must change together. A
  // window of 1200 by 800 gives offsets of 150 and 75, and a smaller one gives 0, which aligns the
  // top left corners.
  move(app->x() + std::max(0, (app->width() - 900) / 2), app->y() + std::max(0, (app->height() - 650) / 2));
  // Registered only now because a notice leads to refresh(), which writes to every label and the
  // log.
  if (host_.team) team_listener_ = host_.team->listen([this] { refresh(); });
  refresh();
}

// The team status is shared and can outlive this window, while the listener holds a bare this.
// Without unlisten() the next notice would call into a destroyed object.
IndexStatusWindow::~IndexStatusWindow() {
  if (host_.team) host_.team->unlisten(team_listener_);
}

// Reads everything anew on each call and keeps no state between calls. Without a settings function
// an empty object stands in.
void IndexStatusWindow::refresh() {
  const auto& paths = host_.paths;
  const std::string engine = host_.engine();
  const auto record = coord::read_runtime_status(paths.service_status_path);
  const auto lock = coord::IndexRunLock::current(paths.index_lock_path);
  const base::Settings settings = host_.settings ? host_.settings() : base::Settings::object();
  StatusTexts t;
  if (host_.team && uses_team_index(settings)) {
    // last() gives what is known at this moment. Where that is nothing, the title says the check
    // is under way, and a later notice to the listener brings the window back here.
    host_.team->refresh(host_.env.tasks, settings);
    t = team_status_texts(record, lock, host_.service_state(), engine, host_.team->last(settings),
                          run::team_index_server(settings));
  } else {
    t = status_texts(record, lock, host_.service_state(), engine);
  }
  title->setText(q(t.title));
  detail->setText(q(t.detail));
  activity->setText(q(t.activity));
  metrics->setText(q(t.metrics));
  next_run->setText(q(t.next_run));
  // A failed read leaves the earlier log text standing. A successful one replaces it and jumps to
  // the end, so the newest lines are in view.
  if (auto tail = tail_lines(paths.log_file, 120)) {
    log->setPlainText(q(*tail));
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
  }
}

// With the service as engine nothing runs in this process: the request is left as a trigger file,
// and a failure to write it is shown in a box. Otherwise the run starts in the window.
void IndexStatusWindow::trigger_now() {
  if (host_.engine() == "service") {
    try {
      coord::write_trigger_file(host_.paths.service_trigger_path);
      title->setText("Sofortlauf wurde angefordert");
    } catch (const std::exception& e) {
      host_.env.boxes().error(this, host_.env.app_name, q(e.what()));
    }
    return;
  }
  if (host_.start_local_run()) title->setText("Lokale Indexierung wurde gestartet");
}

// The action word goes both into the title and to the service command, so it has to be one the
// command understands; the buttons pass "start" and "stop".
void IndexStatusWindow::async_service(const std::string& action) {
  title->setText(q("Dienst wird " + action + " …"));
  // The window may be closed before the command ends; the guarded pointer then turns null and the
  // result is dropped.
  QPointer<QLabel> label = title;
  host_.env.tasks.run(
      "service-command",
      [command = host_.service_control().command, action] {
        // The task owns copies of the command and the action and touches nothing of the window.
        std::string result = "Dienstbefehl erfolgreich";
        try {
          // Thrown inside the try, so a missing command reaches the title in the same way as one
          // that failed.
          if (!command) throw std::runtime_error("Kein Dienstbefehl verfügbar");
          command(action);
        } catch (const std::exception& e) {
          result = std::string("Fehler: ") + e.what();
        }
        return result;
      },
      [label](const std::string& result) {
        if (label) label->setText(q(result));
      });
}

}  // namespace kx::ui
