#include "cli/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "app/config.h"
#include "app/log.h"
#include "app/settings.h"
#include "app/startup.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "index/health.h"
#include "index/pdf_index.h"
#include "net/network_paths.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::cli {

namespace {

namespace fs = std::filesystem;

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::optional<index::SearchDate> parse_date_option(const std::string& value, const char* what) {
  if (value.empty()) return std::nullopt;
  auto d = timefmt::parse_german_date(value);
  if (!d) throw UsageError(std::string("Ungültiges Datum für ") + what + ": \"" + value + "\" (erwartet T.M.JJJJ)");
  return index::SearchDate{d->year, d->month, d->day};
}

struct IndexArgs {
  std::vector<std::string> roots;
  std::optional<long> batch_limit, scan_limit, delay_ms;
  bool ocr = true;
  bool no_ocr = false;
  bool parts = false;
  std::string lang;
};

constexpr const char* kCliOwner = "Kommandozeile";
constexpr const char* kPausedText = "Indexierung pausiert · Suche hat Vorrang";

void refuse_held_lock(const app::Runtime& rt) {
  auto holder = coord::IndexRunLock::current(rt.paths.index_lock_path);
  if (holder)
    std::cerr << "Es läuft bereits eine Indexierung: " << holder->owner << " (Prozess " << holder->pid
              << (holder->started_at.empty() ? "" : ", seit " + holder->started_at) << ").\n";
  else
    std::cerr << "Die Indexsperre konnte nicht übernommen werden; bitte erneut versuchen.\n";
}

int cmd_index(const app::Runtime& rt, const IndexArgs& a) {
  const app::Settings s = app::load_settings(rt.paths.settings_path);
  index::IndexOptions opt;
  // A mapped drive is indexed in its UNC form, as the service and the window store it,
  // so that the same files are not indexed twice under two names.
  std::vector<std::string> roots;
  for (const auto& r : a.roots) roots.push_back(platform::is_windows() ? net::mapped_drive_to_unc(r) : r);

  for (const auto& root : roots) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
      std::cerr << "Ordner nicht gefunden oder nicht erreichbar: " << root << "\n";
      return 1;
    }
  }

  coord::IndexRunLock lock(kCliOwner, rt.paths.index_lock_path);
  if (!lock.acquire()) {
    refuse_held_lock(rt);
    return 1;
  }
  const fs::path status = rt.paths.service_status_path;
  coord::write_runtime_status(status, {{"state", "running"},
                                       {"owner", kCliOwner},
                                       {"current_file", "Startet …"},
                                       {"checked", 0},
                                       {"changed", 0},
                                       {"failed", 0},
                                       {"started_at", timefmt::local_iso_now()}});

  Event cancel;
  Event gate(true);
  opt.cancel = &cancel;
  opt.pause = &gate;
  // A search in any process has priority: wait between files and pages while it runs.
  opt.priority_wait = [&] {
    bool paused = false;
    bool go_on = coord::wait_for_search_priority(rt.paths.search_priority_path, &cancel, [&] {
      paused = true;
      log::info("Indexierung pausiert · Suche hat Vorrang");
      coord::write_runtime_status(status, {{"state", "paused_search"},
                                           {"owner", kCliOwner},
                                           {"current_file", kPausedText}});
    });
    if (paused && go_on) log::info("Indexierung fortgesetzt");
    return go_on;
  };

  index::lower_process_priority();
  index::PdfIndex idx(rt.paths.db_path);
  const bool tty = platform::stdout_is_terminal();
  index::IndexRunResult total;
  total.complete = true;
  bool failed_run = false;
  {
    platform::StopSignals stop([&] { cancel.set(); });
    for (const auto& root : roots) {
      if (cancel.is_set()) break;
      // The settings' limits as the other runners read them (bounded, so that a large
      // number cannot wrap where `long` has 32 bits); the command line's own win.
      const app::RunSettings run = app::run_settings(s, net::is_network_path(root));
      opt.ocr = a.no_ocr ? false : run.ocr;
      opt.lang = a.lang.empty() ? run.lang : a.lang;
      opt.batch_limit = a.batch_limit.value_or(run.batch_limit);
      opt.scan_limit = a.scan_limit.value_or(run.scan_limit);
      opt.delay_ms = a.delay_ms.value_or(run.delay_ms);
      opt.fill_substring_index = a.parts || run.word_parts;
      std::cout << "Indexiere " << root << "\n" << std::flush;
      auto progress = [&](long scanned, long, const std::string& msg, double, double rate, long indexed, long skipped) {
        const bool searching = coord::search_priority_active(rt.paths.search_priority_path);
        coord::write_runtime_status(status, {{"state", searching ? "paused_search" : "running"},
                                             {"owner", kCliOwner},
                                             {"current_file", searching ? std::string(kPausedText) : msg},
                                             {"checked", scanned},
                                             {"changed", indexed}});
        if (!tty) return;
        std::cout << fmt::format("\r\033[K{} geprüft · {} indexiert · {} unverändert · {:.1f}/s · {}", scanned, indexed,
                                 skipped, rate, msg)
                  << std::flush;
      };
      index::IndexRunResult r;
      try {
        r = idx.index_folder(root, progress, opt);
      } catch (const std::exception& e) {
        if (tty) std::cout << "\r\033[K";
        log::write_with_trace("Indexierung fehlgeschlagen: " + root, e);
        std::cerr << "Indexierung von " << root << " fehlgeschlagen: " << e.what() << "\n";
        failed_run = true;
        break;
      }
      if (tty) std::cout << "\r\033[K";
      std::cout << fmt::format(
          "  geprüft {} · indexiert {} · unverändert {} · Fehler {} · OCR-Seiten {} · entfernt {} · {:.2f} s{}\n",
          r.scanned, r.indexed, r.skipped, r.failed, r.ocr_pages, r.deleted, r.seconds,
          r.complete ? "" : (cancel.is_set() ? " · abgebrochen" : " · unvollständig (Grenze erreicht, nächster Lauf setzt fort)"));
      total += r;
    }
  }
  coord::write_runtime_status(status, {{"state", "idle"},
                                       {"owner", kCliOwner},
                                       {"current_file", ""},
                                       {"checked", total.scanned},
                                       {"changed", total.indexed},
                                       {"failed", total.failed},
                                       {"last_finished_at", timefmt::local_iso_now()}});
  lock.release();
  if (roots.size() > 1)
    std::cout << fmt::format("Gesamt: geprüft {} · indexiert {} · unverändert {} · Fehler {} · {:.2f} s\n",
                             total.scanned, total.indexed, total.skipped, total.failed, total.seconds);
  if (cancel.is_set()) {
    std::cerr << "Indexierung abgebrochen; bereits geschriebene Dateien bleiben im Index.\n";
    return 1;
  }
  return failed_run ? 1 : 0;
}

