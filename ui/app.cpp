/*
 * Builds and drives the main window of a desktop PDF search and starts the Qt application around
 * it. Slow work such as searching, rendering a preview, probing folders or asking the service
 * manager runs on detached threads that hand their answers back through post_to_gui, where a token
 * shows whether the window still exists. Searches and previews also carry a running number, so an
 * answer that a newer request has overtaken is dropped. The hits live in rows, and each tree item
 * stores its index into that vector, so sorting moves items but must leave rows alone. A second
 * path, the GuiEventQueue, is drained by a timer. At exit, posting has to be closed while the
 * application object is still alive.
 */
#include "ui/app.h"
#include "ui/qt_text.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "index/health.h"
#include "run/search_index.h"
#include "index/paths.h"
#include "index/query.h"
#include "net/shares.h"

#include <fmt/format.h>
#include "pdf/pdf.h"
#include "platform/process.h"
#include "platform/service_command.h"
#include "platform/service_manager.h"
#include "service/service_control.h"
#include "ui/settings_dialog.h"
#include "ui/status_window.h"
#include "ui/system_status.h"
#include "ui/update_dialog.h"
#include "base/password.h"
#include "util/text.h"

namespace kx::ui {

namespace {

// Column 0 of a result item keeps the hit's index in rows under this role. The position in the
// tree cannot serve for that, because sort() reorders the items while rows stays as it is.
constexpr int kRowRole = Qt::UserRole + 1;

}  // namespace

// ---- GUI event queue ----

void GuiEventQueue::post(GuiEvent e) {
  // The lock covers just the push, so a posting thread waits at most for another short queue
  // operation and not for the handling of an event.
  std::lock_guard lock(m_);
  q_.push_back(std::move(e));
}

// Returns nothing on an empty queue instead of waiting, because poll() calls it on the GUI thread,
// which must not block. The event is moved out under the lock and handled after the lock is gone,
// so a handler may post new events without a deadlock.
std::optional<GuiEvent> GuiEventQueue::take() {
  std::lock_guard lock(m_);
  if (q_.empty()) return std::nullopt;
  GuiEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// ---- construction ----

App::App(const base::Runtime& rt, Dialogs& dialogs, bool start_workers) : rt_(rt), dialogs_(dialogs) {
  app_name_ = q(rt_.app_name);
  setWindowTitle(q(window_title(rt_.app_name)));
  resize(1450, 850);
  setMinimumSize(1050, 650);
  apply_icon(this);

  // Shared ownership lets the detached workers copy the pointer: a search still running keeps the
  // index object alive even when the window is destroyed first.
  idx_ = std::make_shared<index::PdfIndex>(rt_.paths.db_path);
  settings = base::load_settings(rt_.paths.settings_path);
  {
    auto it = settings.find("theme");  // a hand-edited file may hold anything here
    theme = it != settings.end() && it->is_string() ? it->get<std::string>() : "light";
  }
  // The settings must be loaded before this point, since the folder list, the probe timeout and
  // the check boxes further down are read from them.
  settings_changed();
  open_pdf = [this](const std::string& path, int page) {
    // Adobe's viewers open at a page; anything else gets the file's default application.
    for (const auto& [var, rel] : {std::pair{"ProgramFiles", "Adobe/Acrobat DC/Acrobat/Acrobat.exe"},
                                   std::pair{"ProgramFiles(x86)", "Adobe/Acrobat Reader DC/Reader/AcroRd32.exe"}}) {
      // An environment variable that is not set gives a null pointer, which must not reach the
      // path constructor. The first viewer found wins, and the file goes to the system's default
      // application only when neither path exists.
      const char* base = std::getenv(var);
      if (!base) continue;
      std::filesystem::path viewer = std::filesystem::path(base) / rel;
      if (std::filesystem::exists(viewer)) {
        QProcess::startDetached(q(viewer.string()), {"/A", "page=" + QString::number(page), q(path)});
        return;
      }
    }
    // This way out carries no page number, so the document opens wherever the default application
    // puts it.
    QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)));
  };
  root_state_for_path = [this](const std::string& path) { return roots_->state_for_path(path); };
  root_probe = [](const std::string& path, double timeout) { return net::probe_index_root(path, timeout); };
  // A stored timeout that cannot be read as a number throws, and the window then starts with 2.5
  // seconds, the same value as when the key is absent.
  try {
    root_probe_timeout_ = settings.contains("root_probe_timeout_seconds")
                              ? base::setting_number(settings, "root_probe_timeout_seconds")
                              : 2.5;
  } catch (...) {
    root_probe_timeout_ = 2.5;
  }
  roots_->reset(index_folders());

  // The order matters: build_ui() reads the palette that make_style() fills, for the canvas and
  // the footer link, and the refresh calls write into widgets that build_ui() creates.
  make_style();
  build_ui();
  refresh_status();
  refresh_filters();
  refresh_history();
  refresh_favorites();

  // Live search waits for a pause in typing, as schedule_search() restarts this timer on a text
  // change. Letters typed at 0, 200 and 400 ms lead to one search at about 850 ms. Errors stay
  // silent there, because a dialog would interrupt the typing.
  search_after_ = new QTimer(this);
  search_after_->setSingleShot(true);
  search_after_->setInterval(450);
  connect(search_after_, &QTimer::timeout, this, action([this] { run_search(false); }));
  // The queue has no wake-up of its own, so an event posted by a worker waits up to about 100 ms
  // before poll() sees it.
  poll_timer_ = new QTimer(this);
  poll_timer_->setInterval(100);
  connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });
  poll_timer_->start();

  status_label->setText("Bereit · Index-Ordner werden im Hintergrund geprüft …");
  // Has to be set before the first refresh_service_panel() below, which tests
  // service_control.state and asks the service manager only when it is there.
  service_control = service::system_service_control();
  service_registration_matches = [] {
    std::error_code ec;
    return platform::service_registration_matches_current_exe(
        platform::kServiceName, std::filesystem::weakly_canonical(platform::executable_path(), ec));
  };
  service_panel_timer_ = new QTimer(this);
  service_panel_timer_->setInterval(3000);
  connect(service_panel_timer_, &QTimer::timeout, this, [this] { refresh_service_panel(); });
  service_panel_timer_->start();
  refresh_service_panel();
  // With start_workers false the window comes up without the root check, the search index build
  // and the watchers. The timers and the service panel above are set up either way.
  if (start_workers) {
    start_root_check();
    start_search_index_worker();
    start_watchers();
  }
  search_entry->setFocus();
}

App::~App() {
  // Signals the workers that look at the shared stop flag. Dropping alive_ afterwards expires the
  // weak tokens, so closures already queued for this window find them expired and do nothing
  // instead of touching freed members.
  shared->stop.set();  // also when the window goes without being closed
  alive_.reset();
}

void App::apply_icon(QWidget* window) const {
  const QString icon = q(base::resource_path(base::config_text(rt_.config, "icon_file")).string());
  // A missing icon file leaves the default window icon in place and is not treated as an error.
  if (QFileInfo::exists(icon)) window->setWindowIcon(QIcon(icon));
}

std::string App::maker_site() const {
  std::string site = base::config_text(rt_.config, "maker_website");
  if (site.empty()) site = "https://www.halvory.de/";
  if (site.rfind("https://", 0) != 0) {
    if (site.rfind("http://", 0) == 0) site = site.substr(7);
    site = "https://" + site;
  }
  if (site.back() != '/') site += '/';
  return site;
}

