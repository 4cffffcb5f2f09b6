/*
 * Shows the program's settings in tabs, checks what was typed and saves it. The widgets are filled
 * from the window's live settings map, and any later edit marks the dialog as dirty. On applying,
 * the raw field contents are collected, turned into a checked set of values and merged into the
 * live map, which gets its old contents back if the file cannot be written. Installing or removing
 * the Windows service follows as a background task, and its success is recorded in the same map.
 * Background results reach the widgets through guarded pointers, because the dialog may be closed
 * by then.
 */
#include "ui/dialogs/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/log.h"
#include "base/password.h"
#include "index/sqlite/health.h"
#include "net/shares.h"
#include "ocr/ocr.h"
#include "platform/process.h"
#include "service/service_control.h"
#include "run/index_backend.h"
#include "ui/shared/qt_text.h"
#include "ui/dialogs/team_settings.h"
#include "ui/shared/team_status.h"
#include "ui/shared/widgets.h"
#include "util/text.h"

namespace kx::ui {

namespace {

// A whole number as typed: blanks around it allowed, a fraction cut off.
std::optional<long long> whole_number(const std::string& text) {
  // " 42.9 " gives 42 and "1e3" gives 1000, while "12a" and blank text give no value.
  const std::string t = text::strip(text);
  if (t.empty()) return std::nullopt;
  // from_chars reads the decimal point whatever the user's locale says.
  double v = 0;
  // from_chars does not accept a leading plus sign, so it is skipped here.
  const char* begin = t.c_str() + (t[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, t.c_str() + t.size(), v);
  // The end check rejects trailing characters, and isfinite rejects "inf" and "nan", which
  // from_chars does parse. The bound of 9e15 lies below 2^53, where a double still holds whole
  // numbers exactly, and keeps the cast below within range.
  if (ec != std::errc() || end != t.c_str() + t.size() || !std::isfinite(v) || std::fabs(v) > 9e15)
    return std::nullopt;
  return static_cast<long long>(v);
}

QLabel* note(const QString& text, QWidget* parent) {
  auto* l = text_label(text, parent);
  l->setProperty("role", "muted");
  l->setWordWrap(true);
  l->setMaximumWidth(560);
  // Wrapped labels report too little height inside the scrolled page; reserve the
  // height of the wrapped text so no line is cut.
  l->ensurePolished();
  // Measured at 540, a little under the maximum width of 560, so the reserve allows for slightly
  // earlier wrapping. The label must be polished first, because the style sheet can change the
  // font that the height depends on.
  l->setMinimumHeight(l->heightForWidth(540));
  return l;
}

QFrame* separator(QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setFrameShape(QFrame::HLine);
  return f;
}

}  // namespace

// ---- reading the fields ----

std::variant<base::Settings, std::string> read_values(const SettingsFields& f, const base::Settings& current,
                                                     const std::function<std::string(const std::string&)>& protect) {
  // Ties a settings key to its typed text and the lowest value to store. A smaller number is
  // raised without an error: "10" for monitor_interval is stored as 30.
  struct Number {
    const char* key;
    const std::string* text;
    long long minimum;
  } numbers[] = {{"monitor_interval", &f.monitor_interval, 30},   {"index_batch_limit", &f.index_batch_limit, 100},
                 {"index_scan_limit", &f.index_scan_limit, 500},  {"network_delay_ms", &f.network_delay_ms, 0},
                 {"local_delay_ms", &f.local_delay_ms, 0},        {"service_interval", &f.service_interval, 60}};
  // Starts empty and receives just the keys this dialog manages. The caller merges it over the
  // live map, so other keys such as index_folders keep their values.
  base::Settings out = base::Settings::object();
  for (const auto& n : numbers) {
    auto v = whole_number(*n.text);
    // One unreadable number rejects the whole input. The string alternative of the result is the
    // message for the user.
    if (!v) return std::string("Bitte prüfe die numerischen Eingaben.");
    out[n.key] = std::max(*v, n.minimum);
  }
  const std::string lang = text::strip(f.ocr_language);
  out["ocr_language"] = lang.empty() ? "deu+eng" : lang;
  // Anything other than "service" falls back to "gui", so no third value reaches the settings.
  out["index_engine"] = f.index_engine == "service" ? "service" : "gui";
  out["service_network_username"] = text::strip(f.service_network_username);
  // The password field opens empty, so an empty text means that the stored value stays. A new
  // password passes through protect before it is put into the map.
  out["service_network_password"] = f.service_network_password.empty()
                                        ? current.value("service_network_password", base::Settings(""))
                                        : base::Settings(protect(f.service_network_password));
  // Already a hash, or empty for no password; it is not hashed again here.
  out["settings_password"] = f.settings_password;
  out["theme"] = f.theme;
  out["ocr_enabled"] = f.ocr_enabled;
  out["monitor_enabled"] = f.monitor_enabled;
  out["monitor_network_drives"] = f.monitor_network_drives;
  out["service_enabled"] = f.service_enabled;
  // The default, overwritten below when the team index is chosen. In the local case the connection
  // keys are absent from the result, so the merge leaves the stored ones as they are.
  out["index_backend"] = "sqlite";  // the connection stays stored for a later return
  if (f.index_backend == "postgresql") {
    // set_postgres_dsn works on a full copy of the current settings, and just the three connection
    // keys are taken over from it. If it throws, its message goes back to the user like any other
    // input error.
    base::Settings team = current;
    try {
      run::set_postgres_dsn(team, text::strip(f.postgres_dsn), f.postgres_password);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    for (const char* key : {"index_backend", "postgres_dsn", "postgres_password"}) out[key] = team[key];
  }
  return out;
}

// ---- the free spin box ----

FreeSpinBox::FreeSpinBox(long long minimum, long long maximum, long long step, QWidget* parent)
    : QAbstractSpinBox(parent), min_(minimum), max_(maximum), step_(step) {
  setMinimumWidth(140);
}

// Limits apply when stepping; typed text stays as it is until read_values checks it. Text that is
// not a number counts as the minimum. With limits 30 to 86400 and step 30, one step up turns "60"
// into 90 and "abc" into 60, and one step down from "40" stops at 30.
void FreeSpinBox::stepBy(int steps) {
  long long v = whole_number(s(lineEdit()->text())).value_or(min_);
  v = std::clamp(v + steps * step_, min_, max_);
  lineEdit()->setText(QString::number(v));
}

QString FreeSpinBox::value_text() const { return lineEdit()->text(); }
void FreeSpinBox::set_value_text(const QString& text) { lineEdit()->setText(text); }

// ---- the dialog ----

SettingsDialog::SettingsDialog(SettingsHost host) : QDialog(host.env.window), host_(std::move(host)) {
  setObjectName("settings");
  setWindowTitle("Einstellungen");
  resize(820, 650);
  setMinimumSize(760, 560);
  setModal(true);
  host_.env.apply_icon(this);
  setStyleSheet(QString("QDialog#settings { background: %1; } QLineEdit[echoMode=\"2\"] { lineedit-password-character: 8226; }")
                    .arg(q(host_.env.colors.bg)));
  // Must be set before build(), which derives the password label from it. fields() hands it back
  // on each save, so an unchanged password is written again as it was.
  pending_hash_ = base::setting_text_or((*host_.settings), "settings_password", "");
  build();
  // Needs the label that build() creates.
  load_service_status();
  // Connected after build(), so that filling the widgets with stored values does not count as an
  // edit.
  watch_changes();
  // Works like the apply button: it saves, asks for the confirmation message and leaves the dialog
  // open.
  auto* save = new QShortcut(QKeySequence("Ctrl+S"), this);
  connect(save, &QShortcut::activated, this, host_.env.action([this] { apply_changes(true); }));
}

void SettingsDialog::build() {
  const base::Settings& st = (*host_.settings);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* header = new QWidget(this);
  auto* hl = new QVBoxLayout(header);
  hl->setContentsMargins(24, 18, 24, 12);
  auto* title = text_label("Einstellungen", header);
  title->setProperty("role", "title");
  auto* subtitle = text_label("Anwendung, OCR und Indexierungsleistung verwalten", header);
  subtitle->setProperty("role", "subtitle");
  hl->addWidget(title);
  hl->addWidget(subtitle);
  root->addWidget(header);

  tabs = new QTabWidget(this);
  root->addWidget(tabs, 1);
  // Shared by the helpers below, which move it on after placing a widget. Reset it to 0 for each
  // new page; rows added directly to the grid must advance it themselves.
  int row = 0;
  auto full = [&](QGridLayout* g, QWidget* w) { g->addWidget(w, row++, 0, 1, 2); };
  // The label takes the parent of the widget, so the widget must have been created on its page
  // beforehand.
  auto pair = [&](QGridLayout* g, const QString& label, QWidget* w) {
    g->addWidget(text_label(label, w->parentWidget()), row, 0);
    g->addWidget(w, row++, 1, Qt::AlignLeft);
  };
  auto spin = [&](QWidget* parent, const char* key, long long fallback, long long lo, long long hi, long long step) {
    auto* box = new FreeSpinBox(lo, hi, step, parent);
    // The stored text goes in unchanged, even when it lies outside the limits; they take effect at
    // the next step or save.
    box->set_value_text(q(base::setting_text_or(st, key, std::to_string(fallback))));
    return box;
  };

  // Allgemein
  auto* general = new QWidget(tabs);
  auto* g = form_page(general);
  row = 0;
  full(g, heading("Darstellung", general));
  theme = new QComboBox(general);
  theme->addItems({"light", "dark"});
  theme->setCurrentText(q(base::setting_text_or(st, "theme", "light")));
  pair(g, "Farbschema", theme);
  full(g, note("Ein Wechsel des Farbschemas wird nach einem Neustart vollständig wirksam.", general));
  full(g, separator(general));
  full(g, heading("Sicherheit", general));
  password_state = text_label(pending_hash_.empty() ? "Kein Passwort eingerichtet" : "Passwortschutz aktiv", general);
  password_button = new QPushButton("Passwort ändern", general);
  password_button->setProperty("role", "secondary");
  g->addWidget(password_state, row, 0);
  g->addWidget(password_button, row++, 1, Qt::AlignLeft);
  // The empty row after the last one takes the spare height, which keeps the content at the top of
  // the page.
  g->setRowStretch(row, 1);
  tabs->addTab(general, "Allgemein");

  // OCR
  auto* ocr_page = new QWidget(tabs);
  g = form_page(ocr_page);
  row = 0;
  ocr_enabled = new QCheckBox("OCR für textlose PDF-Seiten aktivieren", ocr_page);
  ocr_enabled->setChecked(base::setting_bool_or(st, "ocr_enabled", true));
  full(g, ocr_enabled);
  ocr_language = new QLineEdit(q(base::setting_text_or(st, "ocr_language", "deu+eng")), ocr_page);
  ocr_language->setMinimumWidth(220);
  pair(g, "OCR-Sprachen", ocr_language);
  full(g, note("Mehrere Sprachen mit + trennen, zum Beispiel deu+eng.", ocr_page));
  // Stays empty if the lookup throws, and the page then shows the same text as when no language
  // packs are found. A failing OCR setup must not keep the settings from opening.
  std::vector<std::string> installed;
  try {
    installed = ocr::installed_ocr_languages(host_.ocr_places).second;
  } catch (...) {
  }
  const std::string list = text::join(installed, ", ");
  installed_languages = note(q("Installiert: " + (installed.empty() ? std::string("keine Sprachpakete gefunden") : list)), ocr_page);
  full(g, installed_languages);
  system_status_button = new QPushButton("Systemstatus öffnen", ocr_page);
  system_status_button->setProperty("role", "secondary");
  connect(system_status_button, &QPushButton::clicked, this, host_.env.action([this] { host_.system_status(); }));
  g->addWidget(system_status_button, row++, 0, Qt::AlignLeft);
  g->setRowStretch(row, 1);
  tabs->addTab(ocr_page, "OCR");

  // Überwachung, scrollable
  auto* scroll = new QScrollArea(tabs);
  // Lets the page follow the width of the visible area instead of keeping its own size.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* watch = new QWidget(scroll);
  g = form_page(watch);
  row = 0;
  full(g, heading("Indexierungsmodus", watch));
  // Radio buttons with the same parent exclude each other, so checking one of the two is enough to
  // set the mode.
  engine_gui = new QRadioButton("Lokal über die Benutzeroberfläche", watch);
  engine_service = new QRadioButton("Automatisch über den Windows-Systemdienst", watch);
  (base::setting_text_or(st, "index_engine", "gui") == "service" ? engine_service : engine_gui)->setChecked(true);
  full(g, engine_gui);
  full(g, engine_service);
  full(g, note("Beide Betriebsarten verwenden dieselbe Datenbank. Eine gemeinsame Sperre verhindert parallele "
               "Indexläufe.",
               watch));
  full(g, separator(watch));
  full(g, heading("Index-Ordner", watch));
  folders_button = new QPushButton("Index-Ordner verwalten", watch);
  folders_button->setProperty("role", "secondary");
  g->addWidget(folders_button, row++, 0, Qt::AlignLeft);
  connect(folders_button, &QPushButton::clicked, this, host_.env.action([this] { host_.manage_folders(this); }));
  monitor_enabled = new QCheckBox("Index-Ordner in der GUI automatisch überwachen", watch);
  monitor_enabled->setChecked(base::setting_bool_or(st, "monitor_enabled", false));
  full(g, monitor_enabled);
  // The lower limits passed to spin() repeat the minimums in read_values. Change both together, or
  // stepping stops at a value that saving then raises.
  monitor_interval = spin(watch, "monitor_interval", 60, 30, 86400, 30);
  pair(g, "GUI-Prüfintervall (Sekunden)", monitor_interval);
  monitor_network_drives = new QCheckBox("Netzlaufwerke in der GUI automatisch überwachen", watch);
  monitor_network_drives->setChecked(base::setting_bool_or(st, "monitor_network_drives", false));
  full(g, monitor_network_drives);
  full(g, heading("Windows-Hintergrunddienst", watch));
  service_enabled = new QCheckBox("Systemdienst installieren und aktivieren", watch);
  service_enabled->setChecked(base::setting_bool_or(st, "service_enabled", false));
  full(g, service_enabled);
  service_interval = spin(watch, "service_interval", 300, 60, 86400, 60);
  pair(g, "Dienstintervall nach abgeschlossenem Lauf (Sekunden)", service_interval);
  // A placeholder until load_service_status() delivers the real state.
  service_state = note("Systemdienst: Status wird ermittelt …", watch);
  full(g, service_state);
  full(g, heading("Netzwerkzugriff des Dienstes", watch));
  network_username = new QLineEdit(q(base::setting_text_or(st, "service_network_username", "")), watch);
  network_username->setMinimumWidth(260);
  pair(g, "Benutzername (z. B. DOMÄNE\\Benutzer)", network_username);
  // Left empty although a password may be stored. read_values relies on this, because it takes any
  // text found here as a replacement.
  network_password = new QLineEdit(watch);
  network_password->setEchoMode(QLineEdit::Password);
  network_password->setMinimumWidth(260);
  pair(g, "Kennwort (nur zum Ersetzen neu eingeben)", network_password);
  full(g, note("Das Kennwort wird mit Windows DPAPI verschlüsselt gespeichert. Gemappte Laufwerke werden beim "
               "Hinzufügen automatisch als UNC-Pfad gespeichert. Ohne Zugangsdaten benötigt das Dienstkonto selbst "
               "Freigabe- und NTFS-Rechte.",
               watch));
  full(g, note("Der Dienst startet den nächsten Lauf erst nach Abschluss des vorherigen Laufs.", watch));
  g->setRowStretch(row, 1);
  scroll->setWidget(watch);
  tabs->addTab(scroll, "Überwachung");

  // Leistung
  auto* perf = new QWidget(tabs);
  g = form_page(perf);
  row = 0;
  batch_limit = spin(perf, "index_batch_limit", 2500, 100, 100000, 100);
  pair(g, "Max. geänderte PDFs pro Lauf", batch_limit);
  scan_limit = spin(perf, "index_scan_limit", 20000, 500, 1000000, 500);
  pair(g, "Max. geprüfte PDFs pro Lauf", scan_limit);
  network_delay = spin(perf, "network_delay_ms", 25, 0, 5000, 5);
  pair(g, "Netzwerk-Pause je Datei (ms)", network_delay);
  local_delay = spin(perf, "local_delay_ms", 2, 0, 1000, 1);
  pair(g, "Lokale Pause je Datei (ms)", local_delay);
  full(g, note("Kleinere Grenzwerte und höhere Pausen halten die Anwendung auf langsamen Netzlaufwerken "
               "reaktionsfähiger.",
               perf));
  full(g, separator(perf));
  full(g, heading("Datenbank / Suche", perf));
  // A fixed text, not a measurement; optimize_db_async() replaces it with its result.
  database_state = note("FTS5-Wortindex aktiv · exakte Trefferzahl wird nicht automatisch berechnet", perf);
  full(g, database_state);
  optimize_button = new QPushButton("Datenbank optimieren", perf);
  optimize_button->setProperty("role", "secondary");
  g->addWidget(optimize_button, row++, 0, Qt::AlignLeft);
  g->setRowStretch(row, 1);
  tabs->addTab(perf, "Leistung");

  // The page is filled from the map once, here. Its test button is connected in this dialog
  // because the test also needs the live settings.
  team_page = new TeamIndexPage(st, host_.env, tabs);
  tabs->addTab(team_page, "Index-Speicher");
  connect(team_page->test_button, &QPushButton::clicked, this,
          host_.env.action([this] { team_page->test_connection(*host_.settings); }));

  auto* footer = new QWidget(this);
  footer->setProperty("role", "surface");
  auto* fl = new QHBoxLayout(footer);
  fl->setContentsMargins(24, 12, 24, 12);
  status = text_label("Keine ungespeicherten Änderungen", footer);
  status->setProperty("role", "muted");
  fl->addWidget(status, 1);
  apply_button = new QPushButton("Übernehmen", footer);
  apply_button->setProperty("role", "secondary");
  // Enabled by mark_dirty() and disabled again after a successful apply.
  apply_button->setEnabled(false);
  ok_button = new QPushButton("OK", footer);
  ok_button->setProperty("role", "primary");
  cancel_button = new QPushButton("Abbrechen", footer);
  for (QPushButton* b : {apply_button, ok_button, cancel_button}) {
    // Keeps Enter in a text field from pressing one of these buttons.
    b->setAutoDefault(false);
    fl->addWidget(b);
  }
  root->addWidget(footer);

  connect(password_button, &QPushButton::clicked, this, host_.env.action([this] { set_password(); }));
  connect(optimize_button, &QPushButton::clicked, this, host_.env.action([this] { optimize_db_async(); }));
  connect(apply_button, &QPushButton::clicked, this, host_.env.action([this] { apply_changes(true); }));
  connect(ok_button, &QPushButton::clicked, this, host_.env.action([this] { accept(); }));
  connect(cancel_button, &QPushButton::clicked, this, host_.env.action([this] { reject(); }));
}

// Needs the widgets from build(). A new input widget must be added to one of these lists, or
// editing it alone leaves the dialog clean and OK closes without saving it.
void SettingsDialog::watch_changes() {
  auto dirty = [this] { mark_dirty(); };
  connect(theme, &QComboBox::currentTextChanged, this, dirty);
  for (QCheckBox* c : {ocr_enabled, monitor_enabled, monitor_network_drives, service_enabled})
    connect(c, &QCheckBox::toggled, this, dirty);
  // Both buttons of a pair are connected, so one switch reports twice; the second call just sets
  // the same state again.
  for (QRadioButton* r : {engine_gui, engine_service, team_page->local, team_page->team})
    connect(r, &QRadioButton::toggled, this, dirty);
  for (QLineEdit* e : {ocr_language, network_username, network_password, team_page->dsn, team_page->password})
    connect(e, &QLineEdit::textChanged, this, dirty);
  // lineEdit() is protected in QAbstractSpinBox, so the inner field is looked up as a child.
  // Stepping writes to that field as well and therefore counts as an edit.
  for (FreeSpinBox* b : {monitor_interval, service_interval, batch_limit, scan_limit, network_delay, local_delay})
    connect(b->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, dirty);
}

// Nothing is compared with the saved values: a change that is typed and then taken back still
// leaves the dialog dirty.
void SettingsDialog::mark_dirty() {
  dirty_ = true;
  status->setText("Ungespeicherte Änderungen");
  apply_button->setEnabled(true);
}

// Copies the widgets without checking anything. Numbers stay as typed text, so read_values can
// judge them and needs no widgets itself.
SettingsFields SettingsDialog::fields() const {
  SettingsFields f;
  f.theme = s(theme->currentText());
  f.ocr_enabled = ocr_enabled->isChecked();
  f.ocr_language = s(ocr_language->text());
  f.monitor_enabled = monitor_enabled->isChecked();
  f.monitor_interval = s(monitor_interval->value_text());
  f.monitor_network_drives = monitor_network_drives->isChecked();
  f.index_engine = engine_service->isChecked() ? "service" : "gui";
  f.service_enabled = service_enabled->isChecked();
  f.service_interval = s(service_interval->value_text());
  f.service_network_username = s(network_username->text());
  f.service_network_password = s(network_password->text());
  f.index_batch_limit = s(batch_limit->value_text());
  f.index_scan_limit = s(scan_limit->value_text());
  f.network_delay_ms = s(network_delay->value_text());
  f.local_delay_ms = s(local_delay->value_text());
  f.settings_password = pending_hash_;
  f.index_backend = team_page->team->isChecked() ? "postgresql" : "sqlite";
  f.postgres_dsn = s(team_page->dsn->text());
  f.postgres_password = s(team_page->password->text());
  return f;
}

// The new password waits in pending_hash_ and takes effect with the next apply; discarding the
// changes drops it. No value from the box means that it was cancelled, while an empty text removes
// the password.
void SettingsDialog::set_password() {
  auto entry = host_.env.boxes().ask_text(this, host_.env.app_name, "Neues Passwort (leer = entfernen):", true);
  if (!entry) return;
  if (entry->isEmpty()) {
    pending_hash_.clear();
    password_state->setText("Kein Passwort eingerichtet");
  } else {
    // Hashed at once, so the dialog keeps the hash and not the typed text.
    pending_hash_ = base::hash_password(s(*entry));
    password_state->setText("Passwortschutz aktiv");
  }
  mark_dirty();
}

void SettingsDialog::load_service_status() {
  // The dialog may be closed before the answer arrives; the guarded pointer is then null and the
  // text is dropped.
  QPointer<QLabel> label = service_state;
  // The service control is fetched here, when the task is created, and moves into it. The work
  // itself touches no widget.
  host_.env.tasks.run(
      "service-status", [control = host_.service_control()] { return control.status_text(); },
      [label](const std::string& text) {
        if (label) label->setText(q(text));
      });
}

void SettingsDialog::optimize_db_async() {
  database_state->setText("Datenbank wird im Hintergrund optimiert …");
  QPointer<QLabel> label = database_state;
  host_.env.tasks.run(
      "database-optimize",
      [idx = host_.idx] {
        // A failure becomes the returned text, so the label gets a final message in either case
        // and does not stay on the running notice.
        try {
          index::optimize_database(*idx);
          std::error_code ec;
          const auto db = idx->db_path();
          // Gives 0 for a file whose size cannot be read, for instance when there is no WAL file.
          // file_size clears the error code on success, so one failure does not affect the other
          // call.
          auto size = [&](const std::filesystem::path& p) {
            auto n = std::filesystem::file_size(p, ec);
            return ec ? 0.0 : static_cast<double>(n);
          };
          // The units are powers of 1024: a file of 3221225472 bytes shows as 3.00 GB. SQLite
          // names the WAL file after the database with "-wal" appended.
          return fmt::format("Optimiert · DB {:.2f} GB · WAL {:.0f} MB · FTS5 bereit", size(db) / 1073741824.0,
                             size(std::filesystem::path(db) += "-wal") / 1048576.0);
        } catch (const std::exception& e) {
          log::write_with_trace("Datenbankoptimierung fehlgeschlagen", e);
          return std::string("Optimierung fehlgeschlagen: ") + e.what();
        }
      },
      [label](const std::string& text) {
        if (label) label->setText(q(text));
      });
}

// Returns false for invalid input, a declined team index or a failed write. The dialog then stays
// dirty, and callers must not close it. The confirm flag just decides whether a message box
// reports success.
bool SettingsDialog::apply_changes(bool confirm) {
  base::Settings& settings = *host_.settings;
  auto values = read_values(fields(), settings, [](const std::string& p) { return net::protect_service_secret(p); });
  if (auto* error = std::get_if<std::string>(&values)) {
    host_.env.boxes().error(this, host_.env.app_name, q(*error));
    return false;
  }
  // Has to come before the merge, because it compares the new values with the live map.
  if (!confirm_team_index(std::get<base::Settings>(values))) return false;
  const std::string old_theme = base::setting_text_or(settings, "theme", "light");
  // The live map is changed before the write, so this copy is needed to restore it if saving
  // fails.
  base::Settings before = settings;
  // Merged key by key, not replaced: index_folders and _service_applied are not among the values
  // and must survive. This also keeps a folder list saved from the folder dialog while this one
  // was open.
  for (auto& [k, v] : std::get<base::Settings>(values).items()) settings[k] = v;
  try {
    base::save_settings(host_.settings_path, settings);
  } catch (const std::exception& e) {
    settings = before;
    log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
    host_.env.boxes().error(this, host_.env.app_name, q(std::string("Die Einstellungen konnten nicht gespeichert werden:\n") + e.what()));
    return false;
  }
  const std::string theme = settings["theme"].get<std::string>();
  host_.settings_changed(theme);

  const bool enabled = settings["service_enabled"].get<bool>();
  // Written by service_task() after the service was changed successfully. A failed or postponed
  // change therefore still differs from the wish and is picked up by the next apply.
  const bool applied = base::setting_bool_or(settings, "_service_applied", false);
  // Wanted but not yet applied, or applied but no longer wanted, calls for an adjustment. The
  // registration is looked at just when the service is both wanted and applied; if both are false,
  // nothing is done.
  const bool adjust = enabled != applied || (enabled && !host_.registration_matches());
  // The settings are on disk at this point, so the dialog counts as clean even while the service
  // is still being adjusted.
  dirty_ = false;
  if (adjust && *host_.service_task_running) {
    // Two tasks at once would interleave their elevated commands; the next apply catches up.
    status->setText("Einstellungen gespeichert – Systemdienst wird noch angepasst, bitte später erneut übernehmen");
  } else if (adjust) {
    status->setText("Einstellungen gespeichert – Systemdienst wird im Hintergrund angepasst …");
    service_task(enabled);
  } else {
    status->setText("Einstellungen gespeichert");
  }
  apply_button->setEnabled(false);
  // After a change of theme the status line carries the restart notice, replacing any service
  // message, and the message box is left out.
  if (theme != old_theme)
    status->setText("Gespeichert – Farbschema wird nach Neustart vollständig angewendet");
  else if (confirm)
    host_.env.boxes().info(this, host_.env.app_name, "Die Einstellungen wurden gespeichert.");
  return true;
}

// Returns true when saving may go on. The server is asked just when the new values select
// PostgreSQL and their index_choice_key differs from the live one, so unrelated changes can be
// saved without contacting it.
bool SettingsDialog::confirm_team_index(const base::Settings& values) {
  const base::Settings& now = *host_.settings;
  if (values["index_backend"] != "postgresql" || index_choice_key(values) == index_choice_key(now)) return true;
  // Kept so that the line shows its earlier text again after the wait.
  const QString shown = status->text();
  status->setText("Verbindung zum Team-Index wird geprüft …");
  const auto state = team_page->ask_and_wait(values);
  status->setText(shown);
  if (state) team_page->show_result(connection_test_text(*state));
  // A server that is reachable but reports an error still leads to the question below.
  if (state && state->reachable && state->error.empty()) return true;
  // No state means that no answer came. Otherwise the error is collapsed to single spaces, so a
  // multi-line server message fits into the question.
  const std::string why = state ? text::collapse_ws(state->error) : std::string("Der Server hat nicht geantwortet.");
  return host_.env.boxes().ask_yes_no(
      this, host_.env.app_name,
      q("Der Team-Index ist nicht erreichbar:\n" + why +
        "\n\nTrotzdem speichern? Bis der Server antwortet, findet die Suche nichts und Indexläufe schlagen fehl."));
}

// Call it on the GUI thread and just while no other service task runs; apply_changes() checks the
// flag first. The task works on copies of the host and the task runner, so it can finish after the
// dialog has closed. The guarded pointer is for the widgets alone.
void SettingsDialog::service_task(bool enabled) {
  QPointer<SettingsDialog> self = this;
  const SettingsHost host = host_;
  const Tasks tasks = host_.env.tasks;
  *host_.service_task_running = true;
  tasks.start("service-settings", [self, host, tasks, control = host_.service_control(), enabled] {
    // Cleared on the GUI thread, where the flag is read.
    struct Done {
      Tasks tasks;
      bool* running;
      ~Done() {
        // Runs however the task ends, so an error cannot leave the flag set. The pointer is copied
        // into the posted function because this object is gone by the time that runs. What it
        // points to must outlive the task.
        tasks.post([running = running] { *running = false; });
      }
    } done{tasks, host.service_task_running};
    try {
      service::apply_service_setting(enabled, control);
      // Read after the change, so the label shows the resulting state. If the change throws,
      // neither this nor the record below happens.
      const std::string state = control.status_text();
      // The settings are saved on the GUI thread only, so this save never meets another.
      tasks.post([self, host, enabled, state] {
        // Uses the live map at the time this runs, not a copy from the start of the task, so
        // settings saved in between are kept.
        base::Settings& settings = *host.settings;
        settings["_service_applied"] = enabled;
        try {
          base::save_settings(host.settings_path, settings);
        } catch (const std::exception& e) {
          log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
        }
        host.settings_changed(base::setting_text_or(settings, "theme", "light"));
        // The record and the window's notice above are due even when the dialog is closed; from
        // here on only its widgets are concerned.
        if (!self) return;
        self->status->setText("Einstellungen und Systemdienst aktualisiert");
        if (self->service_state) self->service_state->setText(q(state));
      });
    } catch (const std::exception& e) {
      log::write_with_trace("Systemdienst konnte nicht geändert werden", e);
      // Copied as a string, because the exception ends with this block and the posted function
      // runs later.
      const std::string what = e.what();
      tasks.post([self, host, what] {
        // With the dialog closed there is no message box, and the failure is found in the log.
        if (!self) return;
        host.env.boxes().error(self, host.env.app_name, q("Systemdienst konnte nicht geändert werden:\n" + what));
      });
    }
  });
}

void SettingsDialog::accept() {
  // Without edits it closes and writes nothing. If applying fails, the dialog stays open with the
  // input intact.
  if (dirty_ && !apply_changes(false)) return;
  closing_ = true;
  QDialog::accept();
}

// QDialog also leads Escape and the window's close button here, so they ask about unsaved changes
// as well. Once closing_ is set, a further call passes straight through without asking again.
void SettingsDialog::reject() {
  if (closing_) return QDialog::reject();
  if (dirty_) {
    const int answer = host_.env.boxes().ask_yes_no_cancel(this, host_.env.app_name,
                                                        "Die Änderungen wurden noch nicht gespeichert. Jetzt speichern?");
    // Negative means cancel and keeps the dialog open, positive means save first, and zero
    // discards the edits. Discarding needs no undo, since unsaved edits have not reached the live
    // map.
    if (answer < 0) return;
    if (answer > 0 && !apply_changes(false)) return;
  }
  closing_ = true;
  // The dialog result is "rejected" even if the user has just saved here, so it does not tell
  // whether settings changed; settings_changed does.
  QDialog::reject();
}

}  // namespace kx::ui