struct SearchArgs {
  std::vector<std::string> words;
  std::string folder, from, to;
  int page = 1;
  bool json = false;
  bool parts = false;
};

int cmd_search(const app::Runtime& rt, const SearchArgs& a) {
  auto from = parse_date_option(a.from, "--from");
  auto to = parse_date_option(a.to, "--to");
  if (a.page < 1) throw UsageError("--page zählt ab 1");
  std::string query;
  for (const auto& w : a.words) query += (query.empty() ? "" : " ") + w;
  index::PdfIndex idx(rt.paths.db_path);
  constexpr int kPageSize = 100;
  // Running indexers in every process pause while this search reads.
  struct Priority {
    const fs::path& file;
    explicit Priority(const fs::path& f) : file(f) { coord::set_search_priority(file, true, 1); }
    ~Priority() { coord::set_search_priority(file, false); }
  };
  std::vector<index::SearchHit> hits;
  bool more = false;
  {
    Priority priority(rt.paths.search_priority_path);
    index::SearchOptions how;
    how.word_parts = a.parts;
    std::tie(hits, more) = idx.search(query, a.folder, from, to, kPageSize, (a.page - 1) * kPageSize, how);
  }
  if (a.parts && !idx.substring_index_complete())
    std::cerr << "Hinweis: Der Wortteil-Index ist noch nicht vollständig; Wortteile werden erst nach dem nächsten "
                 "Indexlauf mit \"index --parts\" (oder der Einstellung „Wortteile finden“) überall gefunden.\n";
  if (a.json) {
    nlohmann::ordered_json out;
    out["hits"] = nlohmann::ordered_json::array();
    for (const auto& h : hits) {
      nlohmann::ordered_json j;
      j["path"] = h.path;
      j["filename"] = h.filename;
      j["modified_ns"] = h.modified_ns;
      j["page_number"] = h.page_number;
      j["hit"] = h.hit;
      j["availability"] = h.availability;
      out["hits"].push_back(std::move(j));
    }
    out["has_more"] = more;
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }
  for (const auto& h : hits) {
    std::cout << h.filename << " · Seite " << h.page_number << (h.availability == "offline" ? " · offline" : "")
              << "\n  " << text::sanitize_utf8(h.path) << "\n  " << h.hit << "\n";
  }
  if (hits.empty()) std::cout << "Keine Treffer.\n";
  else
    std::cout << fmt::format("Seite {} · {} Treffer{}\n", a.page, hits.size(),
                             more ? " · weitere Treffer: --page " + std::to_string(a.page + 1) : "");
  return 0;
}