// Exceptions must not travel through Qt's event loop, so a failing action ends here with a log
// entry and a dialog. The function is noexcept: anything that escaped it would terminate the
// process.
void App::run_action(const std::function<void()>& fn) noexcept {
  std::string reason;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    log::write_with_trace("Aktion im Fenster fehlgeschlagen", e);
    reason = e.what();
  } catch (...) {
    log::error("Aktion im Fenster fehlgeschlagen: unbekannter Fehler");
    reason = "Unbekannter Fehler";
  }
  // Showing the dialog can throw as well, for example when memory is short. By then the reason has
  // been logged, so a second failure is swallowed.
  try {
    dialogs_.error(this, app_name_, q("Die Aktion konnte nicht ausgeführt werden:\n" + reason));
  } catch (...) {
  }
}

void App::on_gui(std::function<void()> fn) { post_to_gui(alive_, std::move(fn)); }

// Workers hold only this token, never the window: after the window is gone their
// answers are dropped on the GUI thread, where the window is destroyed too.
namespace {
// Workers may finish while the application object is being destroyed at exit; the
// check and the hand-over happen under one lock that the end of the desktop mode takes.
std::mutex g_post_mutex;
// Guarded by g_post_mutex. It starts open, and close_gui_posting() sets it to false with no way
// back, so a process that has left desktop mode accepts no further closures.
bool g_post_open = true;
}  // namespace

void App::close_gui_posting() {
  // Taking the lock waits for a worker that is inside post_to_gui() at this moment. Once this
  // returns, no hand-over is in progress and later ones are refused, so the application object may
  // be destroyed.
  std::lock_guard lock(g_post_mutex);
  g_post_open = false;
}

// Queues fn for the GUI thread by using the application object as receiver. The token is tested
// when the closure runs, not when it is posted, because the window can disappear between the two.
// Without an application object or after closing, fn is dropped silently, so a caller must not
// count on it having run.
void App::post_to_gui(std::weak_ptr<int> alive, std::function<void()> fn) {
  std::lock_guard lock(g_post_mutex);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !g_post_open) return;
  QMetaObject::invokeMethod(
      app,
      [alive, fn = std::move(fn)] {
        if (!alive.expired()) fn();
      },
      Qt::QueuedConnection);
}

void App::make_style() {
  colors = palette_for(theme);
  const Palette& c = colors;
  // The colours go in by position in two rounds: the first nine values take %1 to %9, and the next
  // four take %10 to %13, the lowest markers then left. A new colour needs a new number and the
  // matching place in the argument list. The role and status selectors match dynamic properties
  // that the code sets on the widgets.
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
QTreeWidget { background: %2; border: none; }
QTreeWidget::item { height: 34px; }
QTreeWidget::item:selected { background: %9; color: %4; }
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
  setStyleSheet(css);
}

// The role property picks the stylesheet rule. It is set right after construction, before the
// widget is first shown, so no restyling is needed. A null role leaves the plain look for that
// widget class.
static QPushButton* button(const QString& text, const char* role, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  if (role) b->setProperty("role", role);
  return b;
}

static QLabel* label(const QString& text, const char* role, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  if (role) l->setProperty("role", role);
  return l;
}

