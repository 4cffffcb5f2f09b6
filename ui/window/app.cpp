/*
 * Builds the main window from its parts, passes calls between them, and runs the program from
 * splash screen to exit. The parts share one context, ctx_, with settings, index, folder states
 * and hooks, and they reach each other through callbacks set in wire_parts. The constructor fills
 * the context first, then makes style, widgets and wiring in that order, since each step uses what
 * the one before it left. Slow checks of folders and index run as background tasks whose results
 * come back to the labels, and a counter drops answers of outdated index checks. Closing ends the
 * indexer and saves the settings, and the destructor deletes the parts before the context.
 */
#include "ui/window/app.h"
#include "ui/dialogs/folder_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFont>
#include <QFontDatabase>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QLocale>
#include <QLibraryInfo>
#include <QTranslator>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "base/log.h"
#include "coord/search_priority.h"
#include "index/sqlite/health.h"
#include "run/search_index.h"
#include "net/shares.h"
#include "platform/process.h"
#include "platform/u8path.h"
#include "platform/service_command.h"
#include "platform/service_manager.h"
#include "ui/window/index_controller.h"
#include "ui/window/preview.h"
#include "ui/shared/qt_text.h"
#include "ui/window/results_view.h"
#include "ui/window/saved_lists.h"
#include "ui/window/search_panel.h"
#include "ui/window/status_card.h"
#include "ui/shared/widgets.h"
#include "util/text.h"