int cmd_stats(const app::Runtime& rt) {
  index::PdfIndex idx(rt.paths.db_path);
  index::Stats s = idx.stats();
  std::cout << "Dateien: " << text::group_thousands(s.files) << "\n"
            << "Seiten: " << text::group_thousands(s.pages) << "\n"
            << "Fehler: " << text::group_thousands(s.errors.value_or(0)) << "\n";
  return 0;
}

int cmd_health(const app::Runtime& rt) {
  index::PdfIndex idx(rt.paths.db_path);
  index::Health h = index::word_index_health(idx);
  std::cout << h.to_json().dump(2) << "\n";
  return h.healthy ? 0 : 1;
}

int cmd_repair(const app::Runtime& rt) {
  coord::IndexRunLock lock(kCliOwner, rt.paths.index_lock_path);
  if (!lock.acquire()) {
    refuse_held_lock(rt);
    return 1;
  }
  index::PdfIndex idx(rt.paths.db_path);
  index::search_index_check(idx, [](const std::string& line) { std::cout << line << "\n" << std::flush; },
                            rt.paths.service_status_path);
  return coord::read_runtime_status(rt.paths.service_status_path).value("search_index", "") == "error" ? 1 : 0;
}

int cmd_optimize(const app::Runtime& rt) {
  index::PdfIndex idx(rt.paths.db_path);
  auto r = index::optimize_database(idx);
  std::cout << fmt::format("Checkpoint vorher: {} {} {}\nCheckpoint nachher: {} {} {}\n", r.before.busy, r.before.log,
                           r.before.checkpointed, r.after.busy, r.after.log, r.after.checkpointed);
  return 0;
}

int cmd_status(const app::Runtime& rt) {
  std::cout << coord::read_runtime_status(rt.paths.service_status_path).dump(2, ' ', false,
                                                                           nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
  auto holder = coord::IndexRunLock::current(rt.paths.index_lock_path);
  if (holder)
    std::cout << "Indexsperre: " << holder->owner << " (Prozess " << holder->pid
              << (holder->host.empty() ? "" : " auf " + holder->host)
              << (holder->started_at.empty() ? "" : ", seit " + holder->started_at) << ")\n";
  else
    std::cout << "Indexsperre: frei\n";
  std::cout << "Suchpriorität: " << (coord::search_priority_active(rt.paths.search_priority_path) ? "aktiv" : "keine")
            << "\n";
  return 0;
}

}  // namespace