// Stacks five rows in one grid: header, search card, status line, results with notebook, and
// footer. Only row 3 gets a stretch factor, so extra window height goes to the results. Widgets
// are created with new and a parent, and Qt deletes them together with that parent.
void App::build_ui() {
  auto* root = new QWidget(this);
  root->setObjectName("app");
  setCentralWidget(root);
  auto* grid = new QGridLayout(root);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);

  // Row 0: header.
  auto* header = new QWidget(root);
  auto* hl = new QGridLayout(header);
  hl->setContentsMargins(20, 14, 20, 8);
  const QString icon = q(base::resource_path(base::config_text(rt_.config, "icon_file")).string());
  QImage logo(icon);
  // Without a readable logo, column 0 gets no minimum width and the title moves to the left edge.
  if (!logo.isNull()) {
    auto* logo_label = new QLabel(header);
    logo_label->setPixmap(QPixmap::fromImage(logo.scaled(38, 38, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    hl->addWidget(logo_label, 0, 0, 2, 1);
    hl->setColumnMinimumWidth(0, 50);
  }
  hl->addWidget(label(app_name_, "title", header), 0, 1);
  hl->addWidget(label("Lokale Volltextsuche für PDF-Dokumente", "subtitle", header), 1, 1);
  hl->setColumnStretch(1, 1);
  auto* card = new QWidget(header);
  card->setProperty("role", "card");
  card->setCursor(Qt::PointingHandCursor);
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(12, 8, 12, 8);
  cl->setSpacing(2);
  service_badge_label = label(q(service_badge), "badge", card);
  service_detail_label = label(q(service_detail), "detail", card);
  service_detail_label->setMinimumWidth(300);
  cl->addWidget(service_badge_label);
  cl->addWidget(service_detail_label);
  // A click anywhere on the card opens the status window.
  for (QWidget* w : {static_cast<QWidget*>(card), static_cast<QWidget*>(service_badge_label),
                     static_cast<QWidget*>(service_detail_label)})
    w->installEventFilter(this);
  status_card_ = card;
  hl->addWidget(card, 0, 2, 2, 1, Qt::AlignRight);
  auto* actions = new QWidget(header);
  auto* al = new QHBoxLayout(actions);
  al->setContentsMargins(12, 0, 0, 0);
  al->setSpacing(4);
  index_button = button("Index aktualisieren", "secondary", actions);
  pause_button = button("Pause", nullptr, actions);
  cancel_button = button("Abbrechen", nullptr, actions);
  settings_button = button("Einstellungen", nullptr, actions);
  more_button = button("Mehr  ⋯", nullptr, actions);
  // There is no run to pause or cancel while the window is being built, so both start disabled.
  for (QPushButton* b : {pause_button, cancel_button}) b->setEnabled(false);
  connect(settings_button, &QPushButton::clicked, this, action([this] { protected_settings(); }));
  connect(index_button, &QPushButton::clicked, this, action([this] { start_index(); }));
  connect(pause_button, &QPushButton::clicked, this, action([this] { toggle_index_pause(); }));
  connect(cancel_button, &QPushButton::clicked, this, action([this] { cancel_index(); }));
  for (QPushButton* b : {index_button, pause_button, cancel_button, settings_button, more_button}) al->addWidget(b);
  connect(more_button, &QPushButton::clicked, this, action([this] { show_more_menu(); }));
  hl->addWidget(actions, 0, 3, 2, 1, Qt::AlignRight);
  grid->addWidget(header, 0, 0);

  // Row 1: search card.
  auto* search_card = new QWidget(root);
  search_card->setProperty("role", "surface");
  auto* sc = new QGridLayout(search_card);
  sc->setContentsMargins(18, 16, 18, 16);
  search_entry = new QLineEdit(search_card);
  search_entry->setProperty("role", "search");
  search_entry->setPlaceholderText("Suchbegriffe eingeben …");
  search_button = button("Suchen", "primary", search_card);
  filter_toggle = button("Filter", "secondary", search_card);
  auto* search_row = new QHBoxLayout();
  search_row->addWidget(search_entry, 1);
  search_row->addSpacing(10);
  search_row->addWidget(search_button);
  search_row->addSpacing(8);
  search_row->addWidget(filter_toggle);
  sc->addLayout(search_row, 0, 0);
  filter_frame = new QWidget(search_card);
  auto* fl = new QHBoxLayout(filter_frame);
  fl->setContentsMargins(0, 14, 0, 0);
  fl->addWidget(label("Ordner", "muted", filter_frame));
  ff = new QComboBox(filter_frame);
  fl->addWidget(ff, 1);
  fl->addSpacing(16);
  fl->addWidget(label("Von", "muted", filter_frame));
  date_from = new QLineEdit(filter_frame);
  date_from->setFixedWidth(110);
  fl->addWidget(date_from);
  fl->addSpacing(12);
  fl->addWidget(label("Bis", "muted", filter_frame));
  date_to = new QLineEdit(filter_frame);
  date_to->setFixedWidth(110);
  fl->addWidget(date_to);
  fl->addSpacing(16);
  live = new QCheckBox("Live-Suche", filter_frame);
  live->setChecked(true);
  fl->addWidget(live);
  fl->addSpacing(12);
  word_parts = new QCheckBox("Wortteile finden", filter_frame);
  word_parts->setToolTip("Ein Suchbegriff darf mitten im Wort stehen: „nummer“ findet „Rechnungsnummer“. "
                         "Der nächste Indexlauf ergänzt dafür den Wortteil-Index.");
  // Set before toggled is connected further down. The other way round, restoring a stored "on"
  // would call set_word_parts() during construction, save the settings again and look at the
  // search field.
  word_parts->setChecked(base::setting_bool_or(settings, "search_word_parts", false));
  fl->addWidget(word_parts);
  sc->addWidget(filter_frame, 1, 0);
  filter_frame->hide();
  connect(search_entry, &QLineEdit::returnPressed, this, action([this] { run_search(true); }));
  connect(search_entry, &QLineEdit::textChanged, this, action([this] { schedule_search(); }));
  connect(search_button, &QPushButton::clicked, this, action([this] { run_search(true); }));
  connect(filter_toggle, &QPushButton::clicked, this, action([this] { toggle_filters(); }));
  // activated is emitted only when the user picks an entry. refresh_filters() clears and refills
  // this box in code, which therefore does not start a search.
  connect(ff, &QComboBox::activated, this, action([this] { run_search(false); }));
  connect(word_parts, &QCheckBox::toggled, this, action([this](bool on) { set_word_parts(on); }));
  auto* search_wrap = new QWidget(root);
  auto* sw = new QVBoxLayout(search_wrap);
  sw->setContentsMargins(20, 6, 20, 10);
  sw->addWidget(search_card);
  grid->addWidget(search_wrap, 1, 0);

  // Row 2: status line.
  auto* status_line = new QWidget(root);
  auto* stl = new QGridLayout(status_line);
  stl->setContentsMargins(22, 0, 22, 6);
  status_label = label("Bereit", "subtitle", status_line);
  stats_label = label("", "subtitle", status_line);
  search_index_label = label("Suchindex: wird geprüft …", "muted", status_line);
  stl->addWidget(status_label, 0, 0);
  stl->addWidget(stats_label, 0, 1, Qt::AlignRight);
  stl->addWidget(search_index_label, 1, 0, 1, 2);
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
  tree = new QTreeWidget(left);
  tree->setRootIsDecorated(false);
  tree->setColumnCount(6);
  QStringList headings;
  for (const char* t : kTitles) headings << QString::fromUtf8(t);
  tree->setHeaderLabels(headings);
  // The widths follow the order of kTitles and kColumns: the header index of a click is used
  // directly as an index into kColumns. A new column means changing all three, the count of 6 here
  // and the loops in apply_search_results().
  const int widths[] = {62, 145, 230, 70, 340, 460};
  for (int i = 0; i < 6; ++i) tree->setColumnWidth(i, widths[i]);
  // Several hits can be marked, but the preview and the menu actions work on one of them, the
  // topmost, as selected_row() decides.
  tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tree->setContextMenuPolicy(Qt::CustomContextMenu);
  tree->header()->setSectionsClickable(true);
  tree->setUniformRowHeights(true);
  connect(tree->header(), &QHeaderView::sectionClicked, this, action([this](int i) { sort(kColumns[static_cast<size_t>(i)]); }));
  connect(tree, &QTreeWidget::itemSelectionChanged, this, action([this] { preview_selected(); }));
  connect(tree, &QTreeWidget::itemDoubleClicked, this, action([this] { open_selected(); }));
  connect(tree, &QWidget::customContextMenuRequested, this, action([this](const QPoint& p) { show_result_context_menu(p); }));
  ll->addWidget(tree, 1);
  auto* page_bar = new QWidget(left);
  page_bar->setProperty("role", "surface");
  auto* pb = new QHBoxLayout(page_bar);
  pb->setContentsMargins(12, 9, 12, 9);
  prev_search_btn = button("‹", nullptr, page_bar);
  next_search_btn = button("›", nullptr, page_bar);
  prev_search_btn->setEnabled(false);
  next_search_btn->setEnabled(false);
  search_page_label = label("Noch keine Suche", "muted", page_bar);
  search_page_label->setAlignment(Qt::AlignCenter);
  search_page_entry = new QLineEdit("1", page_bar);
  search_page_entry->setFixedWidth(60);
  search_page_entry->setAlignment(Qt::AlignCenter);
  search_page_go_btn = button("Los", "secondary", page_bar);
  search_page_go_btn->setEnabled(false);
  pb->addWidget(prev_search_btn);
  pb->addWidget(next_search_btn);
  pb->addWidget(search_page_label, 1);
  pb->addWidget(label("Seite", "muted", page_bar));
  pb->addWidget(search_page_entry);
  pb->addWidget(search_page_go_btn);
  connect(prev_search_btn, &QPushButton::clicked, this, action([this] { previous_search_page(); }));
  connect(next_search_btn, &QPushButton::clicked, this, action([this] { next_search_page(); }));
  connect(search_page_entry, &QLineEdit::returnPressed, this, action([this] { jump_to_search_page(); }));
  connect(search_page_go_btn, &QPushButton::clicked, this, action([this] { jump_to_search_page(); }));
  ll->addWidget(page_bar);

  notebook = new QTabWidget(split);
  auto* preview_tab = new QWidget(notebook);
  preview_tab->setProperty("role", "surface");
  auto* pl = new QVBoxLayout(preview_tab);
  pl->setContentsMargins(1, 0, 1, 1);
  prev_title = label("Wähle eine Fundstelle aus", "muted", preview_tab);
  prev_title->setContentsMargins(12, 10, 12, 10);
  canvas = new QLabel(preview_tab);
  canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  canvas->setStyleSheet(QString("background: %1; padding: 5px;").arg(q(colors.surface_alt)));
  canvas->setMinimumSize(300, 300);
  // With the Ignored policy the size of a shown pixmap does not affect the layout. Otherwise a
  // large page would widen the canvas, and render_preview() would take that larger canvas as the
  // box for the next picture.
  canvas->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  pl->addWidget(prev_title);
  pl->addWidget(canvas, 1);
  notebook->addTab(preview_tab, "Vorschau");
  history = new QListWidget(notebook);
  connect(history, &QListWidget::itemDoubleClicked, this, action([this] { use_history(); }));
  notebook->addTab(history, "Verlauf");
  auto* fav_tab = new QWidget(notebook);
  fav_tab->setProperty("role", "surface");
  auto* fvl = new QVBoxLayout(fav_tab);
  fvl->setContentsMargins(8, 8, 8, 8);
  favorites = new QListWidget(fav_tab);
  favorites->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(favorites, &QListWidget::itemDoubleClicked, this, action([this] { open_favorite(); }));
  connect(favorites, &QWidget::customContextMenuRequested, this, action([this](const QPoint& p) { show_favorite_context_menu(p); }));
  auto* del = new QAction(favorites);
  del->setShortcut(QKeySequence::Delete);
  // Limits the Delete key to the moments when the favourites list itself has the focus. With a
  // window-wide shortcut, deleting a character in the search field could ask to remove a
  // favourite.
  del->setShortcutContext(Qt::WidgetShortcut);
  connect(del, &QAction::triggered, this, action([this] { remove_selected_favorite(); }));
  favorites->addAction(del);
  fvl->addWidget(favorites, 1);
  auto* fav_buttons = new QHBoxLayout();
  auto* open_fav = button("Öffnen", "secondary", fav_tab);
  auto* remove_fav = button("Aus Favoriten entfernen", "secondary", fav_tab);
  connect(open_fav, &QPushButton::clicked, this, action([this] { open_favorite(); }));
  connect(remove_fav, &QPushButton::clicked, this, action([this] { remove_selected_favorite(); }));
  fav_buttons->addWidget(open_fav);
  fav_buttons->addWidget(remove_fav);
  fav_buttons->addStretch(1);
  fvl->addLayout(fav_buttons);
  notebook->addTab(fav_tab, "Favoriten");
  split->addWidget(left);
  split->addWidget(notebook);
  split->setStretchFactor(0, 3);
  split->setStretchFactor(1, 2);
  ctl->addWidget(split);
  grid->addWidget(content, 3, 0);
  grid->setRowStretch(3, 1);

  // Row 4: footer.
  auto* footer = new QWidget(root);
  auto* fol = new QVBoxLayout(footer);
  fol->setContentsMargins(20, 0, 20, 12);
  progress = new QProgressBar(footer);
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  fol->addWidget(progress);
  auto* foot_line = new QHBoxLayout();
  foot_line->addStretch(1);
  foot_line->addWidget(label(q(footer_text(rt_.app_name, base::config_text(rt_.config, "footer_text"))), "footer", footer));
  auto* link = label(QString("<a href=\"%1\" style=\"color: %2;\">%3</a>")
                         .arg(q(maker_site()), q(colors.accent), QUrl(q(maker_site())).host().remove(QRegularExpression("^www\\."))),
                     "footer", footer);
  link->setOpenExternalLinks(true);
  link->setCursor(Qt::PointingHandCursor);
  foot_line->addSpacing(4);
  foot_line->addWidget(link);
  fol->addLayout(foot_line);
  grid->addWidget(footer, 4, 0);
}

// ---- search ----

void App::schedule_search() {
  // Stopping comes first, so a pending search is also cancelled when live search has been switched
  // off in the meantime.
  search_after_->stop();
  if (live->isChecked()) search_after_->start();
}

// Starts a search for the current fields on its own thread. errors decides whether bad dates and
// failures open a dialog: true for Enter and the search button, false for live search and paging.
// keep_page is for the paging methods, which set search_page beforehand; other callers start again
// at the first page.
void App::run_search(bool errors, bool keep_page) {
  const std::string query = text::strip(s(search_entry->text()));
  if (!keep_page) search_page = 0;
  const auto& prio = rt_.paths.search_priority_path;
  if (query.empty()) {
    // Raising the generation makes an answer that is still on its way stale, so it cannot refill
    // the tree that is cleared here.
    ++search_generation;
    coord::set_search_priority(prio, false, search_generation);
    tree->clear();
    rows.clear();
    status_label->setText("Bereit");
    return;
  }
  DateField from = parse_date_field(s(date_from->text()), "Von");
  DateField to = parse_date_field(s(date_to->text()), "Bis");
  // A half-typed date ends the attempt before the generation is raised, so the hits on screen
  // stay. During live search this happens without a message.
  if (from.error || to.error) {
    if (errors) dialogs_.error(this, app_name_, q(from.error ? *from.error : *to.error));
    return;
  }
  // The first entry of the box is a label and not a path. It is turned into an empty folder, so
  // the label itself never reaches the search as a folder name.
  std::string folder = s(ff->currentText());
  if (folder == "Alle Ordner") folder.clear();
  // This number identifies the search. It goes with the priority flag raised below and comes back
  // with the answer, so apply_search_results() or search_failed() can lower the flag for the same
  // generation.
  const long generation = ++search_generation;
  search_running = true;
  coord::set_search_priority(prio, true, generation);
  status_label->setText(q("Suche nach „" + query + "“ …"));
  const auto started = std::chrono::steady_clock::now();
  // The values for the worker are copied here on the GUI thread, because widgets may not be read
  // from another thread and search_page can change while the search runs.
  const int page = search_page;
  std::shared_ptr<index::PdfIndex> idx = idx_;
  const int size = search_page_size;
  index::SearchOptions how;
  how.word_parts = word_parts->isChecked();
  std::weak_ptr<int> alive = alive_;
  std::thread([this, alive, idx, generation, query, folder, from = from.date, to = to.date, started, errors, page, size,
               how] {
    platform::set_thread_name("search-" + std::to_string(generation));
    try {
      // Pages count from 0, so page * size is the number of hits to skip: with a size of 50, page
      // 2 starts after 100 hits. The second result tells whether more hits follow, and it later
      // controls the forward button.
      auto [hits, more] = idx->search(query, folder, from, to, size, page * size, how);
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      post_to_gui(alive, [this, generation, query, hits = std::move(hits), more, elapsed, page]() mutable {
        apply_search_results(generation, query, std::move(hits), more, elapsed, page);
      });
    } catch (const std::exception& e) {
      log::write_with_trace("Suchfehler", e);
      std::string error = e.what();
      post_to_gui(alive, [this, generation, error, errors] { search_failed(generation, error, errors); });
    }
  }).detach();
}

// The root state has three values: online, offline and not known yet. An unknown root does not
// count as offline, so before the first root check ends, only hits that the index itself marks as
// offline are treated that way.
bool App::row_offline(const index::SearchHit& row) const {
  if (row.availability == "offline") return true;
  auto state = root_state_for_path(row.path);
  return state.has_value() && !*state;
}

void App::apply_search_results(long generation, const std::string& query, std::vector<index::SearchHit> hits,
                               bool has_more, double elapsed, int page) {
  if (generation != search_generation) return;  // a newer search or an emptied query
  search_running = false;
  coord::set_search_priority(rt_.paths.search_priority_path, false, generation);
  search_page = page;
  // The history is a side matter: if it cannot be written, that is logged and the hits are still
  // shown. Every answer that gets this far is recorded, including those from live search and from
  // turning pages.
  try {
    idx_->add_history(query);
  } catch (const std::exception& e) {
    log::write_with_trace("Suchverlauf konnte nicht gespeichert werden", e);
  }
  refresh_history();
  tree->clear();
  rows = std::move(hits);
  const QColor off_fg(kOfflineText), off_bg(kOfflineBackground);
  for (size_t i = 0; i < rows.size(); ++i) {
    index::SearchHit& row = rows[i];
    const bool offline = row_offline(row);
    // Written back into rows, because open_selected_location() later reads availability from the
    // hit itself.
    if (offline) row.availability = "offline";
    auto cells = row_cells(row, offline);
    auto* item = new QTreeWidgetItem(tree);
    for (int c = 0; c < 6; ++c) item->setText(c, q(cells[static_cast<size_t>(c)]));
    item->setTextAlignment(0, Qt::AlignCenter);
    item->setTextAlignment(3, Qt::AlignCenter);
    // The link from the item back to its hit, valid as long as rows keeps its order. The tree is
    // cleared before rows is replaced, so no old item can point into the new list.
    item->setData(0, kRowRole, static_cast<qulonglong>(i));
    if (offline)
      for (int c = 0; c < 6; ++c) {
        item->setForeground(c, off_fg);
        item->setBackground(c, off_bg);
      }
  }
  PageView v = page_view(query, page, rows.size(), has_more, elapsed);
  status_label->setText(q(v.status));
  search_has_more = has_more;
  prev_search_btn->setEnabled(v.previous_enabled);
  next_search_btn->setEnabled(v.next_enabled);
  search_page_label->setText(q(v.page_label));
  // Shown counting from 1, while search_page counts from 0. jump_to_search_page() takes the 1 off
  // again.
  search_page_entry->setText(QString::number(page + 1));
  search_page_go_btn->setEnabled(true);
}

void App::search_failed(long generation, const std::string& error, bool errors) {
  // A failure of an overtaken search is dropped like a late answer. For the current one, the
  // earlier hits stay in the tree and only the status line changes, unless errors asks for a
  // dialog.
  if (generation != search_generation) return;
  search_running = false;
  coord::set_search_priority(rt_.paths.search_priority_path, false, generation);
  status_label->setText("Suche fehlgeschlagen");
  if (errors) dialogs_.error(this, app_name_, q(error));
}

void App::previous_search_page() {
  // While a search is running, search_page already belongs to that request, so a further click is
  // ignored. Page 0 is the first one and has nothing before it.
  if (search_running || search_page == 0) return;
  --search_page;
  run_search(false, true);
}

void App::next_search_page() {
  // The total number of pages is not known here. search_has_more, taken from the last applied
  // answer, is the only sign that another page exists.
  if (search_running || !search_has_more) return;
  ++search_page;
  run_search(false, true);
}

void App::jump_to_search_page() {
  if (search_running) return;
  bool ok = false;
  // Accepts whole numbers only, with blanks around them removed. An entry of 3 becomes page index
  // 2; 0 and negative numbers are refused with their own message. An upper limit is not checked.
  const int n = search_page_entry->text().trimmed().toInt(&ok);
  if (!ok) {
    dialogs_.warning(this, app_name_, "Bitte eine gültige Seitennummer eingeben.");
    return;
  }
  if (n < 1) {
    dialogs_.warning(this, app_name_, "Die Seitennummer muss mindestens 1 sein.");
    return;
  }
  search_page = n - 1;
  run_search(false, true);
}

void App::sort(const std::string& col) {
  // A first click on a column sorts ascending, a second one on the same column descending, a third
  // ascending again. Changing to another column starts ascending, whatever the old direction was.
  const bool descending = sort_col && *sort_col == col && !sort_rev;
  sort_col = col;
  sort_rev = descending;
  const int c = static_cast<int>(std::find(kColumns.begin(), kColumns.end(), col) - kColumns.begin());
  // Taking the rows out drops the selection; the same hits are selected again afterwards.
  using HitKey = std::pair<std::string, int>;
  // Finds the hit behind an item through the stored index, which stays valid because sorting
  // leaves rows untouched. File path and page number together serve as the key. An index outside
  // rows gives no key, and such an item is not selected again.
  auto key_of = [this](QTreeWidgetItem* item) -> std::optional<HitKey> {
    const size_t i = item->data(0, kRowRole).toULongLong();
    if (i >= rows.size()) return std::nullopt;
    return HitKey{rows[i].path, rows[i].page_number};
  };
  std::vector<HitKey> selected;
  for (QTreeWidgetItem* item : tree->selectedItems())
    if (auto k = key_of(item)) selected.push_back(*k);
  std::optional<HitKey> current = tree->currentItem() ? key_of(tree->currentItem()) : std::nullopt;

  const QSignalBlocker quiet(tree);  // the preview already shows the selected hit
  std::vector<QTreeWidgetItem*> items;
  std::vector<std::string> cells;
  // takeTopLevelItem() hands ownership to this function, and addTopLevelItem() gives it back to
  // the tree. sorted_order() therefore has to name every index exactly once: a missing one would
  // lose its item. The cell texts are collected in the same order as the items, so one index fits
  // both lists.
  while (tree->topLevelItemCount() > 0) {
    QTreeWidgetItem* item = tree->takeTopLevelItem(0);
    items.push_back(item);
    cells.push_back(s(item->text(c)));
  }
  for (size_t i : sorted_order(col, cells, descending)) tree->addTopLevelItem(items[i]);
  for (QTreeWidgetItem* item : items) {
    const auto k = key_of(item);
    if (!k) continue;
    // NoUpdate moves the current item without touching the selection, which the next line restores
    // separately. Otherwise a selection of several hits could shrink to one.
    if (current && *k == *current) tree->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    if (std::find(selected.begin(), selected.end(), *k) != selected.end()) item->setSelected(true);
  }
  if (QTreeWidgetItem* item = tree->currentItem()) tree->scrollToItem(item);
}

// ---- preview and actions ----

const index::SearchHit* App::selected_row() const {
  // Goes through the tree from top to bottom, so the topmost selected row on screen counts, not
  // the one clicked first. The returned pointer leads into rows and is valid only until the next
  // search result replaces that vector; a caller that opens a dialog in between should hold a
  // copy.
  QTreeWidgetItem* first = nullptr;
  for (int i = 0; i < tree->topLevelItemCount(); ++i)
    if (tree->topLevelItem(i)->isSelected()) {
      first = tree->topLevelItem(i);
      break;
    }
  if (!first) return nullptr;
  const size_t i = first->data(0, kRowRole).toULongLong();
  return i < rows.size() ? &rows[i] : nullptr;
}

void App::preview_selected() {
  const index::SearchHit* row = selected_row();
  if (!row) return;
  // Counted up before the offline test, so a preview still being rendered for the previous hit
  // cannot overwrite the offline message.
  const long request = ++preview_request_;
  if (row_offline(*row)) {
    prev_title->setText("Datei derzeit offline – Vorschau nicht verfügbar");
    canvas->clear();
    return;
  }
  render_preview(*row, request);
}

void App::render_preview(const index::SearchHit& row, long request) {
  // Rendering a large page can take a while: it runs beside the window, and an
  // answer for a selection that has changed meanwhile is dropped.
  // The other spellings of each word are framed too, as the search found them.
  const std::vector<std::string> words = index::with_variants(text::split_ws(s(search_entry->text())));
  // The 10 pixels are the canvas padding of 5 on each side. Below 300 pixels the box stops
  // shrinking. The size is read here because the worker may not touch the canvas.
  const QSize box(std::max(300, canvas->width() - 10), std::max(300, canvas->height() - 10));
  std::weak_ptr<int> alive = alive_;
  std::thread([this, alive, row, request, words, box] {
    platform::set_thread_name("preview");
    try {
      auto doc = pdf::Document::open(row.path);
      // Stored page numbers count from 1 and the document's from 0: page 5 is loaded as 4. A
      // stored 0 or less gives the first page.
      const int index = std::max(row.page_number, 1) - 1;
      auto page = doc.load_page(index);
      constexpr float zoom = 1.15f;
      pdf::Pixmap pix = page.render(zoom);
      // This constructor only wraps the sample buffer that pix owns. The copy() after it gives the
      // image its own pixels, which have to outlive the worker since the image is handed to the
      // GUI thread.
      QImage image(pix.samples.data(), pix.width, pix.height, pix.stride, QImage::Format_RGB888);
      image = image.copy();
      {
        // The inner block ends the painter before the image is scaled. Search rectangles are in
        // page units and need the same zoom as the rendering: a left edge at 100 is drawn at 115.
        QPainter painter(&image);
        painter.setPen(QPen(Qt::red, 3));
        for (const auto& w : words)
          for (const auto& r : page.search(w))
            painter.drawRect(QRectF(r.x0 * zoom, r.y0 * zoom, (r.x1 - r.x0) * zoom, (r.y1 - r.y0) * zoom));
      }
      if (image.width() > box.width() || image.height() > box.height())
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      const std::string title = row.filename + " – Seite " + std::to_string(row.page_number);
      // The image travels as a QImage because a QPixmap belongs on the GUI thread. The request
      // number is compared there, so only the answer to the latest selection reaches the canvas.
      post_to_gui(alive, [this, request, image, title] {
        if (request != preview_request_) return;
        canvas->setPixmap(QPixmap::fromImage(image));
        prev_title->setText(q(title));
      });
    } catch (const std::exception& e) {
      std::string error = e.what();
      post_to_gui(alive, [this, request, error] {
        if (request != preview_request_) return;
        prev_title->setText(q("Vorschau nicht möglich: " + error));
      });
    }
  }).detach();
}

std::optional<std::pair<index::SearchHit, std::string>> App::selected_result_path() {
  if (tree->selectedItems().isEmpty()) {
    dialogs_.info(this, app_name_, "Bitte zuerst eine Fundstelle auswählen.");
    return std::nullopt;
  }
  const index::SearchHit* row = selected_row();
  if (!row || row->path.empty()) {
    dialogs_.warning(this, app_name_, "Für diese Fundstelle ist kein Dateipfad gespeichert.");
    return std::nullopt;
  }
  // Returns copies of the hit and its path. The callers may show dialogs, which run their own
  // event loop, and a search finishing meanwhile replaces rows.
  return std::pair{*row, index::absolute_normalized(row->path)};
}

void App::open_selected() {
  const index::SearchHit* row = selected_row();
  if (!row) return;
  // Asked again at the moment of opening, since the root check may have finished after the hit was
  // listed.
  if (row_offline(*row)) {
    dialogs_.warning(this, app_name_, "Diese Datei liegt auf einem in dieser Sitzung nicht erreichbaren Speicherort.");
    return;
  }
  open_pdf(row->path, row->page_number);
}

void App::open_selected_location() {
  auto sel = selected_result_path();
  if (!sel) return;
  auto& [row, path] = *sel;
  auto state = root_state_for_path(path);
  // Either sign is enough: the mark on the hit from the time it was listed, or a root now known to
  // be offline. An unknown root does not stop the attempt, and the file itself is looked at next.
  if (row.availability == "offline" || (state && !*state)) {
    dialogs_.warning(this, app_name_, "Der Speicherort dieser Datei ist in dieser Sitzung offline.");
    return;
  }
  // A share may refuse even the look at the file; that is its answer, not a missing file.
  std::error_code ec;
  const bool present = std::filesystem::is_regular_file(path, ec);
  if (ec) {
    log::warning("Speicherort nicht prüfbar: {}: {}", path, ec.message());
    dialogs_.error(this, app_name_, q("Der Speicherort konnte nicht geöffnet werden:\n" + ec.message()));
    return;
  }
  if (!present) {
    dialogs_.warning(this, app_name_, "Die gefundene Datei ist am gespeicherten Ort nicht mehr vorhanden.");
    return;
  }
#ifdef _WIN32
  // On Windows the folder opens with the file marked; on other systems only the parent folder
  // opens.
  bool ok = QProcess::startDetached("explorer.exe", {"/select,", q(path)});
#else
  bool ok = QDesktopServices::openUrl(QUrl::fromLocalFile(q(std::filesystem::path(path).parent_path().string())));
#endif
  if (!ok) dialogs_.error(this, app_name_, "Der Speicherort konnte nicht geöffnet werden:\nStart fehlgeschlagen");
}

void App::copy_selected_path() {
  auto sel = selected_result_path();
  if (!sel) return;
  QApplication::clipboard()->setText(q(sel->second));
  QCoreApplication::processEvents();
  status_label->setText("Dateipfad wurde in die Zwischenablage kopiert.");
}

void App::show_selected_path() {
  auto sel = selected_result_path();
  if (!sel) return;
  dialogs_.info(this, "Dateipfad", q(sel->second));
}

void App::show_result_context_menu(const QPoint& pos) {
  // A right click on a hit makes it the only selected one, so the menu entries work on the row
  // under the cursor. A click on an empty area keeps the existing selection.
  if (QTreeWidgetItem* item = tree->itemAt(pos)) {
    tree->clearSelection();
    item->setSelected(true);
    tree->setCurrentItem(item);
  }
  QMenu menu(this);
  menu.addAction("PDF öffnen", this, action([this] { open_selected(); }));
  menu.addAction("Speicherort öffnen", this, action([this] { open_selected_location(); }));
  menu.addAction("Pfad kopieren", this, action([this] { copy_selected_path(); }));
  menu.addAction("Dateipfad anzeigen", this, action([this] { show_selected_path(); }));
  menu.addSeparator();
  menu.addAction("Als Favorit speichern", this, action([this] { add_favorite(); }));
  menu.exec(tree->viewport()->mapToGlobal(pos));
}

// ---- history and favourites ----

void App::add_favorite() {
  const index::SearchHit* row = selected_row();
  if (!row) return;
  idx_->add_favorite(row->path, row->page_number);
  refresh_favorites();
}

void App::refresh_history() {
  history->clear();
  // The list has been cleared already, so if reading fails the tab stays empty and the failure is
  // only logged.
  try {
    for (const auto& h : idx_->history()) history->addItem(q(h));
  } catch (const std::exception& e) {
    log::write_with_trace("Suchverlauf konnte nicht gelesen werden", e);
  }
}

void App::use_history() {
  QListWidgetItem* item = history->currentItem();
  // A list can have a current item while nothing is selected, so both are tested before the search
  // text is replaced.
  if (!item || !item->isSelected()) return;
  search_entry->setText(item->text());
  run_search(true);
}

void App::refresh_favorites() {
  favorites->clear();
  try {
    // Entry i of the list widget belongs to fav_rows[i], and opening and removing rely on that.
    // Both are therefore rebuilt together, and both end up empty when reading fails.
    fav_rows = idx_->favorites();
  } catch (const std::exception& e) {
    log::write_with_trace("Favoriten konnten nicht gelesen werden", e);
    fav_rows.clear();
  }
  for (const auto& f : fav_rows) favorites->addItem(q(favourite_text(f.path, f.page_number)));
}

void App::open_favorite() {
  const int i = favorites->currentRow();
  if (i < 0 || i >= static_cast<int>(fav_rows.size()) || !favorites->item(i)->isSelected()) return;
  open_pdf(fav_rows[static_cast<size_t>(i)].path, fav_rows[static_cast<size_t>(i)].page_number);
}

void App::remove_selected_favorite() {
  const int i = favorites->currentRow();
  if (i < 0 || i >= static_cast<int>(fav_rows.size()) || !favorites->item(i)->isSelected()) {
    dialogs_.info(this, app_name_, "Bitte zuerst einen Favoriten auswählen.");
    return;
  }
  // A copy, because the question below runs an event loop and refresh_favorites() replaces
  // fav_rows as a whole.
  const index::Favorite f = fav_rows[static_cast<size_t>(i)];
  if (!dialogs_.ask_yes_no(this, app_name_, q("Favorit „" + favourite_text(f.path, f.page_number) + "“ entfernen?")))
    return;
  idx_->remove_favorite(f.path, f.page_number);
  refresh_favorites();
}

void App::show_favorite_context_menu(const QPoint& pos) {
  if (favorites->count() == 0) return;
  QListWidgetItem* item = favorites->itemAt(pos);
  if (!item) item = favorites->item(favorites->count() - 1);  // below the last entry
  favorites->clearSelection();
  // open_favorite() and remove_selected_favorite() look for a row that is both current and
  // selected, so both are set before the menu opens.
  favorites->setCurrentItem(item);
  item->setSelected(true);
  QMenu menu(this);
  menu.addAction("Öffnen", this, action([this] { open_favorite(); }));
  menu.addAction("Aus Favoriten entfernen", this, action([this] { remove_selected_favorite(); }));
  menu.exec(favorites->viewport()->mapToGlobal(pos));
}

// ---- window ----

void App::toggle_filters() {
  // Only the display changes. run_search() reads folder, dates and word parts from the fields
  // whether or not the frame is visible, so a filter set earlier still applies after hiding it.
  filters_visible = !filters_visible;
  filter_frame->setVisible(filters_visible);
  filter_toggle->setText(filters_visible ? "Filter ausblenden" : "Filter");
}

bool App::save_changed_setting(const char* key, const base::Json& value) {
  // The value takes effect in memory before the file is written and is kept if writing fails. The
  // setting then holds for this session, and close_protocol() tries to save the settings once
  // more. The return value says only whether the file was written.
  settings[key] = value;
  settings_changed();
  try {
    base::save_settings(rt_.paths.settings_path, settings);
    return true;
  } catch (const std::exception& e) {
    log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
    dialogs_.error(this, app_name_, q(std::string("Einstellungen konnten nicht gespeichert werden:\n") + e.what()));
    return false;
  }
}

// Stored at once, so the next indexing run (here or in the service) fills the
// substring index the mode searches.
void App::set_word_parts(bool on) {
  save_changed_setting("search_word_parts", on);
  // With an empty search field there are no hits to renew, so the changed mode waits for the next
  // search.
  if (!text::strip(s(search_entry->text())).empty()) run_search(false);
}

void App::set_theme(const std::string& t) {
  theme = t;
  // After a failed save the user has already seen an error, so the notice about the restart is
  // left out. Nothing is restyled here.
  if (!save_changed_setting("theme", t)) return;
  dialogs_.info(this, app_name_, "Das Farbschema wird nach dem Neustart vollständig angewendet.");
}

void App::refresh_filters() {
  // The choice is kept by its text, because its position may change when folders are added or
  // removed. If the chosen folder is gone, the box falls back to the first entry, all folders.
  const QString current = ff->currentText();
  ff->clear();
  ff->addItem("Alle Ordner");
  for (const auto& f : index_folders()) ff->addItem(q(f));
  const int i = ff->findText(current);
  ff->setCurrentIndex(i >= 0 ? i : 0);
}

void App::refresh_service_panel() {
  // At most one status query runs at a time. The timer fires every 3 seconds, and without this
  // flag a slow service manager would gather more and more threads. The flag is set and cleared on
  // the GUI thread only, so it needs no lock.
  if (!service_query_running_ && service_control.state) {
    service_query_running_ = true;
    std::weak_ptr<int> alive = alive_;
    std::thread([this, alive, control = service_control] {
      platform::set_thread_name("service-panel-status");
      std::string text;
      // Whatever the query throws becomes a text, so the closure that clears
      // service_query_running_ is still posted. Otherwise one failure would stop all later
      // queries.
      try {
        text = control.status_text();
      } catch (...) {
        text = "Systemdienststatus konnte nicht ermittelt werden";
      }
      post_to_gui(alive, [this, text] {
        service_status_cache_ = text;
        service_query_running_ = false;
      });
    }).detach();
  }
  // Draws at once with the cached text and does not wait for the query just started. Its answer
  // only fills the cache and is shown on a later refresh.
  show_service_card(true);
}

bool App::authorize() {
  // A value of another type is no hash: it asks for a password that can never match.
  const std::string stored = base::setting_text_or(settings, "settings_password", "");
  // No stored password means that the settings open without a question. Otherwise the entry must
  // be non-empty and match the stored hash.
  if (stored.empty()) return true;
  auto entry = dialogs_.ask_text(this, app_name_, "Passwort für Einstellungen:", true);
  if (entry && !entry->isEmpty() && base::verify_password(s(*entry), stored)) return true;
  dialogs_.error(this, app_name_, "Falsches Passwort");
  return false;
}

void App::protected_settings() {
  if (!authorize()) return;
  // show() returns at once, so the dialog outlives this function and deletes itself when it is
  // closed.
  auto* dialog = new SettingsDialog(*this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

namespace {

OcrReport current_ocr_report(const base::Runtime& rt, const base::Settings& settings) {
  const ocr::Places places{rt.paths.base_dir, rt.paths.data_dir};
  std::string lang = "deu+eng";
  // If the setting cannot be read as text, the German and English default above stays in use and
  // the report is still made.
  try {
    lang = base::setting_text(settings, "ocr_language");
  } catch (...) {
  }
  // An error while looking for the portable program counts as not present and does not throw.
  std::error_code ec;
  return ocr_report(ocr::configure_tesseract(places), lang,
                    std::filesystem::is_regular_file(ocr::portable_ocr_program(places), ec));
}

}  // namespace

// Installs nothing: it looks at the current OCR setup and shows the finding, as an error or as
// information.
void App::install_ocr() {
  const OcrCheckMessage m = ocr_check_message(current_ocr_report(rt_, settings));
  if (m.error)
    dialogs_.error(this, app_name_, q(m.text));
  else
    dialogs_.info(this, app_name_, q(m.text));
}

void App::system_status() {
  index::Stats stats;
  try {
    // The statistics are read before the worker starts, so a failing index ends the action with a
    // single message and no status window.
    stats = idx_->stats();
  } catch (const std::exception& e) {
    log::write_with_trace("Systemstatus konnte nicht ermittelt werden", e);
    dialogs_.error(this, app_name_, q(std::string("Systemstatus konnte nicht ermittelt werden:\n") + e.what()));
    return;
  }
  OcrReport report = current_ocr_report(rt_, settings);
  std::weak_ptr<int> alive = alive_;
  // The worker gets its own copy, since the user can change settings in the window while the text
  // is being put together. The status window is then created in the posted closure, because
  // widgets must be built on the GUI thread.
  const base::Settings snapshot = settings;
  const std::filesystem::path data_dir = rt_.paths.data_dir;
  std::thread([this, alive, report, stats, snapshot, data_dir] {
    platform::set_thread_name("system-status");
    const std::string version = ocr_version_line(report.found.exe);
    const std::string text = system_status_text(report, version, stats, snapshot, data_dir);
    post_to_gui(alive, [this, text, missing = !report.missing.empty()] {
      (new SystemStatusWindow(*this, text, missing))->show();
    });
  }).detach();
}

QDialog* App::check_updates() {
  // Hooks set from outside take precedence over those of the system. The dialog is shown before
  // the check starts, so it is already visible when the first result arrives.
  auto* dialog = new UpdateDialog(*this, update_hooks ? update_hooks() : system_update_hooks(rt_));
  dialog->show();
  dialog->start_check();
  return dialog;
}

QDialog* App::show_index_status() {
  auto* window = new IndexStatusWindow(*this);
  window->show();
  return window;
}

bool App::eventFilter(QObject* watched, QEvent* event) {
  // The filter is installed on the card and on both of its labels. Returning true consumes the
  // click, so a click on a label is not passed on to the card and opens one window only.
  // run_action() keeps an exception out of the event dispatch.
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      (watched == status_card_ || watched == service_badge_label || watched == service_detail_label)) {
    run_action([this] { show_index_status(); });
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

// Reads the status file and the lock again but leaves the service manager alone, so its last
// cached answer is used.
void App::refresh_service_panel_now() { show_service_card(false); }

void App::show_service_card(bool full) {
  const std::string engine = base::setting_text_or(settings, "index_engine", "gui");
  // Combines four sources: the service's status file, the current holder of the index lock, the
  // configured engine and the cached text from the service manager.
  const ServiceCard card =
      service_card(coord::read_runtime_status(rt_.paths.service_status_path),
                   coord::IndexRunLock::current(rt_.paths.index_lock_path), engine, service_status_cache_,
                   base::APP_VERSION, full);
  service_badge = card.badge;
  service_detail = card.detail;
  service_badge_label->setText(q(card.badge));
  service_detail_label->setText(q(card.detail));
  // Qt does not reapply the stylesheet when a dynamic property changes, so the label is unpolished
  // and polished to pick up the new status colour. This is done only on a real change, as the card
  // is redrawn every few seconds.
  if (service_badge_label->property("status").toString() != q(card.style)) {
    service_badge_label->setProperty("status", q(card.style));
    service_badge_label->style()->unpolish(service_badge_label);
    service_badge_label->style()->polish(service_badge_label);
  }
}

void App::refresh_status() {
  try {
    // If the statistics cannot be read, the label keeps its previous text.
    stats_label->setText(q(stats_text(idx_->stats())));
  } catch (const std::exception& e) {
    log::write_with_trace("Indexstatistik konnte nicht gelesen werden", e);
  }
}

void App::poll() {
  // Handles only what is already queued; a failing message never stops the draining.
  // Of several progress reports in a row only the last is shown: each one rewrites the
  // status file, and a fast run posts far more of them than anyone can read.
  std::optional<GuiEvent> pending_progress;
  auto handle = [this](const GuiEvent& e) {
    try {
      handled_events.push_back(e.kind);
      handle_event(e);
    } catch (const std::exception& ex) {
      log::write_with_trace("Nachricht im Fenster nicht verarbeitet", ex);
    } catch (...) {
    }
  };
  while (auto e = events.take()) {
    if (e->kind == "progress") {
      pending_progress = std::move(*e);
      continue;
    }
    // The held progress goes first, so the events keep their order and an old value cannot appear
    // after the message that followed it. std::exchange empties the slot in the same step, so it
    // is not handled a second time after the loop.
    if (pending_progress) handle(*std::exchange(pending_progress, std::nullopt));
    handle(*e);
  }
  if (pending_progress) handle(*pending_progress);
}

void App::show_more_menu() {
  QMenu menu(this);
  menu.addAction("Systemstatus", this, action([this] { system_status(); }));
  menu.addAction("OCR prüfen", this, action([this] { install_ocr(); }));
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
  menu.addAction("Hilfe", this, action([this] { QDesktopServices::openUrl(QUrl(q(maker_site() + "help/"))); }));
  menu.addAction(q("Über " + rt_.app_name), this, action([this] { show_about(); }));
  menu.exec(QCursor::pos());
}

std::vector<std::string> App::index_folders() const {
  std::vector<std::string> out;
  // Takes the list only if it is an array, and from it only the texts: a list of "A", 5 and "B"
  // gives A and B. A missing or malformed setting gives an empty list. The key is tested first
  // because reading a missing one from a const object is not allowed.
  if (settings.contains("index_folders") && settings["index_folders"].is_array())
    for (const auto& f : settings["index_folders"])
      if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

void App::start_root_check(const char* thread_name) {
  // All the worker needs is copied on the GUI thread first, as settings and probe function may
  // change while it runs. The name is copied too, since a bare pointer might not outlive this
  // call.
  auto roots = roots_;
  auto idx = idx_;
  const auto folders = index_folders();
  const double timeout = root_probe_timeout_;
  const net::ProbeFn probe = root_probe;
  const std::string name = thread_name;
  std::weak_ptr<int> alive = alive_;
  auto sh = shared;
  std::thread([this, alive, roots, idx, folders, timeout, probe, name, sh] {
    platform::set_thread_name(name);
    // The check fills the shared root states before the snapshot is taken from them, and the
    // window hears of it last. A slow or unreachable folder holds up this thread and not the
    // window.
    auto out = roots->check(folders, timeout, idx.get(), probe);
    // Roots coming online must not look like changed folders to the monitor.
    sh->set_snapshot(fs_snapshot(*roots, sh->settings_copy()));
    post_to_gui(alive, [this, out] {
      if (out.no_roots) {
        status_label->setText("Bereit · keine Index-Ordner konfiguriert");
        return;
      }
      status_label->setText(q(fmt::format("Bereit · Index-Ordner: {} online · {} offline", out.online, out.offline)));
      refresh_filters();
    });
  }).detach();
}

void App::start_search_index_worker() {
  std::shared_ptr<index::PdfIndex> idx = idx_;
  const auto status_file = rt_.paths.service_status_path;
  std::weak_ptr<int> alive = alive_;
  std::thread([this, alive, idx, status_file] {
    platform::set_thread_name("search-index-build");
    // The progress lines arrive on the worker thread, so each one is posted separately to reach
    // the label.
    run::search_index_check(
        *idx,
        [this, alive](const std::string& line) {
          post_to_gui(alive, [this, line] { search_index_label->setText(q(line)); });
        },
        status_file);
  }).detach();
}

void App::close_protocol() {
  // Makes the shutdown steps run once, even if the window receives more than one close event.
  if (closed_) return;
  closed_ = true;
  // Takes back the search priority in case a search is still running, since its answer may no
  // longer be handled to do so.
  coord::set_search_priority(rt_.paths.search_priority_path, false, search_generation);
  shared->stop.set();
  // A run still going is abandoned with the process; cancelling it lets it end early
  // where the process outlives the window.
  index_cancel.set();
  index_pause.set();
  release_index_lock();
  // A failed save is only logged, because a dialog or an exception here would get in the way of
  // closing.
  try {
    base::save_settings(rt_.paths.settings_path, settings);
  } catch (const std::exception& e) {
    log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
  }
}

void App::closeEvent(QCloseEvent* e) {
  close_protocol();
  e->accept();
}

// ---- desktop mode ----

bool show_startup_splash(int duration_ms) {
  // The splash is optional: a missing or unreadable picture returns false and the start goes on
  // without it.
  const QString file = q(base::resource_path("splash.png").string());
  if (!QFileInfo::exists(file)) return false;
  try {
    QImage image(file);
    if (image.isNull()) return false;
    QLabel splash;
    splash.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::SplashScreen);
    splash.setPixmap(QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
    splash.setFixedSize(image.size());
    // Without a primary screen the size is 0 and the picture goes to the top left corner. On a
    // screen 1920 wide, a picture of 600 starts at 660; a wider one than the screen is held at 0
    // and not moved off the edge.
    QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 0, 0);
    splash.move(std::max(0, (screen.width() - image.width()) / 2), std::max(0, (screen.height() - image.height()) / 2));
    splash.show();
    // A local event loop keeps the splash painted while this function waits. The application's
    // main loop has not started yet, and the timer ends this one after the given time.
    QEventLoop loop;
    QTimer::singleShot(duration_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return true;
  } catch (...) {
    return false;
  }
}

int run_desktop(int argc, char** argv, const base::Runtime& rt) {
  // Has to exist before the splash and any other widget. It is declared first and so destroyed
  // last, after the window and the dialogs that the window refers to.
  QApplication qapp(argc, argv);
  double seconds = rt.config.value("splash_duration_seconds", 5.0);
  // The configured time can only lengthen the splash: 2 seconds become 5000 ms, 8 seconds become
  // 8000 ms.
  show_startup_splash(static_cast<int>(std::max(5.0, seconds) * 1000));
  QtDialogs dialogs;
  App window(rt, dialogs);
  window.show();
  const int rc = qapp.exec();
  // Detached workers may still be running. Posting is closed here, while the application object
  // exists, so none of them can hand over a closure during its destruction at the end of this
  // function.
  App::close_gui_posting();
  return rc;
}

}  // namespace kx::ui
