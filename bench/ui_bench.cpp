// The desktop window against a large index: time from the live-search timer firing
// to the table showing its rows, and the longest stall of the GUI thread meanwhile.
//   kx-ui-bench DATABASE [--runs 30]
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QItemSelectionModel>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop_parts.h"
#include "app/startup.h"
#include "ui/window/app.h"
#include "ui/window/results_view.h"
#include "ui/window/search_panel.h"

namespace {

// Measures how long the real application window takes to show search results and how long its GUI
// thread is blocked meanwhile. The dialogs are replaced by ones that return at once, so no modal
// prompt can hold up the unattended run. Main builds the window on the given database, then
// repeats each query several times while a 1 ms timer on the same event loop records gaps between
// its ticks. A page change and a row selection follow, checked for stalls only.
class Scripted : public kx::ui::Dialogs {
  void info(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  void error(QWidget*, const QString&, const QString&) override {}
  bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
  QString save_file(QWidget*, const QString&, const QString&, const QString&) override { return {}; }
  QString choose_folder(QWidget*, const QString&) override { return {}; }
  std::optional<QString> ask_text(QWidget*, const QString&, const QString&, bool) override { return std::nullopt; }
  int ask_yes_no_cancel(QWidget*, const QString&, const QString&) override { return -1; }
};

// Takes a copy so that the caller's order survives the sort. The index is cut down, not
// interpolated: with 30 values, p = 0.95 gives 27.55 and so v[27], the 28th smallest. An empty
// list, as with --runs 0, yields 0.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kx-ui-bench DATABASE [--runs N]\n");
    return 2;
  }
  // Has to happen before QApplication is constructed, because that is when Qt picks its platform
  // plugin. A value already set in the environment wins, so the run can also be watched on a real
  // display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  int runs = 30;
  // Stopping at i + 1 < argc keeps argv[i + 1] valid; a trailing --runs without a number is
  // ignored.
  for (int i = 2; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::atoi(argv[i + 1]);

  std::printf("$");
  for (int i = 0; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  namespace fs = std::filesystem;
  fs::path work = fs::temp_directory_path() / "kx-ui-bench";
  kx::app::StartupOptions o;
  o.base_dir = work;
  o.data_dir = work / "data";
  kx::base::Runtime rt = kx::app::run_startup(o);
  // Replaced after startup has filled in the paths and before desktop_parts receives the runtime,
  // so the window is built with the database from the command line.
  rt.paths.db_path = argv[1];
  Scripted dialogs;
  kx::ui::App window(kx::app::desktop_parts(rt), dialogs, false);
  window.resize(1450, 850);
  window.show();

  // A 1 ms ticker: the longest gap between its ticks is the longest stall of the loop.
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.nsecsElapsed();
  double max_stall_ms = 0;
  bool measuring = false;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    qint64 now = clock.nsecsElapsed();
    // The ticker shares the GUI thread, so a blocked loop delays its tick and the block shows up
    // as a longer gap. Gaps count only while measuring is set, but last moves on regardless.
    if (measuring) max_stall_ms = std::max(max_stall_ms, (now - last) / 1e6);
    last = now;
  });
  ticker.start(1);

  // Pumps events instead of sleeping, since the ticker and anything queued for the window run only
  // through this loop. The 5 ms limit per pass lets the flag be checked again soon.
  auto wait_idle = [&] {
    while (window.search().running) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  struct Case {
    const char* name;
    const char* query;
  } cases[] = {{"rare word", "Zollabfertigungsbescheinigung"}, {"common word", "Rechnung"}, {"two terms", "Rechnung Müller"},
               {"one-letter prefix", "r"}};
  std::printf("\n   case               query                            p50 ms  p95 ms  longest stall ms\n");
  std::printf("  ------------------------------------------------------------------------------------\n");
  double worst_stall = 0;
  for (const auto& c : cases) {
    std::vector<double> times;
    double stall = 0;
    // Runs one extra round: the default of 30 makes 31 searches, of which the last 30 are counted.
    for (int r = 0; r <= runs; ++r) {
      // With signals blocked, setText emits no textChanged, so nothing connected to it can start a
      // second search beside the measured one.
      window.search().entry->blockSignals(true);
      window.search().entry->setText(QString::fromUtf8(c.query));
      window.search().entry->blockSignals(false);
      QCoreApplication::processEvents();
      max_stall_ms = 0;
      // Restarting the gap here keeps setup time out of the figure, while time spent inside run()
      // itself is caught by the first tick after it.
      last = clock.nsecsElapsed();
      measuring = true;
      QElapsedTimer t;
      t.start();
      window.search().run(false);  // what the live-search timer calls
      wait_idle();
      double ms = t.nsecsElapsed() / 1e6;
      measuring = false;
      if (r > 0) {  // the first run warms the caches
        times.push_back(ms);
        stall = std::max(stall, max_stall_ms);
      }
    }
    worst_stall = std::max(worst_stall, stall);
    std::printf("   %-18s %-32s %6.1f  %6.1f  %8.1f\n", c.name, c.query, percentile(times, 0.5), percentile(times, 0.95),
                stall);
  }

  // A page change and a selection (the preview renders beside the loop).
  window.search().entry->setText("Rechnung");
  window.search().run(false);
  wait_idle();
  max_stall_ms = 0;
  last = clock.nsecsElapsed();
  measuring = true;
  window.search().next_page();
  wait_idle();
  // An empty result has no row 0 to select. The Rows flag widens the single index to its whole
  // row.
  if (window.results().row_count() > 0)
    window.results().view->selectionModel()->select(window.results().proxy->index(0, 0),
                                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
  // The preview is not covered by the running flag that wait_idle watches, so the loop is pumped
  // for a fixed 50 passes.
  for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  measuring = false;
  std::printf("\n   page change and selection: longest stall %.1f ms\n", max_stall_ms);
  worst_stall = std::max(worst_stall, max_stall_ms);
  // The targets are only printed for comparison; missing them does not change the exit code.
  std::printf("   targets: median <= 100 ms for word queries, no stall > 50 ms; longest stall seen %.1f ms\n",
              worst_stall);
  return 0;
}