int run_cli(int argc, char** argv) {
  CLI::App app{"Kestrelynx Pro – Volltextsuche in PDF-Dateien (Kommandozeile)", "kestrelynx-cli"};
  app.require_subcommand(1);
  std::string data_dir;
  app.add_option("--data", data_dir, "Datenordner (enthält pdf_index.db und settings.json)");

  IndexArgs ia;
  auto* index_cmd = app.add_subcommand("index", "Ordner indexieren (neue und geänderte PDF-Dateien)");
  index_cmd->add_option("roots", ia.roots, "Indexordner")->required();
  index_cmd->add_option("--batch-limit", ia.batch_limit, "höchstens so viele Dateien schreiben (0 = unbegrenzt)");
  index_cmd->add_option("--scan-limit", ia.scan_limit, "höchstens so viele PDF-Dateien ansehen (0 = unbegrenzt)");
  index_cmd->add_option("--delay-ms", ia.delay_ms, "Pause nach jeder geschriebenen Datei in ms");
  index_cmd->add_flag("--ocr", ia.ocr, "Texterkennung für Seiten ohne Text (Standard laut Einstellungen)");
  index_cmd->add_flag("--no-ocr", ia.no_ocr, "keine Texterkennung");
  index_cmd->add_option("--lang", ia.lang, "OCR-Sprachen, z. B. deu+eng");
  index_cmd->add_flag("--parts", ia.parts, "auch den Wortteil-Index füllen (Standard laut Einstellungen)");

  SearchArgs sa;
  auto* search_cmd = app.add_subcommand("search", "Index durchsuchen");
  search_cmd->add_option("query", sa.words, "Suchbegriffe (Wortanfänge)")->required();
  search_cmd->add_option("--folder", sa.folder, "nur Dateien unter diesem Ordner");
  search_cmd->add_option("--from", sa.from, "geändert ab Datum (T.M.JJJJ)");
  search_cmd->add_option("--to", sa.to, "geändert bis Datum einschließlich (T.M.JJJJ)");
  search_cmd->add_option("--page", sa.page, "Trefferseite ab 1 (100 Treffer je Seite)");
  search_cmd->add_flag("--json", sa.json, "Treffer als JSON ausgeben");
  search_cmd->add_flag("--parts", sa.parts, "Wortteile finden: ein Begriff darf mitten im Wort stehen (nummer findet Rechnungsnummer)");

  app.add_subcommand("stats", "Anzahl der Dateien, Seiten und Fehler");
  auto* health_cmd = app.add_subcommand("health", "Wortindex auf Vollständigkeit prüfen");
  auto* repair_cmd = app.add_subcommand("repair", "Wortindex prüfen und aus gespeichertem Seitentext reparieren");
  auto* optimize_cmd = app.add_subcommand("optimize", "Index zusammenführen und Datenbank optimieren");
  auto* status_cmd = app.add_subcommand("status", "Laufzeitstatus, Indexsperre und Suchpriorität anzeigen");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return 2;
  }

  try {
    app::StartupOptions opts;
    opts.base_dir = app::app_base();
    if (!data_dir.empty()) opts.data_dir = std::filesystem::path(data_dir);
    app::Runtime rt = app::run_startup(opts);
    if (*index_cmd) return cmd_index(rt, ia);
    if (*search_cmd) return cmd_search(rt, sa);
    if (*health_cmd) return cmd_health(rt);
    if (*repair_cmd) return cmd_repair(rt);
    if (*optimize_cmd) return cmd_optimize(rt);
    if (*status_cmd) return cmd_status(rt);
    return cmd_stats(rt);
  } catch (const UsageError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    log::write_with_trace("Kommandozeile: Befehl fehlgeschlagen", e);
    std::cerr << "Fehler: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kx::cli
