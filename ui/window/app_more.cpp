// The actions of the "Mehr" menu and the settings button: export of the shown hits,
// the about dialog, the log folder, the diagnostics, updates, and the dialogs that
// reach into the window, each handed only what it needs.
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTreeView>
#include <QUrl>

#include <map>

#include "base/log.h"
#include "platform/u8path.h"
#include "base/password.h"
#include "ui/window/app.h"
#include "ui/dialogs/folder_dialog.h"
#include "ui/window/index_controller.h"
#include "ui/window/results_view.h"
#include "ui/window/search_panel.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/window/status_card.h"
#include "ui/dialogs/status_window.h"
#include "ui/dialogs/system_status.h"
#include "ui/dialogs/update_dialog.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/export.h"
#include "ui/dialogs/coverage_dialog.h"
#include "ui/shared/widgets.h"
#include "run/index_run.h"

namespace kx::ui {

namespace {

// Scaled down to fit the box, keeping the aspect ratio, never enlarged.
QPixmap fitted(const QImage& image, int width, int height) {
  QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  // One side too long is enough to shrink both: a 1360 x 600 picture in a 680 x 360 box is halved
  // to 680 x 300, since the width is the tighter limit.
  if (rgba.width() > width || rgba.height() > height)
    rgba = rgba.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  return QPixmap::fromImage(rgba);
}

}  // namespace

// Exports what the results table holds at this moment, without searching again. An empty table or
// a dismissed file dialog ends it before anything is written.
void App::export_results(const std::string& format) {
  Dialogs& boxes = ctx_.env.boxes();
  const QString& title = ctx_.env.app_name;
  if (results_->row_count() == 0) {
    boxes.info(this, title, "Keine Treffer vorhanden.");
    return;
  }
  // The comparison is exact, so any other spelling, "CSV" included, takes the workbook branch for
  // both the file dialog and the writer.
  const bool csv = format == "csv";
  const QString file =
      csv ? boxes.save_file(this, ".csv", "CSV", "*.csv") : boxes.save_file(this, ".xlsx", "Excel", "*.xlsx");
  if (file.isEmpty()) return;
  try {
    write_table(platform::u8path(file.toStdString()), results_->table_rows(), csv ? "csv" : "xlsx");
  } catch (const std::exception& e) {
    // A file held open by a spreadsheet program is the usual cause; say so rather than fail silently.
    log::write_with_trace("Export fehlgeschlagen", e);
    boxes.error(this, title, q(std::string("Export fehlgeschlagen:\n") + e.what()));
  }
}

// Shows the dialog without waiting for it: the caller gets the pointer while the dialog is open.
// It deletes itself on closing, so the pointer must not be kept beyond that.
QDialog* App::show_about() {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The style sheet below selects by this name, which keeps the background colour on the dialog
  // itself and off its child widgets.
  dialog->setObjectName("about");
  dialog->setWindowTitle(q("Über " + ctx_.rt.app_name));
  dialog->setFixedSize(760, 850);
  dialog->setStyleSheet(QString("QDialog#about { background: %1; }").arg(q(colors().bg)));
  ctx_.env.apply_icon(dialog);

  auto* grid = new QGridLayout(dialog);
  grid->setContentsMargins(36, 28, 36, 28);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  // The next free grid row, shared by the lambdas below. Gaps are spacer items with rows of their
  // own, as the grid's vertical spacing is 0, so the order of the calls is the order on screen.
  int row = 0;
  auto centred = [&](QWidget* w, int space_below) {
    grid->addWidget(w, row++, 0, 1, 2, Qt::AlignHCenter);
    if (space_below) grid->addItem(new QSpacerItem(0, space_below), row++, 0);
  };
  auto picture = [&](const char* name, int width, int height, int space_below) {
    QImage image(q(platform::u8text(base::resource_path(name))));
    // A picture that is missing or can't be read takes neither a row nor a gap; the rest of the
    // dialog moves up.
    if (image.isNull()) return;
    auto* label = text_label(dialog);
    label->setObjectName(name);
    label->setPixmap(fitted(image, width, height));
    centred(label, space_below);
  };
  picture("splash.png", 680, 360, 24);
  picture("halvorylogo.png", 520, 110, 18);
  auto* title = text_label(q(ctx_.rt.app_name), dialog);
  title->setProperty("role", "title");
  centred(title, 3);
  auto* version = text_label(q(std::string("Version ") + base::APP_VERSION), dialog);
  version->setProperty("role", "subtitle");
  centred(version, 12);
  auto* description = text_label(
      "Professionelle lokale Volltextsuche für PDF-Dokumente\nmit OCR und optimierter Netzwerkindexierung.", dialog);
  description->setProperty("role", "muted");
  description->setAlignment(Qt::AlignHCenter);
  centred(description, 22);
  auto* line = new QFrame(dialog);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QString("color: %1;").arg(q(colors().border)));
  grid->addWidget(line, row++, 0, 1, 2);
  grid->addItem(new QSpacerItem(0, 22), row++, 0);
  auto* by = text_label("Entwickelt von", dialog);
  by->setProperty("role", "muted");
  grid->addWidget(by, row++, 0, 1, 2, Qt::AlignLeft);
  grid->addItem(new QSpacerItem(0, 3), row++, 0);
  auto* maker = text_label("Halvory", dialog);
  maker->setProperty("role", "title");
  grid->addWidget(maker, row++, 0, 1, 2, Qt::AlignLeft);
  grid->addItem(new QSpacerItem(0, 14), row++, 0);