namespace kx::ui {

// ---- construction ----

App::App(DesktopParts parts, Dialogs& dialogs, bool start_workers) {
  // Moves rt out of parts, so everything below reads it through ctx_.rt. The other members of
  // parts are moved out one by one further down and must not be read from parts after that.
  ctx_.rt = std::move(parts.rt);
  const base::Runtime& rt = ctx_.rt;
  UiEnv& env = ctx_.env;
  env.window = this;
  env.dialogs = &dialogs;
  env.app_name = q(rt.app_name);
  env.icon_file = q(platform::u8text(base::resource_path(base::config_text(rt.config, "icon_file"))));
  env.tasks = Tasks(alive_);
  setWindowTitle(q(window_title(rt.app_name)));
  resize(1450, 850);
  setMinimumSize(1050, 650);
  env.apply_icon(this);

  ctx_.idx = std::move(parts.idx);
  ctx_.lists = std::move(parts.lists);
  ctx_.settings = base::load_settings(rt.paths.settings_path);
  // A damaged settings file was kept as a copy before anything writes it again; the user
  // hears of it once the window stands.
  if (const std::string notice = base::settings_notice(rt.paths.settings_path); !notice.empty())
    QTimer::singleShot(0, this, [this, notice] { ctx_.env.boxes().warning(this, ctx_.env.app_name, q(notice)); });
  {
    // A missing key and a value that is no string both give "light": with "theme": 5 in the file,
    // get<std::string>() is not reached, as it would throw.
    auto it = ctx_.settings.find("theme");  // a hand-edited file may hold anything here
    ctx_.theme = it != ctx_.settings.end() && it->is_string() ? it->get<std::string>() : "light";
  }
  // From here on hooks are stored that use indexer_, status_label_ and other members which only
  // build_ui creates. Until build_ui has run they may be kept but not called.
  ctx_.settings_changed = [this] { settings_changed(); };
  // The word index's line counted its pages at start; after a run it counts them again.
  ctx_.index_changed = [this] {
    if (workers_started_) start_search_index_worker();
  };
  ctx_.set_status = [this](const QString& text) { status_label_->setText(text); };
  ctx_.open_pdf = std::move(parts.open_pdf);
  ctx_.root_state_for_path = [roots = ctx_.roots](const std::string& path) { return roots->state_for_path(path); };
  ctx_.root_probe = std::move(parts.root_probe);
  try {
    // A missing key gives 2.5 seconds, and so does a value whose reading throws, so a bad entry
    // cannot keep the window from being built.
    root_probe_timeout_ = ctx_.settings.contains("root_probe_timeout_seconds")
                              ? base::setting_number(ctx_.settings, "root_probe_timeout_seconds")
                              : 2.5;
  } catch (...) {
    root_probe_timeout_ = 2.5;
  }
  // Needs the settings loaded above, and must come before start_root_check, which checks the
  // folders on this same object.
  ctx_.roots->reset(index_folders());
  ctx_.service_control = std::move(parts.service_control);
  ctx_.service_registration_matches = std::move(parts.service_registration_matches);
  update_hooks = std::move(parts.update_hooks);

  // The order of these calls matters: make_style fills the palette that build_ui puts into the
  // footer link, wire_parts dereferences the parts build_ui makes, and settings_changed already
  // calls into indexer_, card_ and the labels.
  make_style();
  build_ui();
  wire_parts();
  settings_changed();
  refresh_status();
  search_->refresh_filters();
  lists_->refresh_history();
  lists_->refresh_favorites();

  // Written after the first refreshes; with workers, the answer of start_root_check later replaces
  // this text.
  status_label_->setText("Bereit · Index-Ordner werden im Hintergrund geprüft …");
  card_->refresh();
  if (start_workers) {
    // Once this is set, settings_changed and the index_changed hook also start the index check
    // again. With start_workers false it is not set here and none of the three calls below is
    // made.
    workers_started_ = true;
    start_root_check();
    start_search_index_worker();
    indexer_->start_watchers();
  }
  search_->entry->setFocus();
}

// takeCentralWidget gives up the window's ownership of the root widget, so the delete takes
// everything below it at once. Left to the base class, those widgets would go only after App's own
// members, ctx_ among them, had been destroyed, although the parts were built with a reference to
// it.
App::~App() {
  alive_.reset();
  // The parts go while what they share is still there.
  delete takeCentralWidget();
}

// Runs once from the constructor and then through the hook in ctx_. The first two steps follow any
// change; the rest runs only when the settings name another index.
void App::settings_changed() {
  indexer_->settings_changed();
  update_first_run();
  // Another index chosen: the window describes that one from now on.
  const std::string key = index_choice_key(ctx_.settings);
  // Most changes leave the key as it was, and then neither the index check nor the figures are
  // asked for again. The new key is stored before the restarts below, so a further call with the
  // same settings ends here.
  if (key == shown_backend_) return;
  shown_backend_ = key;
  if (workers_started_) start_search_index_worker();
  refresh_status();
  card_->refresh();
}

std::string App::maker_site() const {
  std::string site = base::config_text(ctx_.rt.config, "maker_website");
  if (site.empty()) site = "https://www.halvory.de/";
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  if (site.rfind("https://", 0) != 0) {
    if (site.rfind("http://", 0) == 0) site = site.substr(7);
    site = "https://" + site;
  }
  if (site.back() != '/') site += '/';
  return site;
}

void App::make_style() {
  ctx_.env.colors = palette_for(ctx_.theme);
  const Palette& c = ctx_.env.colors;
  // Placeholders are filled in two calls: the first nine colours take %1 to %9, and the second
  // call fills the lowest numbers left, %10 to %13. The arguments must stay in this order;
  // swapping two of them swaps the colours everywhere they are used. The role selectors match the
  // "role" property that button(), label() and form_page() set.
  QString css = QString(R"(
QMainWindow, QWidget#app { background: %1; }
QWidget { font-family: "Segoe UI"; font-size: 10pt; color: %4; }
QWidget[role="surface"] { background: %2; }
QLabel { background: transparent; }
QLabel[role="title"] { font-size: 18pt; font-weight: 600; }
QLabel[role="subtitle"] { color: %5; font-size: 9pt; }
QLabel[role="muted"] { color: %5; }
QLabel[role="footer"] { color: %5; font-size: 9pt; }
QLabel[role="badge"] { font-weight: 600; font-size: 9pt; }
QLabel[role="detail"] { color: %5; font-size: 8pt; }
QLabel[status="green"] { color: %10; }
QLabel[status="yellow"] { color: %11; }
QLabel[status="red"] { color: %12; }
QLabel[status="gray"] { color: %13; }
QWidget[role="card"] { background: %2; border: 1px solid %6; border-radius: 6px; }
QPushButton { border: none; padding: 7px 10px; background: %1; }
QPushButton:hover { background: %3; }
QPushButton[role="primary"] { background: %7; color: #FFFFFF; padding: 9px 16px; font-weight: 600; }
QPushButton[role="primary"]:hover, QPushButton[role="primary"]:pressed { background: %8; }
QPushButton[role="secondary"] { background: %2; border: 1px solid %6; padding: 8px 12px; }
QPushButton[role="secondary"]:hover { background: %3; }
QPushButton:disabled { color: %5; }
QLineEdit { background: %2; border: 1px solid %6; padding: 6px 8px; }
QLineEdit[role="search"] { font-size: 12pt; padding: 10px 12px; }
QComboBox { background: %2; border: 1px solid %6; padding: 6px; }
QComboBox QAbstractItemView { background: %2; selection-background-color: %9; selection-color: %4; }
QTreeView { background: %2; border: none; }
QTreeView::item { height: 34px; }
QTreeView::item:selected { background: %9; color: %4; }
QHeaderView::section { background: %3; color: %5; border: none; padding: 10px 8px; font-weight: 600; font-size: 9pt; }
QTabWidget::pane { background: %2; border: none; }
QTabBar::tab { background: %2; color: %5; padding: 9px 14px; border: none; }
QTabBar::tab:selected { background: %3; color: %4; }
QListWidget { background: %2; border: none; }
QListWidget::item:selected { background: %9; color: %4; }
QProgressBar { background: %6; border: none; max-height: 5px; }
QProgressBar::chunk { background: %7; }
QCheckBox { background: %2; }
QScrollBar { background: %3; border: none; }
QScrollBar:horizontal { height: 12px; }
QScrollBar:vertical { width: 12px; }
QScrollBar::handle { background: %6; border-radius: 4px; min-width: 24px; min-height: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
)")
                    .arg(q(c.bg), q(c.surface), q(c.surface_alt), q(c.text), q(c.muted), q(c.border), q(c.accent),
                         q(c.accent_hover), q(c.selection))
                    .arg(q(c.status_green), q(c.status_yellow), q(c.status_red), q(c.status_gray));
  // Set on the window, the sheet also reaches children created later, so it can be applied before
  // build_ui makes them.
  setStyleSheet(css);
}


// Stacks five rows in one grid: header, search card, status line, content and footer. Some parts
// made in one row supply widgets for another: indexer_ comes with the header but its progress bar
// sits in the footer, and search_ comes with row 1 but its page bar stands under the results.
// Moving a row's code up can therefore use a part that does not exist yet.
void App::build_ui() {
  auto* root = new QWidget(this);
  // The QWidget#app rule of the style sheet finds the background widget by this name.
  root->setObjectName("app");
  setCentralWidget(root);
  auto* grid = new QGridLayout(root);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  const UiEnv& env = ctx_.env;

  // Row 0: header.
  auto* header = new QWidget(root);
  auto* hl = new QGridLayout(header);
  hl->setContentsMargins(20, 14, 20, 8);
  hl->setHorizontalSpacing(0);  // every gap of the header is set where it belongs
  // A missing or unreadable icon file gives a null image; the header then simply starts with the
  // title.
  QImage logo(env.icon_file);
  if (!logo.isNull()) {
    auto* logo_label = text_label(header);
    logo_label->setPixmap(QPixmap::fromImage(logo.scaled(38, 38, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    logo_label->setContentsMargins(0, 0, 12, 0);
    hl->addWidget(logo_label, 0, 0, 2, 1);
  }
  hl->addWidget(label(env.app_name, "title", header), 0, 1);
  hl->addWidget(label("Lokale Volltextsuche für PDF-Dokumente", "subtitle", header), 1, 1);
  // The title column takes the spare width, which pushes the status card and the buttons to the
  // right edge.
  hl->setColumnStretch(1, 1);
  auto* card_place = new QWidget(header);
  auto* cpl = new QHBoxLayout(card_place);
  cpl->setContentsMargins(12, 0, 10, 0);
  card_ = new StatusCard(ctx_, card_place);
  cpl->addWidget(card_->card);
  hl->addWidget(card_place, 0, 2, 2, 1, Qt::AlignRight);
  auto* actions = new QWidget(header);
  auto* al = new QHBoxLayout(actions);
  al->setContentsMargins(0, 0, 0, 0);
  al->setSpacing(0);
  indexer_ = new IndexController(ctx_, actions);
  auto* settings_button = button("Einstellungen", nullptr, actions);
  auto* more_button = button("Mehr  ⋯", nullptr, actions);
  connect(settings_button, &QPushButton::clicked, this, action([this] { protected_settings(); }));
  // Each button is paired with the gap that follows it, in pixels: 8 after the index button, 4
  // after pause, 8 after cancel, 4 after settings. The 0 of the last one adds no spacing.
  const std::pair<QPushButton*, int> row[] = {{indexer_->index_button, 8}, {indexer_->pause_button, 4},
                                              {indexer_->cancel_button, 8}, {settings_button, 4}, {more_button, 0}};
  for (const auto& [b, gap_after] : row) {
    al->addWidget(b);
    if (gap_after) al->addSpacing(gap_after);
  }
  connect(more_button, &QPushButton::clicked, this, action([this] { show_more_menu(); }));
  hl->addWidget(actions, 0, 3, 2, 1, Qt::AlignRight);
  grid->addWidget(header, 0, 0);

  // Row 1: search card.
  search_ = new SearchPanel(ctx_, root);
  auto* search_wrap = new QWidget(root);
  auto* sw = new QVBoxLayout(search_wrap);
  sw->setContentsMargins(20, 6, 20, 10);
  sw->addWidget(search_->card);
  grid->addWidget(search_wrap, 1, 0);

  // Row 2: status line.
  auto* status_line = new QWidget(root);
  auto* stl = new QGridLayout(status_line);
  stl->setContentsMargins(22, 0, 22, 6);
  status_label_ = label("Bereit", "subtitle", status_line);
  stats_label_ = label("", "subtitle", status_line);
  search_index_label_ = label("Suchindex: wird geprüft …", "muted", status_line);
  add_folder_button_ = button("Ordner hinzufügen …", "primary", status_line);
  connect(add_folder_button_, &QPushButton::clicked, this, action([this] { add_first_folder(); }));
  auto* status_row = new QHBoxLayout();
  status_row->addWidget(status_label_);
  status_row->addSpacing(12);
  status_row->addWidget(add_folder_button_);
  status_row->addStretch(1);
  stl->addLayout(status_row, 0, 0);
  stl->addWidget(stats_label_, 0, 1, Qt::AlignRight);
  // Spans both columns, so a long check text can run below the statistics as well.
  stl->addWidget(search_index_label_, 1, 0, 1, 2);
  grid->addWidget(status_line, 2, 0);

  // Row 3: results and the notebook.
  auto* content = new QWidget(root);
  auto* ctl = new QHBoxLayout(content);
  ctl->setContentsMargins(20, 0, 20, 10);
  auto* split = new QSplitter(Qt::Horizontal, content);
  auto* left = new QWidget(split);
  left->setProperty("role", "surface");
  auto* ll = new QVBoxLayout(left);
  ll->setContentsMargins(0, 0, 0, 0);
  ll->setSpacing(0);
  results_ = new ResultsView(ctx_, left);
  // Where a new user's empty list would stand: what to do first.
  first_run_ = new QWidget(left);
  auto* fr = new QVBoxLayout(first_run_);
  fr->setContentsMargins(28, 28, 28, 28);
  auto* welcome = label("Noch ist kein Ordner eingerichtet.", "title", first_run_);
  auto* explain = label("Wählen Sie einen Ordner mit PDF-Dateien, auf Ihrem Rechner oder auf einem Server. "
                        "Kestrelynx Pro liest jede Seite ein (gescannte Seiten per Texterkennung) und findet sie "
                        "danach in Millisekunden.",
                        "muted", first_run_);
  explain->setWordWrap(true);
  first_run_button_ = button("Ordner hinzufügen …", "primary", first_run_);
  connect(first_run_button_, &QPushButton::clicked, this, action([this] { add_first_folder(); }));
  fr->addWidget(welcome);
  fr->addSpacing(8);
  fr->addWidget(explain);
  fr->addSpacing(16);
  fr->addWidget(first_run_button_, 0, Qt::AlignLeft);
  fr->addStretch(1);
  // The welcome page and the result list have the same stretch in one layout. A hidden widget
  // takes no room there, so when one of them is hidden the other gets the full height above the
  // page bar.
  ll->addWidget(first_run_, 1);
  ll->addWidget(results_->view, 1);
  ll->addWidget(search_->page_bar);

  notebook_ = new QTabWidget(split);
  preview_ = new PreviewPane(ctx_, notebook_);
  notebook_->addTab(preview_->tab, "Vorschau");
  lists_ = new SavedLists(ctx_, notebook_);
  notebook_->addTab(lists_->history_tab, "Verlauf");
  notebook_->addTab(lists_->favorites_tab, "Favoriten");
  split->addWidget(left);
  split->addWidget(notebook_);
  // Index 0 is the result side and 1 the notebook, in the order they were added; the factors weigh
  // the width between them 3 to 2.
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  ctl->addWidget(split);
  grid->addWidget(content, 3, 0);
  // Only this row stretches, so added window height goes to results and notebook while the others
  // keep theirs.
  grid->setRowStretch(3, 1);

  // Row 4: footer.
  auto* footer = new QWidget(root);
  auto* fol = new QVBoxLayout(footer);
  fol->setContentsMargins(20, 0, 20, 12);
  fol->addWidget(indexer_->progress);
  auto* foot_line = new QHBoxLayout();
  foot_line->addStretch(1);
  foot_line->addWidget(
      label(q(footer_text(ctx_.rt.app_name, base::config_text(ctx_.rt.config, "footer_text"))), "footer", footer));
  auto* link = label(QString("<a href=\"%1\" style=\"color: %2; text-decoration: none;\">%3</a>")
                         .arg(q(maker_site()).toHtmlEscaped(), q(env.colors.muted),
                              QUrl(q(maker_site())).host().remove(QRegularExpression("^www\\.")).toHtmlEscaped()),
                     "footer", footer);
  // label() sets plain text, which would show the tag itself; this label needs rich text to be a
  // link.
  link->setTextFormat(Qt::RichText);
  link->setOpenExternalLinks(true);
  link->setCursor(Qt::PointingHandCursor);
  foot_line->addSpacing(4);
  foot_line->addWidget(link);
  fol->addLayout(foot_line);
  grid->addWidget(footer, 4, 0);
}

// Connects the parts to each other through the window. Each callback captures only `this` and
// looks the part up when it is called, so all parts must have been built and must live as long as
// the callbacks can fire.
void App::wire_parts() {
  search_->show_hits = [this](std::vector<index::SearchHit> hits) { results_->show_hits(std::move(hits)); };
  search_->clear_hits = [this] { results_->clear(); };
  search_->history_changed = [this] { lists_->refresh_history(); };
  results_->selection_changed = [this] {
    // Without a selected row the preview keeps what it shows.
    if (const index::SearchHit* row = results_->selected_row()) preview_->show(*row, search_->marks());
  };
  results_->add_favorite = [this] { add_favorite(); };
  lists_->search_again = [this](const QString& query) {
    // run() is given no query, so the text has to be in the entry before the call.
    search_->entry->setText(query);
    search_->run(true);
  };
  indexer_->refresh_stats = [this] { refresh_status(); };
  indexer_->refresh_card_now = [this] { card_->refresh_now(); };
  card_->clicked = [this] { show_index_status(); };
  ctx_.team->listen([this] {
    // The settings are looked at when the answer arrives, not when the question was asked: if the
    // user has gone back to the local index meanwhile, the line keeps the local figures.
    if (uses_team_index(ctx_.settings)) stats_label_->setText(q(team_stats_text(ctx_.team->last(ctx_.settings))));
  });
}

// ---- window actions ----

void App::add_favorite() {
  // Reached both from the result view and from the menu, where nothing may be selected; then
  // nothing happens.
  const index::SearchHit* row = results_->selected_row();
  if (!row) return;
  lists_->add_favorite(*row);
}

void App::set_theme(const std::string& t) {
  // make_style is not called here, so the open window keeps its colours; the next start reads the
  // saved "theme" and builds the style from it. When the save reports false, the note about the
  // restart is left out.
  ctx_.theme = t;
  if (!ctx_.save_changed_setting("theme", t)) return;
  ctx_.env.boxes().info(this, ctx_.env.app_name, "Das Farbschema wird nach dem Neustart vollständig angewendet.");
}

// Updates the statistics line in one of two ways. For the team index it shows the last known
// answer at once and asks for a new one; for the local index it reads the figures directly, and if
// that throws, the error is logged and the old text stays.
void App::refresh_status() {
  if (uses_team_index(ctx_.settings)) {
    // The server is asked on a worker; the line follows its answer (wired in wire_parts).
    stats_label_->setText(q(team_stats_text(ctx_.team->last(ctx_.settings))));
    // Forced, so that a recent answer does not hold the question back.
    ctx_.team->refresh(ctx_.env.tasks, ctx_.settings, true);
    return;
  }
  try {
    stats_label_->setText(q(stats_text(ctx_.idx->stats())));
  } catch (const std::exception& e) {
    log::write_with_trace("Indexstatistik konnte nicht gelesen werden", e);
  }
}

void App::show_more_menu() {
  // Lives on the stack: exec() below blocks until the menu closes. Each entry goes through
  // action(), so whatever it throws ends in an error box instead of passing through Qt.
  QMenu menu(this);
  menu.addAction("Systemstatus", this, action([this] { system_status(); }));
  menu.addAction("OCR prüfen", this, action([this] { install_ocr(); }));
  menu.addAction("Indexabdeckung …", this, action([this] { show_coverage(); }));
  menu.addSeparator();
  menu.addAction("Treffer als CSV exportieren", this, action([this] { export_results("csv"); }));
  menu.addAction("Treffer als Excel exportieren", this, action([this] { export_results("xlsx"); }));
  menu.addAction("Aktuelle Fundstelle als Favorit", this, action([this] { add_favorite(); }));
  menu.addSeparator();
  menu.addAction("Hellmodus", this, action([this] { set_theme("light"); }));
  menu.addAction("Dunkelmodus", this, action([this] { set_theme("dark"); }));
  menu.addAction("Protokoll öffnen", this, action([this] { open_log(); }));
  menu.addAction("Nach Updates suchen", this, action([this] { check_updates(); }));
  menu.addSeparator();
  menu.addAction("Hilfe", this, action([this] { ctx_.open_web(QUrl(q(help_page_url(ctx_.rt.update_base_url)))); }));
  menu.addAction(q("Über " + ctx_.rt.app_name), this, action([this] { show_about(); }));
  menu.exec(QCursor::pos());
}

// ---- background checks at start ----

void App::start_root_check(const char* thread_name, bool then_index) {
  // Copies what the check needs, so the worker's function can do without `this` and does not
  // depend on the window while slow folders are probed. Only the second function, which gets the
  // outcome, touches the window. With then_index, an indexing run starts at the end if at least
  // one folder is online.
  auto roots = ctx_.roots;
  auto idx = ctx_.idx;
  const auto folders = index_folders();
  const double timeout = root_probe_timeout_;
  const net::ProbeFn probe = ctx_.root_probe;
  auto sh = indexer_->shared;
  ctx_.env.tasks.run(
      thread_name,
      [roots, idx, folders, timeout, probe, sh] {
        // The check has to come before the snapshot, which reads the same roots object.
        auto out = roots->check(folders, timeout, idx.get(), probe);
        // Roots coming online must not look like changed folders to the monitor.
        sh->set_snapshot(IndexController::fs_snapshot(*roots, sh->settings_copy()));
        return out;
      },
      [this, then_index](const net::RootAvailability::Outcome& out) {
        if (out.no_roots) {
          status_label_->setText("Bereit · keine Index-Ordner konfiguriert");
          return;
        }
        // With 2 folders reachable and 1 not, the line reads "Bereit · Index-Ordner: 2 online · 1
        // offline".
        status_label_->setText(
            q(fmt::format("Bereit · Index-Ordner: {} online · {} offline", out.online, out.offline)));
        search_->refresh_filters();
        // A folder just added is read in at once.
        if (then_index && out.online > 0) indexer_->start();
      });
}

// Checks whichever index the settings name and shows the result under the search card. It can be
// called again while an earlier check still runs; that one is not stopped, its answer is just
// ignored.
void App::start_search_index_worker() {
  const Tasks tasks = ctx_.env.tasks;
  if (uses_team_index(ctx_.settings)) {
    // The team index has no local word index to repair: the check asks its server
    // whether it answers and holds the index's tables.
    search_index_label_->setText("Team-Index: wird geprüft …");
    // Each check remembers its own number. If check 4 is still waiting when a change of settings
    // starts check 5, the counter stands at 5 and the answer carrying 4 is dropped.
    const int generation = ++check_generation_;
    tasks.run(
        "search-index-build",
        [settings = ctx_.settings] { return run::team_index_state(settings, TeamStatus::kTimeoutSeconds); },
        [this, generation](const run::TeamIndexState& state) {
          if (generation != check_generation_) return;  // the settings changed meanwhile
          // Comes after the number test, so a failure of an outdated check is not logged either.
          // The label below is set in both cases, as the state itself carries the error.
          if (!state.reachable || !state.error.empty())
            log::warning("Team-Index {} nicht erreichbar: {}", state.server, state.error);
          search_index_label_->setText(q(team_check_line(state)));
        });
    return;
  }
  // The worker's copy of the shared pointer keeps the index alive until the check ends.
  std::shared_ptr<index::PdfIndex> idx = ctx_.idx;
  const auto status_file = ctx_.rt.paths.service_status_path;
  const int generation = ++check_generation_;
  // The check can report several lines. Each is posted rather than written by the worker, since
  // widgets may be touched only on the GUI thread, and the number is compared inside the posted
  // function, so a line already waiting is dropped too when a newer check has started.
  tasks.start("search-index-build", [this, tasks, idx, status_file, generation] {
    run::search_index_check(
        *idx,
        [this, tasks, generation](const std::string& line) {
          tasks.post([this, line, generation] {
            if (generation == check_generation_) search_index_label_->setText(q(line));
          });
        },
        status_file);
  });
}

// ---- closing ----

void App::close_protocol() {
  // Lets the steps below run once, however often closing is asked for.
  if (closed_) return;
  closed_ = true;
  coord::set_search_priority(ctx_.rt.paths.search_priority_path, false, search_->generation);
  indexer_->close();
  try {
    // Saved last, after the indexer has closed. A failed save is only logged, so a full disk or a
    // lost folder does not stop the window from closing.
    base::save_settings(ctx_.rt.paths.settings_path, ctx_.settings);
  } catch (const std::exception& e) {
    log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
  }
}

// Accepts the event in any case; there is no question to the user here that could keep the window
// open.
void App::closeEvent(QCloseEvent* e) {
  close_protocol();
  e->accept();
}

// ---- desktop mode ----

bool show_startup_splash(int duration_ms) {
  // Returns true only after the picture has been shown for the full duration. A missing file, an
  // unreadable image or an exception gives false, and the start goes on without it.
  const QString file = q(platform::u8text(base::resource_path("splash.png")));
  if (!QFileInfo::exists(file)) return false;
  try {
    QImage image(file);
    if (image.isNull()) return false;
    QLabel splash;
    splash.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::SplashScreen);
    splash.setPixmap(QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
    splash.setFixedSize(image.size());
    // Without a primary screen the size counts as 0 by 0 and the picture goes to the top left
    // corner. Otherwise it is centred: 600 by 400 on a 1920 by 1080 screen lands at (660, 340). An
    // image larger than the screen is held at 0 instead of a negative position.
    QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 0, 0);
    splash.move(std::max(0, (screen.width() - image.width()) / 2), std::max(0, (screen.height() - image.height()) / 2));
    splash.show();
    // The application's own event loop is not running yet at start, so this local one lets the
    // splash paint itself until the timer ends it. The caller waits that long.
    QEventLoop loop;
    QTimer::singleShot(duration_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return true;
  } catch (...) {
    return false;
  }
}

// The first viewer found wins, in the order of the list. For page 12 it is started with "/A",
// "page=12" and the path; the fallback at the end opens the file without the page.
void open_in_viewer(const std::string& path, int page) {
  // Adobe's viewers open at a page; anything else gets the file's default application.
  for (const auto& [var, rel] : {std::pair{"ProgramFiles", "Adobe/Acrobat DC/Acrobat/Acrobat.exe"},
                                 std::pair{"ProgramFiles(x86)", "Adobe/Acrobat Reader DC/Reader/AcroRd32.exe"}}) {
    // An unset variable gives an empty text and the entry is skipped; otherwise the relative path
    // would be looked up in the working directory.
    const std::string base = platform::get_env(var);
    if (base.empty()) continue;
    const std::filesystem::path viewer = platform::u8path(base) / rel;
    if (std::filesystem::exists(viewer)) {
      // Started detached, so the viewer stays open when this program ends.
      QProcess::startDetached(q(platform::u8text(viewer)), {"/A", "page=" + QString::number(page), q(path)});
      return;
    }
  }
  QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)));
}

// Returns the first face of the list that is installed, so the order is the preference; if none
// is, the application's default font.
QString ui_font_stand_in() {
  const QStringList installed = QFontDatabase::families();
  for (const char* face : {"Tahoma", "Microsoft Sans Serif", "Arial", "Noto Sans", "DejaVu Sans", "Liberation Sans"}) {
    if (installed.contains(face, Qt::CaseInsensitive)) return face;
  }
  return QApplication::font().family();
}

void stand_in_for_missing_fonts(const QStringList& families) {
  const QStringList installed = QFontDatabase::families();
  const QString stand_in = ui_font_stand_in();
  for (const QString& family : families) {
    // Only missing families are replaced; an installed one keeps its own look.
    if (!installed.contains(family, Qt::CaseInsensitive)) QFont::insertSubstitution(family, stand_in);
  }
}

// The translator belongs to `app` as its parent, so the caller must not delete the returned
// pointer. When neither folder has the file, it is deleted here and the result is null.
QTranslator* install_german_qt_texts(QCoreApplication& app) {
  // Qt's file and folder dialogs and standard buttons speak English on their own. The
  // translation lies beside the program (the Windows package) or where the system's Qt
  // keeps its translations.
  auto* translator = new QTranslator(&app);
  const QString beside = QCoreApplication::applicationDirPath() + "/translations";
  // The program's own folder is tried first and wins over the system's.
  for (const QString& dir : {beside, QLibraryInfo::path(QLibraryInfo::TranslationsPath)})
    if (translator->load(QLocale(QLocale::German, QLocale::Germany), "qtbase", "_", dir)) {
      app.installTranslator(translator);
      return translator;
    }
  delete translator;
  log::warning("Qts deutsche Texte (qtbase_de.qm) nicht gefunden: Datei-Dialoge erscheinen englisch");
  return nullptr;
}

// The QApplication must exist before fonts, images and widgets are used, so it comes first and, as
// the first local, is destroyed last. Texts and font substitutes are in place before the window is
// built.
int run_desktop(int argc, char** argv, const std::function<DesktopParts()>& make_parts) {
  QApplication qapp(argc, argv);
  install_german_qt_texts(qapp);
  stand_in_for_missing_fonts({"Segoe UI", "Segoe UI Semibold"});
  DesktopParts parts = make_parts();
  // Five seconds are both the default and the minimum: a configured 2 still gives 5000 ms, 8.5
  // gives 8500 ms.
  double seconds = parts.rt.config.value("splash_duration_seconds", 5.0);
  show_startup_splash(static_cast<int>(std::max(5.0, seconds) * 1000));
  // Declared before the window, which keeps a pointer to it; locals go in reverse order, so the
  // dialogs outlive the window.
  QtDialogs dialogs;
  App window(std::move(parts), dialogs);
  window.show();
  const int rc = qapp.exec();
  // Has to come after the event loop has ended and before `window` is destroyed on return, because
  // tasks may still be running and their posted functions refer to the window.
  Tasks::close_posting();
  return rc;
}

}  // namespace kx::ui
