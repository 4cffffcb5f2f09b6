/*
 * Turns the typed query and its filters into searches beside the window and puts each answer on
 * the page bar and, through callbacks, into the table. Return, a button, a filter or the typing
 * timer leads to run, which copies the widgets' state, takes a new generation number and starts a
 * task; the task posts its outcome to apply_results or failed. Both drop an outcome whose number
 * is no longer the current one, so answers may arrive in any order. Paging sets the zero-based
 * page first and then calls run with keep_page, which would otherwise return to the first page.
 */
#include "ui/window/search_panel.h"
#include <QVBoxLayout>
#include <QDialog>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/log.h"
#include "coord/search_priority.h"
#include "index/query.h"
#include "index/query_language.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/texts.h"
#include "ui/shared/widgets.h"
#include "util/text.h"

namespace kx::ui {

namespace {

// The choices of "Sortierung", in the order of the box.
constexpr index::SearchOrder kOrders[] = {index::SearchOrder::Relevance, index::SearchOrder::Index,
                                          index::SearchOrder::Date};
// Parallel to kOrders: the position in the box is used as the index into that array, so both lists
// must keep the same order and length.
constexpr const char* kOrderNames[] = {"Relevanz", "Reihenfolge des Indexierens", "Neueste zuerst"};

}  // namespace

const char* const kQueryHelp =
    "<b>So wird gesucht</b><br><br>"
    "<b>drucker treiber</b> – Seiten mit beiden Wörtern (jedes Wort als Wortanfang: „druck“ findet „Drucker“)<br>"
    "<b>\"Datei öffnen\"</b> – genau diese Wortfolge<br>"
    "<b>drucker ODER scanner</b> – eines von beiden (auch <b>OR</b> oder <b>|</b>)<br>"
    "<b>drucker -netzwerk</b> – ohne Seiten, auf denen „netzwerk…“ steht (auch <b>NICHT</b> oder <b>NOT</b>)<br>"
    "<b>vertrag NAHE/5 kündigung</b> – beide höchstens 5 Wörter auseinander, in beliebiger Reihenfolge "
    "(auch <b>NEAR/5</b>; ohne Zahl 10)<br>"
    "<b>(drucker ODER scanner) -netzwerk</b> – Klammern fassen zusammen<br>"
    "<b>rech*</b> – ein Stern ist erlaubt, jedes Wort ist ohnehin ein Wortanfang<br><br>"
    "Operatoren gelten nur in Großbuchstaben: „oder“ ist ein gewöhnliches Suchwort. "
    "Umlaute dürfen umschrieben werden: „mueller“ findet „Müller“, „strasse“ findet „Straße“. "
    "Andere Formen eines Wortes werden mitgefunden: „Verträge“ findet „Vertrag“, „schönen“ findet „schön“. "
    "Mit „Wortteile finden“ darf ein Wort ab vier Buchstaben mitten im Wort stehen: „vertrag“ findet "
    "„Mietvertrag“.<br>"
    "Unter „Filter“ wählt „Sortierung“ die Reihenfolge der Treffer: nach Relevanz (Dateiname und Ordner zählen "
    "mehr als der Text, Wortfolgen mehr als verstreute Wörter), in der Reihenfolge des Indexierens oder die "
    "neuesten Dateien zuerst.";

// The parent widget owns the card and the page bar, which own their contents. Stored choices are
// put into the widgets before the signals are connected, so building the panel neither saves a
// setting nor starts a search.
SearchPanel::SearchPanel(WindowContext& ctx, QWidget* parent) : QObject(parent), ctx_(ctx) {
  const UiEnv& env = ctx_.env;
  card = new QWidget(parent);
  card->setProperty("role", "surface");
  auto* sc = new QGridLayout(card);
  sc->setContentsMargins(18, 16, 18, 16);
  entry = new QLineEdit(card);
  entry->setProperty("role", "search");
  entry->setPlaceholderText("Suchbegriffe eingeben …");
  search_button = button("Suchen", "primary", card);
  filter_toggle = button("Filter", "secondary", card);
  help_button = button("?", "secondary", card);
  help_button->setToolTip("Suchsyntax: Wortfolgen, ODER, Ausschluss, NAHE");
  auto* search_row = new QHBoxLayout();
  search_row->addWidget(entry, 1);
  search_row->addSpacing(6);
  search_row->addWidget(help_button);
  search_row->addSpacing(10);
  search_row->addWidget(search_button);
  search_row->addSpacing(8);
  search_row->addWidget(filter_toggle);
  sc->addLayout(search_row, 0, 0);
  filter_frame = new QWidget(card);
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
  word_parts->setToolTip("Ein Suchbegriff ab vier Buchstaben darf mitten im Wort stehen: „nummer“ findet "
                         "„Rechnungsnummer“.");
  word_parts->setChecked(base::setting_bool_or(ctx_.settings, "search_word_parts", true));
  fl->addWidget(word_parts);
  fl->addSpacing(16);
  fl->addWidget(label("Sortierung", "muted", filter_frame));
  order = new QComboBox(filter_frame);
  for (const char* name : kOrderNames) order->addItem(name);
  // A missing setting and a name that search_order_from does not know both end at Index.
  const auto stored =
      index::search_order_from(base::setting_text_or(ctx_.settings, "search_order", "index")).value_or(index::SearchOrder::Index);
  for (int i = 0; i < 3; ++i)
    if (kOrders[i] == stored) order->setCurrentIndex(i);
  fl->addWidget(order);
  sc->addWidget(filter_frame, 1, 0);
  filter_frame->hide();
  // Return and the search button report errors in a box; the timer, the filters and paging pass
  // false and stay quiet. The date fields start nothing themselves, the next run reads them.
  connect(entry, &QLineEdit::returnPressed, this, env.action([this] { run(true); }));
  connect(entry, &QLineEdit::textChanged, this, env.action([this] { schedule(); }));
  connect(search_button, &QPushButton::clicked, this, env.action([this] { run(true); }));
  connect(filter_toggle, &QPushButton::clicked, this, env.action([this] { toggle_filters(); }));
  // activated comes only from a choice by the user, so refilling the box in refresh_filters starts
  // no search.
  connect(ff, &QComboBox::activated, this, env.action([this] { run(false); }));
  connect(word_parts, &QCheckBox::toggled, this, env.action([this](bool on) { set_word_parts(on); }));
  connect(order, &QComboBox::activated, this, env.action([this](int i) { set_order(i); }));
  connect(help_button, &QPushButton::clicked, this, env.action([this] { show_help(); }));

  page_bar = new QWidget(parent);
  page_bar->setProperty("role", "surface");
  auto* pb = new QHBoxLayout(page_bar);
  pb->setContentsMargins(12, 9, 12, 9);
  prev_button = button("‹", nullptr, page_bar);
  next_button = button("›", nullptr, page_bar);
  prev_button->setEnabled(false);
  next_button->setEnabled(false);
  page_label = label("Noch keine Suche", "muted", page_bar);
  page_label->setAlignment(Qt::AlignCenter);
  page_entry = new QLineEdit("1", page_bar);
  page_entry->setFixedWidth(60);
  page_entry->setAlignment(Qt::AlignCenter);
  page_go_button = button("Los", "secondary", page_bar);
  page_go_button->setEnabled(false);
  pb->addWidget(prev_button);
  pb->addWidget(next_button);
  pb->addWidget(page_label, 1);
  pb->addWidget(label("Seite", "muted", page_bar));
  pb->addWidget(page_entry);
  pb->addWidget(page_go_button);
  connect(prev_button, &QPushButton::clicked, this, env.action([this] { previous_page(); }));
  connect(next_button, &QPushButton::clicked, this, env.action([this] { next_page(); }));
  connect(page_entry, &QLineEdit::returnPressed, this, env.action([this] { jump_to_page(); }));
  connect(page_go_button, &QPushButton::clicked, this, env.action([this] { jump_to_page(); }));

  search_after_ = new QTimer(this);
  search_after_->setSingleShot(true);
  // The wait counts from the last change: keys at 0, 200 and 400 ms give one search at about 850
  // ms.
  search_after_->setInterval(450);
  connect(search_after_, &QTimer::timeout, this, env.action([this] { run(false); }));
}

// Stopping first restarts the full wait at each change. With live search off, a change only
// cancels a wait that is still pending.
void SearchPanel::schedule() {
  search_after_->stop();
  if (live->isChecked()) search_after_->start();
}

// errors decides whether a bad date or a failed search opens a message box. Everything the task
// needs is read here, before it starts.
void SearchPanel::run(bool errors, bool keep_page) {
  const UiEnv& env = ctx_.env;
  // Every run reads the field as it is now: a live search still waiting for the typing
  // to pause (Return pressed right after the last key) would only run it again and
  // replace the rows the user may already be working on.
  search_after_->stop();
  const std::string query = text::strip(s(entry->text()));
  if (!keep_page) page = 0;
  const auto& prio = ctx_.rt.paths.search_priority_path;
  if (query.empty()) {
    // A search still under way carries an older number, so its late answer cannot refill the table
    // just emptied.
    ++generation;
    coord::set_search_priority(prio, false, generation);
    clear_hits();
    ctx_.set_status("Bereit");
    return;
  }
  DateField from = parse_date_field(s(date_from->text()), "Von");
  DateField to = parse_date_field(s(date_to->text()), "Bis");
  // Only one message is shown, that of "Von" before that of "Bis". No new generation is taken
  // here, so a search already under way may still deliver its hits.
  if (from.error || to.error) {
    if (errors) env.boxes().error(env.window, env.app_name, q(from.error ? *from.error : *to.error));
    return;
  }
  std::string folder = s(ff->currentText());
  // An empty folder means no restriction. The text must stay the same as the first entry
  // refresh_filters adds.
  if (folder == "Alle Ordner") folder.clear();
  const long gen = ++generation;
  running = true;
  // Raised and lowered with the same number. An outdated answer returns before lowering it, so it
  // cannot end the priority of the newer search.
  coord::set_search_priority(prio, true, gen);
  ctx_.set_status(q("Suche nach „" + query + "“ …"));
  const auto started = std::chrono::steady_clock::now();
  const int at_page = page;
  // The task works on copies: the settings map belongs to the GUI thread and the widgets may
  // change meanwhile. The shared pointers keep the index and the source alive until the task is
  // done.
  std::shared_ptr<index::PdfIndex> idx = ctx_.idx;
  std::shared_ptr<SearchSource> source = ctx_.search_source;
  const base::Settings settings = ctx_.settings;
  const base::DataPaths paths = ctx_.rt.paths;
  const int size = page_size;
  index::SearchOptions how;
  how.word_parts = word_parts->isChecked();
  // A box without a selection reports -1, which becomes 0 here, Relevance.
  how.order = kOrders[std::clamp(order->currentIndex(), 0, 2)];
  const Tasks tasks = env.tasks;
  tasks.start("search-" + std::to_string(gen), [this, tasks, idx, source, settings, paths, gen, query, folder,
                                                 from = from.date, to = to.date, started, errors, at_page, size, how] {
    try {
      index::SearchInfo info;
      // The captured options are const inside the task, hence the copy. Its pointer leads to the
      // local info, which outlives the search call.
      index::SearchOptions with_info = how;
      with_info.info = &info;
      // Opening a team index may wait or throw, so it happens here inside the try. Page index 2
      // with 100 hits a page skips the first 200.
      auto [hits, more] =
          source->get(settings, paths, idx)->search(query, folder, from, to, size, at_page * size, with_info);
      // Taken before posting: the time includes opening the index but not the wait for the GUI
      // thread.
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      tasks.post([this, gen, query, hits = std::move(hits), more, elapsed, at_page, info]() mutable {
        apply_results(gen, query, std::move(hits), more, elapsed, at_page, info);
      });
    } catch (const std::exception& e) {
      log::write_with_trace("Suchfehler", e);
      // The text is copied because the exception is gone by the time the posted call runs.
      std::string error = e.what();
      tasks.post([this, gen, error, errors] { failed(gen, error, errors); });
    }
  });
}

void SearchPanel::apply_results(long gen, const std::string& query, std::vector<index::SearchHit> hits, bool more,
                                double elapsed, int at_page, const index::SearchInfo& info) {
  if (gen != generation) return;  // a newer search or an emptied query
  running = false;
  coord::set_search_priority(ctx_.rt.paths.search_priority_path, false, gen);
  // The member may have changed since the start: a run that stopped at a bad date has already set
  // it to 0.
  page = at_page;
  // A history that cannot be saved is only logged; the hits are shown all the same.
  try {
    ctx_.lists->add_history(query);
  } catch (const std::exception& e) {
    log::write_with_trace("Suchverlauf konnte nicht gespeichert werden", e);
  }
  // This callback, show_hits and clear_hits must be set before the first search, as calling an
  // empty std::function throws.
  history_changed();
  // Counted before the move, which leaves nothing reliable to count.
  const size_t rows = hits.size();
  show_hits(std::move(hits));
  PageView v = page_view(query, at_page, rows, more, elapsed);
  // A problem replaces the whole status text, and then neither the sorting limit nor the note is
  // added.
  if (!info.problem.empty()) v.status = info.problem;
  else if (info.bounded)
    v.status += " · sortiert wurden die ersten " + text::group_thousands(index::kRankedCandidates) +
                " passenden Seiten";
  if (info.problem.empty() && !info.note.empty()) v.status += " · " + info.note;
  found_forms_ = info.words;
  ctx_.set_status(q(v.status));
  has_more = more;
  prev_button->setEnabled(v.previous_enabled);
  next_button->setEnabled(v.next_enabled);
  page_label->setText(q(v.page_label));
  page_entry->setText(QString::number(at_page + 1));
  page_go_button->setEnabled(true);
}

// The task has already logged the error. The rows and the page bar's widgets are left as the last
// answer set them.
void SearchPanel::failed(long gen, const std::string& error, bool errors) {
  if (gen != generation) return;
  running = false;
  coord::set_search_priority(ctx_.rt.paths.search_priority_path, false, gen);
  ctx_.set_status("Suche fehlgeschlagen");
  if (errors) ctx_.env.boxes().error(ctx_.env.window, ctx_.env.app_name, q(error));
}

void SearchPanel::previous_page() {
  // Without the check for a running search, quick clicks would move the page several times before
  // any answer had arrived.
  if (running || page == 0) return;
  --page;
  run(false, true);
}

void SearchPanel::next_page() {
  // has_more comes from the last accepted answer, so this does not step past the last known page.
  if (running || !has_more) return;
  ++page;
  run(false, true);
}

void SearchPanel::jump_to_page() {
  const UiEnv& env = ctx_.env;
  if (running) return;
  bool ok = false;
  // Spaces around the number are accepted; an empty field, "12a" or a number too large for an int
  // leaves ok false.
  const int n = page_entry->text().trimmed().toInt(&ok);
  if (!ok) {
    env.boxes().warning(env.window, env.app_name, "Bitte eine gültige Seitennummer eingeben.");
    return;
  }
  if (n < 1) {
    env.boxes().warning(env.window, env.app_name, "Die Seitennummer muss mindestens 1 sein.");
    return;
  }
  // The hits before the page are counted in an int.
  const int last = std::numeric_limits<int>::max() / page_size;
  // With 100 hits a page the limit is 21474836: that page starts after 2147483500 hits and ends at
  // 2147483600, still within an int. Whether the query has so many hits is not checked here.
  if (n > last) {
    env.boxes().warning(env.window, env.app_name, q(fmt::format("Die Seitennummer darf höchstens {} sein.", last)));
    return;
  }
  page = n - 1;
  run(false, true);
}

void SearchPanel::toggle_filters() {
  // Hiding the filters does not reset them; run keeps applying their values.
  filters_visible = !filters_visible;
  filter_frame->setVisible(filters_visible);
  filter_toggle->setText(filters_visible ? "Filter ausblenden" : "Filter");
}

// Stored at once, so the next indexing run (here or in the service) fills the
// substring index the mode searches.
void SearchPanel::set_word_parts(bool on) {
  ctx_.save_changed_setting("search_word_parts", on);
  // With an empty field, run would clear the table and reset the status. Otherwise the search
  // starts again at the first page, reading the box itself, so it follows the choice even if
  // saving failed.
  if (!text::strip(s(entry->text())).empty()) run(false);
}

// Kept as the user's choice, for the window and the command line alike.
void SearchPanel::set_order(int i) {
  // Saved by name, not by position, so a changed order of the box keeps the stored choice valid.
  ctx_.save_changed_setting("search_order", std::string(index::search_order_name(kOrders[std::clamp(i, 0, 2)])));
  if (!text::strip(s(entry->text())).empty()) run(false);
}

// The selection is kept by its text, since positions shift when folders come or go. A folder no
// longer listed falls back to "Alle Ordner", without a new search.
void SearchPanel::refresh_filters() {
  const QString current = ff->currentText();
  ff->clear();
  ff->addItem("Alle Ordner");
  for (const auto& f : ctx_.index_folders()) ff->addItem(q(f));
  const int i = ff->findText(current);
  ff->setCurrentIndex(i >= 0 ? i : 0);
}

void SearchPanel::show_help() {
  // Our own text, formatted: a message box would show its markup as it stands.
  if (help) {
    help->raise();
    help->activateWindow();
    return;
  }
  help = new QDialog(ctx_.env.window);
  // Closing deletes the dialog and thereby empties the QPointer, so the next click builds a new
  // one. help_text is a plain pointer and may be used only while help is set.
  help->setAttribute(Qt::WA_DeleteOnClose);
  help->setWindowTitle("Suchsyntax");
  auto* layout = new QVBoxLayout(help);
  layout->setContentsMargins(22, 18, 22, 18);
  help_text = new QLabel(help);
  help_text->setTextFormat(Qt::RichText);
  help_text->setText(kQueryHelp);
  help_text->setWordWrap(true);
  help_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  help_text->setFixedWidth(620);
  layout->addWidget(help_text);
  auto* close = new QPushButton("Schließen", help);
  connect(close, &QPushButton::clicked, help, &QDialog::close);
  layout->addWidget(close, 0, Qt::AlignRight);
  // show returns at once, unlike exec, so the user can type a query with the help still open.
  help->show();
}

// The typed words come from the field as it is now, the other forms from the last accepted answer;
// the two can belong to different queries while the user is typing.
index::Marks SearchPanel::marks() const {
  // Excluded words are no reason for a hit: they are not framed. Words beginning with the
  // typed ones (in their spellings) are, and the other forms and word-part words the last
  // search found, as the snippets mark them.
  return {index::with_variants(index::parse_query(s(entry->text())).marked), found_forms_};
}

}  // namespace kx::ui