  const QString site = q(maker_site());
  const QString mail = q(base::config_text(ctx_.rt.config, "support_email"));
  // Puts the caption and its link side by side: the row counter moves on only after the second
  // widget. The caption also serves as the link's object name, so changing the wording changes
  // that name too.
  auto link_row = [&](const char* caption, const QString& text, const QString& target) {
    auto* c = text_label(caption, dialog);
    c->setProperty("role", "muted");
    // One arg() call fills in all three values at once, so a percent escape such as %20 inside an
    // address is not taken for a place marker, as it could be with chained calls. Address and text
    // are escaped because they end up inside HTML.
    auto* l = text_label(QString("<a href=\"%1\" style=\"color: %2;\">%3</a>")
                             .arg(target.toHtmlEscaped(), q(colors().accent), text.toHtmlEscaped()),
                         dialog);
    l->setTextFormat(Qt::RichText);
    l->setObjectName(caption);
    l->setOpenExternalLinks(true);
    l->setCursor(Qt::PointingHandCursor);
    grid->addWidget(c, row, 0, Qt::AlignLeft);
    grid->addWidget(l, row++, 1, Qt::AlignLeft);
    grid->addItem(new QSpacerItem(0, 4), row++, 0);
  };
  // The link shows only the host name, while the click opens the whole address.
  link_row("Website", QUrl(site).host(), site);
  if (!mail.isEmpty()) link_row("E-Mail", mail, "mailto:" + mail);
  // The libraries the package ships (Qt, the PDF library, OCR, …) and their licences, as
  // those licences ask of a program that carries them; a build without the package's
  // licence folder has nothing to show.
  const std::filesystem::path licences = ctx_.rt.paths.base_dir / "licenses" / "INDEX.txt";
  // With an error code, is_regular_file() reports an unreadable path as false instead of throwing,
  // and the row is simply left out.
  std::error_code ec;
  if (std::filesystem::is_regular_file(licences, ec))
    link_row("Lizenzen", "Enthaltene Bibliotheken und ihre Lizenzen",
             QUrl::fromLocalFile(q(platform::u8text(licences))).toString());
  grid->addItem(new QSpacerItem(0, 16), row++, 0);
  auto* notice = text_label(q(base::config_text(ctx_.rt.config, "about_footer")), dialog);
  notice->setProperty("role", "footer");
  centred(notice, 22);
  // This empty row takes up the spare height of the fixed-size dialog and so keeps the buttons at
  // the bottom edge.
  grid->setRowStretch(row++, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* open_site = new QPushButton("Website öffnen", dialog);
  open_site->setProperty("role", "secondary");
  auto* ok = new QPushButton("OK", dialog);
  ok->setProperty("role", "primary");
  ok->setDefault(true);
  buttons->addWidget(open_site);
  buttons->addSpacing(8);
  buttons->addWidget(ok);
  grid->addLayout(buttons, row++, 0, 1, 2);
  // The address is captured by value because the click comes long after this function has
  // returned. With the dialog as context object, the connection ends when the dialog does.
  connect(open_site, &QPushButton::clicked, dialog, action([site] { QDesktopServices::openUrl(QUrl(site)); }));
  connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  // Escape closes a QDialog by itself.

  dialog->move(x() + std::max(0, (width() - 760) / 2), y() + std::max(0, (height() - 850) / 2));
  // Must come before show(): Qt does not apply a change of modality to a window that is already
  // visible.
  dialog->setModal(true);
  dialog->show();
  return dialog;
}

void App::open_log() {
  const QString folder = q(platform::u8text(ctx_.rt.paths.log_dir));
  // openUrl() tells only whether the desktop took the request. On failure the message names the
  // folder, so that the user can go there by hand.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
    ctx_.env.boxes().error(this, ctx_.env.app_name, "Der Protokollordner konnte nicht geöffnet werden:\n" + folder);
}


// ---- settings, behind the settings password ----

bool App::authorize() {
  // A value of another type is no hash: it asks for a password that can never match.
  const std::string stored = base::setting_text_or(ctx_.settings, "settings_password", "");
  // No password set means no question at all: settings and folders are then open to everyone at
  // this window.
  if (stored.empty()) return true;
  Dialogs& boxes = ctx_.env.boxes();
  auto entry = boxes.ask_text(this, ctx_.env.app_name, "Passwort für Einstellungen:", true);
  // The order of the tests matters: the entry is dereferenced only once it is known to exist, and
  // an empty text never reaches the hash check.
  if (entry && !entry->isEmpty() && base::verify_password(s(*entry), stored)) return true;
  boxes.error(this, ctx_.env.app_name, "Falsches Passwort");
  return false;
}

void App::protected_settings() {
  if (!authorize()) return;
  SettingsHost host;
  host.env = ctx_.env;
  // A pointer to the window's live settings, not a copy, so the dialog belongs on the GUI thread
  // like its owner. The indexing threads read their own copy, which changes only through
  // settings_changed().
  host.settings = &ctx_.settings;
  host.settings_path = ctx_.rt.paths.settings_path;
  host.ocr_places = {ctx_.rt.paths.base_dir, ctx_.rt.paths.data_dir};
  host.idx = ctx_.idx;
  // A function rather than the value, so the dialog gets the control that is current when it asks,
  // not the one from when it was opened.
  host.service_control = [this] { return ctx_.service_control; };
  host.registration_matches = [this] { return ctx_.service_registration_matches(); };
  host.service_task_running = &ctx_.service_task_running;
  // The theme is stored first, so that settings_changed() already finds the new one in the
  // context.
  host.settings_changed = [this](const std::string& theme) {
    ctx_.theme = theme;
    settings_changed();
  };
  host.system_status = [this] { system_status(); };
  // Passes true because the password was already asked for before this dialog opened; otherwise
  // the user would have to type it twice.
  host.manage_folders = [this](QWidget* parent) { manage_folders(parent, true); };
  auto* dialog = new SettingsDialog(std::move(host));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

// Returns null when the password is refused, so callers must check the result before using it.
QDialog* App::manage_folders(QWidget* parent, bool already_authorized) {
  if (!already_authorized && !authorize()) return nullptr;
  FolderDialogHost host;
  host.env = ctx_.env;
  host.settings = &ctx_.settings;
  host.settings_path = ctx_.rt.paths.settings_path;
  host.roots = ctx_.roots;
  host.folders = index_folders();
  // Runs after the dialog has saved. The availability table is reset to the new list before the
  // check starts, so that its results land in the new table. The check is started without
  // then_index: saving here does not read the folders in, unlike add_first_folder().
  host.saved = [this](const std::vector<std::string>& folders) {
    settings_changed();
    ctx_.roots->reset(folders);
    search_->refresh_filters();
    status_label_->setText("Index-Ordner werden im Hintergrund geprüft …");
    start_root_check("folder-root-check");
  };
  return open_folder_dialog(std::move(host), parent ? parent : this);
}

// ---- diagnostics ----

namespace {

OcrReport current_ocr_report(const base::Runtime& rt, const base::Settings& settings) {
  const ocr::Places places{rt.paths.base_dir, rt.paths.data_dir};
  // Stays in force when the setting can't be read as text, so the diagnostics still have languages
  // to look for instead of failing.
  std::string lang = "deu+eng";
  try {
    lang = base::setting_text(settings, "ocr_language");
  } catch (...) {
  }
  std::error_code ec;
  return ocr_report(ocr::configure_tesseract(places), lang,
                    std::filesystem::is_regular_file(ocr::portable_ocr_program(places), ec));
}

}  // namespace

// Installs nothing here: it builds a fresh report and shows the resulting text, as an error or as
// plain information.
void App::install_ocr() {
  const OcrCheckMessage m = ocr_check_message(current_ocr_report(ctx_.rt, ctx_.settings));
  if (m.error)
    ctx_.env.boxes().error(this, ctx_.env.app_name, q(m.text));
  else
    ctx_.env.boxes().info(this, ctx_.env.app_name, q(m.text));
}

// Works in two stages. The index figures and the OCR report are gathered here, where a failing
// index can still end it with a message; the slow version query and the text follow in a task, and
// the window opens with the finished text.
void App::system_status() {
  index::Stats stats;
  try {
    stats = ctx_.idx->stats();
  } catch (const std::exception& e) {
    log::write_with_trace("Systemstatus konnte nicht ermittelt werden", e);
    ctx_.env.boxes().error(this, ctx_.env.app_name,
                           q(std::string("Systemstatus konnte nicht ermittelt werden:\n") + e.what()));
    return;
  }
  OcrReport report = current_ocr_report(ctx_.rt, ctx_.settings);
  // A copy for the worker: the GUI thread may change the live settings while the text is still
  // being put together.
  const base::Settings snapshot = ctx_.settings;
  const std::filesystem::path data_dir = ctx_.rt.paths.data_dir;
  const bool missing = !report.missing.empty();
  // The first function captures values only and never touches the window, as it runs beside it.
  // The second one uses the window and creates widgets, which Qt allows only on the GUI thread.
  ctx_.env.tasks.run(
      "system-status",
      [report, stats, snapshot, data_dir] {
        const std::string version = ocr_version_line(report.found.exe);
        return system_status_text(report, version, stats, snapshot, data_dir);
      },
      [this, missing](const std::string& text) {
        // The second callback goes through system_status() again, so it gathers new figures and
        // opens another window rather than refreshing this one.
        SystemStatusHost host{ctx_.env, [this] { install_ocr(); }, [this] { system_status(); }};
        (new SystemStatusWindow(host, text, missing))->show();
      });
}

QDialog* App::check_updates() {
  // The hooks are made anew for each dialog, so a replacement set by a test counts from the next
  // opening. update_hooks must hold a function by then; calling an empty std::function throws.
  auto* dialog = new UpdateDialog(ctx_.env, ctx_.rt.paths,
                                  update_hooks());
  dialog->show();
  dialog->start_check();
  return dialog;
}

QDialog* App::show_index_status() {
  StatusWindowHost host;
  host.env = ctx_.env;
  host.paths = ctx_.rt.paths;
  host.engine = [this] { return base::setting_text_or(ctx_.settings, "index_engine", "gui"); };
  host.service_state = [this] { return card_->service_status_text(); };
  // start() returns nothing and may decline, for instance when no folder is set up, the run lock
  // is held or an OCR language is missing. The flag tells the outcome: start() sets it before
  // launching the worker, and it is cleared only by a message handled later. It is also true when
  // a run was already going.
  host.start_local_run = [this] {
    indexer_->start();
    return indexer_->indexing.load();
  };
  host.service_control = [this] { return ctx_.service_control; };
  host.settings = [this] { return ctx_.settings; };
  host.team = ctx_.team;
  auto* window = new IndexStatusWindow(std::move(host));
  window->show();
  return window;
}

QDialog* App::show_coverage() {
  CoverageHost host;
  host.env = ctx_.env;
  // Everything is captured by value, without the window, so the function can be called from
  // another thread. The settings are those of the moment the dialog opened; a later change shows
  // only in a new one.
  host.index = [source = ctx_.search_source, settings = ctx_.settings, paths = ctx_.rt.paths, local = ctx_.idx] {
    return source->get(settings, paths, local);
  };
  // The report walks only the roots the window has found reachable: a share that went
  // away would hold the walk for the system's time-out, not the probe's.
  std::map<std::string, std::string> configured;  // stored form -> as configured
  for (const auto& folder : index_folders()) {
    const std::string stored = run::stored_root(folder);
    // Two configured folders with the same stored form give one entry: emplace() refuses the
    // second, and the first spelling stays as the one to look up.
    if (configured.emplace(stored, folder).second) host.roots.push_back(stored);
  }
  // The report names roots in stored form, while availability is asked for under the configured
  // spelling, so the name is translated back first. A root not in the map is asked for as it is.
  host.reachable = [roots = ctx_.roots, configured](const std::string& root) {
    auto it = configured.find(root);
    return roots->root_state(it == configured.end() ? root : it->second);
  };
  auto* dialog = new CoverageDialog(std::move(host));
  dialog->show();
  return dialog;
}

// ---- the first run ----

void App::update_first_run() {
  // The offer and the results list exclude each other: exactly one of them is switched to visible,
  // depending on whether any folder is configured.
  const bool none = index_folders().empty();
  add_folder_button_->setVisible(none);
  first_run_->setVisible(none);
  results_->view->setVisible(!none);
}

void App::add_first_folder() {
  const QString chosen = ctx_.env.boxes().choose_folder(this, "Ordner hinzufügen");
  if (chosen.isEmpty()) return;
  const std::string stored = stored_folder_form(chosen.toUtf8().toStdString());
  // The change is made on a copy and adopted only after it has been saved, so a failed save leaves
  // the running settings as they were.
  base::Settings next = ctx_.settings;
  // A missing or wrongly typed entry is replaced by an empty list, since push_back() below needs
  // an array.
  if (!next.contains("index_folders") || !next["index_folders"].is_array())
    next["index_folders"] = nlohmann::ordered_json::array();
  // A folder already listed in the same stored form ends the action silently: nothing is saved,
  // checked or read in.
  for (const auto& f : next["index_folders"])
    if (f.is_string() && f.get<std::string>() == stored) return;
  next["index_folders"].push_back(stored);
  try {
    base::save_settings(ctx_.rt.paths.settings_path, next);
  } catch (const std::exception& e) {
    log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
    ctx_.env.boxes().error(this, ctx_.env.app_name,
                           q(std::string("Der Ordner konnte nicht gespeichert werden:\n") + e.what()));
    return;
  }
  ctx_.settings = std::move(next);
  settings_changed();
  // The new folder counts as neither reachable nor offline until the check has looked at it.
  ctx_.roots->set_undetermined(stored);
  update_first_run();
  status_label_->setText(q("Ordner hinzugefügt: " + stored + " · wird geprüft und eingelesen …"));
  // Indexing has to wait for the check: IndexController::start() reads only roots known to be
  // reachable and marks the others offline. Started at once, with this as the only folder, it
  // would end with the message that no folder can be reached.
  start_root_check("folder-root-check", true);
}

}  // namespace kx::ui
