/*
 * Turns the command line into one run of one command. run_cli lets CLI11 fill the argument
 * structs, then calls the caller's startup function for the Runtime, whose paths lead the commands
 * to the settings, the locks and the index. Commands share no state in memory: they load the
 * settings file themselves and meet other processes through the lock, priority and status files.
 * Wrong usage travels as UsageError or CLI::ParseError and ends in result 2, other exceptions end
 * in 1. Results go to stdout, while hints and errors go mostly to stderr.
 */
#include "cli/commands.h"
#include "cli/coverage.h"
#include "platform/u8path.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>

#include "base/config.h"
#include "base/log.h"
#include "base/settings.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "run/search_index.h"
#include "index/backend.h"
#include "run/index_backend.h"
#include "run/index_run.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::cli {

namespace {

namespace fs = std::filesystem;

// Marks a mistake in how the program was called. It derives from std::runtime_error, so a handler
// for it has to stand before one for std::exception; otherwise a mistyped date would be logged as
// a failure and return 1 instead of 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An empty value means the option was not given and yields nullopt, so that side of the date range
// stays open. Text that does not parse throws instead of being dropped, because a search without
// the wanted limit would look like a valid answer. `what` is the option's name for the message.
std::optional<index::SearchDate> parse_date_option(const std::string& value, const char* what) {
  if (value.empty()) return std::nullopt;
  auto d = timefmt::parse_german_date(value);
  if (!d) throw UsageError(std::string("Ungültiges Datum für ") + what + ": \"" + value + "\" (erwartet T.M.JJJJ)");
  return index::SearchDate{d->year, d->month, d->day};
}

// The numbers are optional so that a typed 0 differs from an option left out: `--delay-ms 0`
// replaces the value from the settings, no `--delay-ms` leaves it alone. An empty `lang` likewise
// means not given.
struct IndexArgs {
  std::vector<std::string> roots;
  std::optional<long> batch_limit, scan_limit, delay_ms, threads;
  bool ocr = true;
  bool no_ocr = false;
  bool parts = false;
  std::string lang;
};

constexpr const char* kCliOwner = "Kommandozeile";

// Call this after the lock was refused. The holder is read afresh here and may have finished in
// the meantime; then there is nobody to name and the message asks to try again.
void refuse_held_lock(const base::Runtime& rt) {
  auto holder = coord::IndexRunLock::current(rt.paths.index_lock_path);
  if (holder)
    std::cerr << "Es läuft bereits eine Indexierung: " << text::for_terminal(holder->owner) << " (Prozess " << holder->pid
              << (holder->started_at.empty() ? "" : ", seit " + holder->started_at) << ").\n";
  else
    std::cerr << "Die Indexsperre konnte nicht übernommen werden; bitte erneut versuchen.\n";
}

// Runs one indexing pass over the given roots. The callbacks in the request capture local
// variables by reference, which holds because run_indexing is called, and its result used, before
// this function returns.
int cmd_index(const base::Runtime& rt, const IndexArgs& a) {
  // The whole list is checked before any work starts, so one mistyped folder among several ends
  // the command with nothing indexed. The error_code overload makes an unreachable folder count as
  // missing instead of throwing.
  for (const auto& typed : a.roots) {
    const std::string root = run::stored_root(typed);
    std::error_code ec;
    if (!std::filesystem::is_directory(platform::u8path(root), ec)) {
      std::cerr << "Ordner nicht gefunden oder nicht erreichbar: " << text::for_terminal(root) << "\n";
      return 1;
    }
  }
  const base::Settings s = base::load_settings(rt.paths.settings_path);
  Event cancel;
  run::RunRequest req;
  req.owner = kCliOwner;
  req.paths = rt.paths;
  req.roots = a.roots;
  // Hands out the copy loaded above on each call, so edits to the settings file during the run do
  // not reach it through this callback.
  req.settings = [&s] { return s; };
  req.cancel = &cancel;
  // The command line's own limits and switches win over the settings.
  req.adjust = [&a](const std::string&, index::IndexOptions& opt) {
    // Each override applies only when its option was typed; anything else keeps what `opt` already
    // holds.
    if (a.no_ocr) opt.ocr = false;
    if (!a.lang.empty()) opt.lang = a.lang;
    if (a.batch_limit) opt.batch_limit = *a.batch_limit;
    if (a.scan_limit) opt.scan_limit = *a.scan_limit;
    if (a.delay_ms) opt.delay_ms = *a.delay_ms;
    if (a.threads) opt.index_threads = *a.threads;
  };
  const bool tty = platform::stdout_is_terminal();
  req.on_root_start = [](const std::string& root) { std::cout << "Indexiere " << text::for_terminal(root) << "\n" << std::flush; };
  req.on_progress = [tty](const run::Progress& p) {
    // The counter line rewrites itself with a carriage return and an erase sequence. In a
    // redirected output these would pile up as control characters, so nothing is written there.
    if (!tty) return;
    std::cout << fmt::format("\r\033[K{} geprüft · {} indexiert · {} unverändert · {:.1f}/s · {}", p.checked, p.changed,
                             p.skipped, p.rate, text::for_terminal(p.text))
              << std::flush;
  };
  req.on_root_done = [&](const std::string&, const index::IndexRunResult& r) {
    // Removes the counter line, which ends without a line break, so that the result does not start
    // in the middle of it.
    if (tty) std::cout << "\r\033[K";
    // The first matching reason explains an incomplete run: cancelling comes before waiting files,
    // so an aborted run with 12 files left reads "abgebrochen". With 1 file waiting the text uses
    // the singular, and with none it names the reached limit.
    std::cout << fmt::format(
        "  geprüft {} · indexiert {} · unverändert {} · Fehler {} · OCR-Seiten {} · entfernt {} · {:.2f} s{}\n",
        r.scanned, r.indexed, r.skipped, r.failed, r.ocr_pages, r.deleted, r.seconds,
        r.complete ? ""
        : cancel.is_set() ? " · abgebrochen"
        : r.waiting > 0 ? fmt::format(" · unvollständig: {} {} noch, der nächste Lauf setzt dort fort",
                                      text::group_thousands(r.waiting), r.waiting == 1 ? "Datei wartet" : "Dateien warten")
                        : std::string(" · unvollständig (Grenze erreicht, nächster Lauf setzt fort)"));
  };
  req.on_error = [tty](const std::string& root, const std::exception& e) {
    if (tty) std::cout << "\r\033[K";
    // An empty root means the error belongs to no single folder, so it is reported as a failure of
    // the command as a whole.
    if (root.empty()) {
      log::write_with_trace("Kommandozeile: Befehl fehlgeschlagen", e);
      std::cerr << "Fehler: " << text::for_terminal(e.what()) << "\n";
      return;
    }
    log::write_with_trace("Indexierung fehlgeschlagen: " + root, e);
    std::cerr << "Indexierung von " << text::for_terminal(root) << " fehlgeschlagen: " << text::for_terminal(e.what()) << "\n";
  };
  run::RunSummary sum;
  {
    // The block limits the signal handling to the run itself. `cancel` is declared further up and
    // so outlives `stop`, whose callback sets it.
    platform::StopSignals stop([&] { cancel.set(); });
    sum = run::run_indexing(req);
  }
  if (sum.lock_refused) {
    // Two locks can refuse a run. If the team index named a holder, the message says who has it
    // and on which computer; otherwise the lock in the local data folder is looked up.
    if (sum.team_holder) {
      const coord::LockRecord& h = *sum.team_holder;
      std::cerr << "Im Team-Index läuft bereits eine Indexierung: " << h.owner
                << (h.host.empty() ? "" : " auf " + h.host) << " (Prozess " << h.pid
                << (h.started_at.empty() ? "" : ", seit " + h.started_at) << ").\n";
    } else {
      refuse_held_lock(rt);
    }
    return 1;
  }
  const index::IndexRunResult& total = sum.total;
  // With a single root the sums would repeat the line already printed for it.
  if (a.roots.size() > 1)
    std::cout << fmt::format("Gesamt: geprüft {} · indexiert {} · unverändert {} · Fehler {} · {:.2f} s\n",
                             total.scanned, total.indexed, total.skipped, total.failed, total.seconds);
  // Checked before `failed`, so a cancelled run gets its own message. Both give result 1, which
  // lets a script tell them from a finished run.
  if (sum.cancelled) {
    std::cerr << "Indexierung abgebrochen; bereits geschriebene Dateien bleiben im Index.\n";
    return 1;
  }
  return sum.failed ? 1 : 0;
}

// Reads the settings and opens a backend on each call instead of keeping one. cmd_repair depends
// on that: after a rebuild it calls this again to work on the new file.
std::shared_ptr<index::Backend> chosen_backend(const base::Runtime& rt) {
  return run::open_backend(base::load_settings(rt.paths.settings_path), rt.paths);
}

// Empty strings stand for options not given: no folder or date filter, and the order taken from
// the settings.
struct SearchArgs {
  std::vector<std::string> words;
  std::string folder, from, to, order;
  int page = 1;
  bool json = false;
  bool parts = false;
};

// Checks dates, page and order before it opens the index, so wrong usage is reported even when the
// index cannot be opened. The search fills `info` besides the hits, and the hints are made from it
// afterwards.
int cmd_search(const base::Runtime& rt, const SearchArgs& a) {
  auto from = parse_date_option(a.from, "--from");
  auto to = parse_date_option(a.to, "--to");
  constexpr int kPageSize = 100;
  if (a.page < 1) throw UsageError("--page zählt ab 1");
  // The hits before the page are counted in an int.
  constexpr int kLastPage = std::numeric_limits<int>::max() / kPageSize;
  // With a 32-bit int the limit is 2147483647 / 100 = 21474836. The offset for that page is
  // 21474835 * 100 = 2147483500, which still fits; without the limit the multiplication below
  // could overflow.
  if (a.page > kLastPage) throw UsageError(fmt::format("--page geht höchstens bis {}", kLastPage));
  std::string query;
  // Joins the arguments with single spaces, so `search drucker -netzwerk` and `search "drucker
  // -netzwerk"` give the same query.
  for (const auto& w : a.words) query += (query.empty() ? "" : " ") + w;
  const base::Settings settings = base::load_settings(rt.paths.settings_path);
  // The option wins over the setting, and "index" applies when neither is there. A name that
  // search_order_from does not know ends as a usage error, even if it came from the settings file.
  const std::string order_name = a.order.empty() ? base::setting_text_or(settings, "search_order", "index") : a.order;
  const std::optional<index::SearchOrder> order = index::search_order_from(order_name);
  if (!order)
    throw UsageError("--order kennt \"relevance\" (beste Treffer zuerst), \"index\" (in der Reihenfolge des "
                     "Indexierens) und \"date\" (neueste zuerst), nicht \"" + order_name + "\"");
  std::shared_ptr<index::Backend> idx = run::open_backend(settings, rt.paths);
  // Running indexers in every process pause while this search reads.
  struct Priority {
    // Refers to the caller's path without copying it, so the path must outlive this object; here
    // it belongs to `rt`.
    const fs::path& file;
    explicit Priority(const fs::path& f) : file(f) { coord::set_search_priority(file, true, 1); }
    // Takes the priority back when the block is left, also when the search throws. Without this an
    // exception would skip the reset.
    ~Priority() { coord::set_search_priority(file, false); }
  };
  std::vector<index::SearchHit> hits;
  bool more = false;
  index::SearchInfo info;
  {
    // Held for the search call alone and given up before the output, so a slow terminal or pipe
    // does not keep indexers waiting.
    Priority priority(rt.paths.search_priority_path);
    index::SearchOptions how;
    how.word_parts = a.parts;
    how.order = *order;
    how.info = &info;
    // The page number counts from 1 and the offset from 0: page 1 starts at hit 0, page 3 at (3 -
    // 1) * 100 = 200. `more` tells whether hits follow after this page.
    std::tie(hits, more) = idx->search(query, a.folder, from, to, kPageSize, (a.page - 1) * kPageSize, how);
  }
  // The hints go to stderr so that stdout holds nothing but the JSON document when --json is
  // given.
  if (!info.problem.empty()) std::cerr << "Hinweis: " << info.problem << "\n";
  if (info.bounded)
    std::cerr << "Hinweis: Mehr als " << text::group_thousands(index::kRankedCandidates)
              << " Seiten passen; sortiert wurden die ersten " << text::group_thousands(index::kRankedCandidates)
              << " (in der Reihenfolge des Indexierens). Ein genauerer Suchbegriff ordnet alle.\n";
  if (!info.note.empty()) std::cerr << "Hinweis: " << info.note << "\n";
  // Asking for word parts on a backend without them gets its own hint, and the one about the
  // incomplete word list is then left out. That second hint does not depend on --parts, since
  // other word forms need the list too.
  if (a.parts && !idx->capabilities().word_parts)
    std::cerr << "Hinweis: Der Team-Index auf PostgreSQL kennt keine Wortteile; gesucht wurde nach Wortanfängen.\n";
  else if (!idx->word_parts_complete())
    std::cerr << "Hinweis: Die Wortliste ist noch nicht vollständig; andere Wortformen und Wortteile werden erst "
                 "nach dem nächsten Indexlauf überall gefunden.\n";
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
    // The `replace` handler puts a replacement character where text is not valid UTF-8. With the
    // default handler dump() throws, and one odd byte in a page or file name would cost the whole
    // result.
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }
  for (const auto& h : hits) {
    std::cout << text::for_terminal(h.filename) << " · Seite " << h.page_number << (h.availability == "offline" ? " · offline" : "")
              << "\n  " << text::for_terminal(h.path) << "\n  " << text::for_terminal(h.hit) << "\n";
  }
  // The number printed is the count of hits on this page, not the total for the query; `more` adds
  // the command option for the next page.
  if (hits.empty()) std::cout << "Keine Treffer.\n";
  else
    std::cout << fmt::format("Seite {} · {} Treffer{}\n", a.page, hits.size(),
                             more ? " · weitere Treffer: --page " + std::to_string(a.page + 1) : "");
  return 0;
}

int cmd_stats(const base::Runtime& rt) {
  index::Stats s = chosen_backend(rt)->stats();
  // A backend may give no error count; it is then shown as 0.
  std::cout << "Dateien: " << text::group_thousands(s.files) << "\n"
            << "Seiten: " << text::group_thousands(s.pages) << "\n"
            << "Fehler: " << text::group_thousands(s.errors.value_or(0)) << "\n";
  return 0;
}

int cmd_health(const base::Runtime& rt) {
  index::Health h = chosen_backend(rt)->thorough_health();
  if (!h.damage.empty())
    std::cerr << "Der Index ist beschädigt. „kestrelynx-cli repair“ baut ihn aus dem Lesbaren neu auf.\n";
  std::cout << h.to_json().dump(2) << "\n";
  // The result follows `healthy` alone, while the hint about repairing depends on the listed
  // damage. The JSON goes to stdout in both cases.
  return h.healthy ? 0 : 1;
}

// Works in three steps: a local file that does not open is rebuilt, damage found in an opened
// index is rebuilt, and then the word index is checked. The lock is taken first and held until the
// return, so no indexing run under the same lock writes during the rebuild.
int cmd_repair(const base::Runtime& rt) {
  coord::IndexRunLock lock(kCliOwner, rt.paths.index_lock_path);
  if (!lock.acquire()) {
    refuse_held_lock(rt);
    return 1;
  }
  std::shared_ptr<index::Backend> backend;
  try {
    backend = chosen_backend(rt);
  } catch (const std::exception& e) {
    // A local file too damaged to open is rebuilt from what can still be read of it.
    if (run::team_index(base::load_settings(rt.paths.settings_path))) throw;
    // Reached for a local index only; for a team index the exception has already been passed on,
    // because rebuilding a local file would not help there. If opening fails again after the
    // rebuild, that exception leaves the command.
    std::cout << "Beschädigt: " << text::for_terminal(e.what()) << "\n";
    for (const auto& line : run::rebuild_local_index(rt.paths)) std::cout << text::for_terminal(line) << "\n";
    backend = chosen_backend(rt);
  }
  // An index that opens can still be damaged inside, and a file rebuilt just now goes through this
  // test as well.
  const index::Health found = backend->thorough_health();
  if (!found.damage.empty()) {
    for (const auto& d : found.damage) std::cout << "Beschädigt: " << d << "\n";
    for (const auto& line : backend->rebuild_damaged()) std::cout << line << "\n";
    backend = chosen_backend(rt);  // the new file
  }
  run::search_index_check(*backend, [](const std::string& line) { std::cout << line << "\n" << std::flush; },
                            rt.paths.service_status_path);
  // The check reports its outcome through the status file, so the result is read back from there.
  // A missing "search_index" entry counts as no error.
  return coord::read_runtime_status(rt.paths.service_status_path).value("search_index", "") == "error" ? 1 : 0;
}

int cmd_optimize(const base::Runtime& rt) {
  for (const auto& line : chosen_backend(rt)->optimize()) std::cout << line << "\n";
  return 0;
}

// `off` wins: with --off a connection text typed as well is ignored.
struct PostgresArgs {
  std::string dsn;
  bool off = false;
};

// Points this data folder at a team index (or back at its own file). The connection is
// tried before the settings are saved; the tables are made by the first run, so that a
// desktop may name a login that can only read.
int cmd_postgres(const base::Runtime& rt, const PostgresArgs& a) {
  base::Settings s = base::load_settings(rt.paths.settings_path);
  if (a.off) {
    // Changes the choice of backend and leaves other settings, such as a stored connection, as
    // they are.
    s["index_backend"] = "sqlite";
  } else {
    if (a.dsn.empty()) throw UsageError("Verbindungsangabe fehlt, z. B. \"host=server dbname=kestrelynx user=kx\"");
    run::set_postgres_dsn(s, a.dsn);
    // The opened backend is dropped at once; the call is there to throw when the connection does
    // not work. The exception then skips save_settings and the old choice stays in force.
    run::open_backend(s, rt.paths);
  }
  base::save_settings(rt.paths.settings_path, s);
  std::cout << (a.off ? "Index: lokale Datei im Datenordner\n"
                      : "Index: Team-Index auf PostgreSQL (" + base::setting_text(s, "postgres_dsn") + ")\n");
  return 0;
}

// Shows status file, local lock, team lock and search priority in turn. It changes nothing and
// returns 0 also when a lock is held, so scripts have to read the text.
int cmd_status(const base::Runtime& rt) {
  std::cout << coord::read_runtime_status(rt.paths.service_status_path).dump(2, ' ', false,
                                                                           nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
  auto holder = coord::IndexRunLock::current(rt.paths.index_lock_path);
  if (holder)
    std::cout << "Indexsperre: " << text::for_terminal(holder->owner) << " (Prozess " << holder->pid
              << (holder->host.empty() ? "" : " auf " + holder->host)
              << (holder->started_at.empty() ? "" : ", seit " + holder->started_at) << ")\n";
  else
    std::cout << "Indexsperre: frei\n";
  // The team lock needs the database. A failure there becomes one line of output, so the search
  // priority below is still shown.
  try {
    const base::Settings settings = base::load_settings(rt.paths.settings_path);
    if (run::team_index(settings)) {
      auto team = run::team_lock_holder(settings);
      if (team)
        std::cout << "Indexsperre Team-Index: " << text::for_terminal(team->owner) << " auf " << text::for_terminal(team->host) << " (Prozess " << team->pid
                  << ", seit " << team->started_at << ")\n";
      else
        std::cout << "Indexsperre Team-Index: frei\n";
    }
  } catch (const std::exception& e) {
    std::cout << "Indexsperre Team-Index: nicht lesbar (" << e.what() << ")\n";
  }
  std::cout << "Suchpriorität: " << (coord::search_priority_active(rt.paths.search_priority_path) ? "aktiv" : "keine")
            << "\n";
  return 0;
}

// The words of a search in the order they were typed: what is neither one of its options
// nor an option's value. "-wort" excludes a word; a "--" in between is only a separator.
std::vector<std::string> search_words(int argc, char** argv) {
  // Options whose value may be the next argument. A new search option with a value belongs here
  // too, or its value would be taken for a search word.
  static const std::vector<std::string> with_value{"--folder", "--from", "--to", "--page", "--order", "--data"};
  std::vector<std::string> words;
  bool in_search = false, separated = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!separated && a == "--") {
      separated = true;
      continue;
    }
    // Two dashes and at least one more character make an option, so "-netzwerk" stays a word.
    // After the separator nothing counts as an option any more.
    const bool option = !separated && a.size() > 2 && a[0] == '-' && a[1] == '-';
    if (option) {
      // `--page 2` takes the next argument along, `--page=2` already carries its value. Skipping
      // the value also matters before the command: in `--data search search drucker` the first
      // "search" is a folder name.
      if (a.find('=') == std::string::npos &&
          std::find(with_value.begin(), with_value.end(), a) != with_value.end())
        ++i;
      continue;
    }
    if (!in_search) {
      // The first argument that is neither option nor value is tested for the command name and not
      // kept as a word. A later "search" is an ordinary search word.
      in_search = a == "search";
      continue;
    }
    words.push_back(a);
  }
  return words;
}

// CLI11 explains in English; users of this program read German.
std::string german_usage_error(const CLI::ParseError& e, const CLI::App& app) {
  const std::string what = e.what();
  const std::string name = e.get_name();
  if (name == "ExtrasError" || name == "ExtrasINIError") {
    std::string extras;
    for (const auto& x : app.remaining()) extras += (extras.empty() ? "" : " ") + x;
    return "Unerwartete Angabe: " + (extras.empty() ? what : extras);
  }
  if (name == "RequiredError") {
    if (what.find("subcommand") != std::string::npos)
      return "Bitte einen Befehl angeben: index, search, coverage, stats, health, repair, optimize, status oder postgres";
    // CLI11 writes "roots is required"; the part up to the first space is the name. Without a
    // space the whole message is kept.
    return "Es fehlt eine Angabe: " + what.substr(0, what.find(' '));
  }
  if (name == "ArgumentMismatch") return "Falsche Zahl von Werten: " + what;
  if (name == "ConversionError" || name == "ValidationError") {
    // "Could not convert: --page = abc"
    const size_t colon = what.find(": "), eq = what.find(" = ");
    // For the example above the colon is at 17 and " = " at 25, so the name is the 6 characters
    // from 19, "--page", and the value starts at 28, "abc". The order test keeps the length from
    // wrapping around when " = " comes first.
    if (colon != std::string::npos && eq != std::string::npos && eq > colon)
      return "Ungültiger Wert für " + what.substr(colon + 2, eq - colon - 2) + ": " + what.substr(eq + 3);
    return "Ungültiger Wert: " + what;
  }
  return "Aufruf nicht verstanden: " + what;
}

}  // namespace

// Parsing and running have separate try blocks: errors in the first are about the call and need no
// data folder, those in the second come after the start-up. The argument structs live in this
// function because CLI11 writes into them through references during parse().
int run_cli(int argc, char** argv, const Startup& startup) {
  CLI::App app{"Kestrelynx Pro – Volltextsuche in PDF-Dateien (Kommandozeile)", "kestrelynx-cli"};
  // The help in German, as every other text of the program.
  app.set_help_flag("-h,--help", "Diese Hilfe zeigen");
  // Subcommands copy these defaults when they are added, so this has to come before the
  // add_subcommand calls.
  app.option_defaults()->group("Optionen");
  for (const auto& [key, german] : {std::pair{"Usage", "Aufruf"}, std::pair{"OPTIONS", "OPTIONEN"},
                                    std::pair{"SUBCOMMAND", "BEFEHL"}, std::pair{"SUBCOMMANDS", "BEFEHLE"},
                                    std::pair{"Positionals", "Argumente"}, std::pair{"REQUIRED", "PFLICHT"},
                                    std::pair{"Needs", "braucht"}, std::pair{"Excludes", "schließt aus"},
                                    std::pair{"Env", "Umgebung"}})
    app.get_formatter()->label(key, german);
  app.footer("Das Fenster: kestrelynx-pro (ohne Argumente, oder mit --data ORDNER).");
  // Exactly one command is required, which the dispatch at the end relies on.
  app.require_subcommand(1);
  // What follows "--" reaches the search as words ("search drucker -- -netzwerk").
  app.allow_extras();
  std::string data_dir;
  app.add_option("--data", data_dir, "Datenordner (enthält pdf_index.db und settings.json)");

  IndexArgs ia;
  auto* index_cmd = app.add_subcommand("index", "Ordner indexieren (neue und geänderte PDF-Dateien)");
  index_cmd->add_option("roots", ia.roots, "Indexordner")->required();
  index_cmd->add_option("--batch-limit", ia.batch_limit, "höchstens so viele Dateien schreiben (0 = unbegrenzt)");
  index_cmd->add_option("--scan-limit", ia.scan_limit, "höchstens so viele PDF-Dateien ansehen (0 = unbegrenzt)");
  index_cmd->add_option("--delay-ms", ia.delay_ms, "Pause nach jeder geschriebenen Datei in ms");
  index_cmd->add_option("--threads", ia.threads, "Lese-Threads ohne Pause (0 = einer je Prozessorkern)")
      ->check(CLI::Range(0, 64));
  index_cmd->add_flag("--ocr", ia.ocr, "Texterkennung für Seiten ohne Text (Standard laut Einstellungen)");
  index_cmd->add_flag("--no-ocr", ia.no_ocr, "keine Texterkennung");
  index_cmd->add_option("--lang", ia.lang, "OCR-Sprachen, z. B. deu+eng");
  // Kept for scripts of earlier versions: every run keeps the list of words word parts need.
  index_cmd->add_flag("--parts", ia.parts, "ohne Wirkung: jeder Lauf führt die Wortliste für Wortteile");

  SearchArgs sa;
  auto* search_cmd = app.add_subcommand("search", "Index durchsuchen");
  search_cmd->add_option("query", sa.words,
                         "Suchbegriffe: Wortanfänge, \"genaue Wortfolge\", ODER, -wort oder NICHT wort, "
                         "a NAHE/5 b, Klammern (ein Argument oder mehrere; -wort auch ohne Anführungszeichen)")
;
  search_cmd->add_option("--order", sa.order, "Reihenfolge: relevance, index oder date (Standard laut Einstellungen)");
  // "-netzwerk" is a word to leave out, not an option: such arguments reach the query.
  search_cmd->allow_extras();
  search_cmd->add_option("--folder", sa.folder, "nur Dateien unter diesem Ordner");
  search_cmd->add_option("--from", sa.from, "geändert ab Datum (T.M.JJJJ)");
  search_cmd->add_option("--to", sa.to, "geändert bis Datum einschließlich (T.M.JJJJ)");
  search_cmd->add_option("--page", sa.page, "Trefferseite ab 1 (100 Treffer je Seite)");
  search_cmd->add_flag("--json", sa.json, "Treffer als JSON ausgeben");
  search_cmd->add_flag("--parts", sa.parts, "Wortteile finden: ein Begriff darf mitten im Wort stehen (nummer findet Rechnungsnummer)");

  CoverageArgs ca;
  auto* coverage_cmd = app.add_subcommand("coverage", "Indexabdeckung je Ordner: was im Index ist und warum Dateien fehlen");
  coverage_cmd->add_option("--root", ca.roots, "nur diesen Ordner (mehrfach möglich; Standard: die eingestellten Ordner)");
  coverage_cmd->add_flag("--json", ca.json, "Bericht als JSON ausgeben");

  app.add_subcommand("stats", "Anzahl der Dateien, Seiten und Fehler");
  auto* health_cmd = app.add_subcommand("health", "Wortindex auf Vollständigkeit prüfen");
  auto* repair_cmd = app.add_subcommand("repair", "Wortindex prüfen und aus gespeichertem Seitentext reparieren");
  auto* optimize_cmd = app.add_subcommand("optimize", "Index zusammenführen und Datenbank optimieren");
  auto* status_cmd = app.add_subcommand("status", "Laufzeitstatus, Indexsperre und Suchpriorität anzeigen");
  PostgresArgs pa;
  auto* postgres_cmd =
      app.add_subcommand("postgres", "Team-Index auf PostgreSQL einrichten (ein Kennwort wird geschützt gespeichert)");
  postgres_cmd->add_option("dsn", pa.dsn, "libpq-Verbindungsangabe, z. B. \"host=server dbname=kestrelynx user=kx\"");
  postgres_cmd->add_flag("--off", pa.off, "wieder den lokalen Index im Datenordner verwenden");
  // The empty filter asks for the subcommands that are defined; the call without an argument would
  // return those found by parsing, and nothing is parsed yet. This must follow the last
  // add_subcommand, or a later command would keep the English help text.
  for (CLI::App* sub : app.get_subcommands({})) {
    sub->group("Befehle");
    sub->set_help_flag("-h,--help", "Diese Hilfe zeigen");
    sub->get_help_ptr()->group("Optionen");
    for (CLI::Option* opt : sub->get_options()) {
      const std::string type = opt->get_type_name();
      // Compares the beginning for INT, because a check such as the range on --threads appends its
      // own description to the type name. Flags have an empty type name and match none of the
      // cases.
      if (type.rfind("INT", 0) == 0 || type == "UINT" || type == "FLOAT") opt->type_name("ZAHL");
      else if (type == "TEXT" && (opt->get_name() == "roots" || opt->get_name() == "--folder")) opt->type_name("ORDNER");
      else if (type == "TEXT") opt->type_name("TEXT");
    }
  }
  app.get_help_ptr()->group("Optionen");
  for (CLI::Option* opt : app.get_options())
    if (opt->get_type_name() == "TEXT") opt->type_name("ORDNER");

  try {
    app.parse(argc, argv);
    // allow_extras() keeps CLI11 from rejecting leftovers itself. They are accepted for the search
    // alone, so for other commands leftovers at the top level are turned back into an error here.
    if (!*search_cmd && !app.remaining().empty()) throw CLI::ExtrasError(app.remaining());
    if (*search_cmd) {
      // A leftover with one dash is a word to exclude, one with two dashes is a mistyped option
      // such as `--pgae`. It has to be refused, or the search would run without what the user
      // asked for.
      for (const auto& extra : search_cmd->remaining())
        if (extra.size() > 1 && extra[0] == '-' && extra[1] == '-') throw UsageError("Unbekannte Angabe: " + extra);
      // Replaces what CLI11 collected: it puts "-netzwerk" among the leftovers and plain words
      // into the positional, so the typed order would be lost. In `drucker -netzwerk toner` the
      // excluded word has to stay in the middle.
      sa.words = search_words(argc, argv);
      if (sa.words.empty()) throw UsageError("Suchbegriff fehlt, z. B. kestrelynx-cli search \"drucker -netzwerk\"");
    }
  } catch (const CLI::CallForHelp& e) {
    // A request for help is thrown too and derives from ParseError, so this handler must stand
    // before that one; otherwise --help would print a usage error and return 2.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << german_usage_error(e, app) << "\nHilfe: kestrelynx-cli --help\n";
    return 2;
  } catch (const UsageError& e) {
    std::cerr << e.what() << "\nHilfe: kestrelynx-cli search --help\n";
    return 2;
  }

  try {
    // Start-up waits until parsing has succeeded. Without --data it gets nullopt and chooses the
    // folder itself.
    const base::Runtime rt =
        startup(data_dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(platform::u8path(data_dir)));
    if (const std::string notice = base::settings_notice(rt.paths.settings_path); !notice.empty())
      std::cerr << "Hinweis: " << notice << "\n";
    // A subcommand converts to true when it was parsed. At most one of these tests holds.
    if (*index_cmd) return cmd_index(rt, ia);
    if (*search_cmd) return cmd_search(rt, sa);
    if (*health_cmd) return cmd_health(rt);
    if (*repair_cmd) return cmd_repair(rt);
    if (*optimize_cmd) return cmd_optimize(rt);
    if (*status_cmd) return cmd_status(rt);
    if (*postgres_cmd) return cmd_postgres(rt, pa);
    if (*coverage_cmd) return cmd_coverage(rt, ca);
    // Since one command is required, what remains here is "stats". A new command needs its own
    // test above, or it would print the statistics.
    return cmd_stats(rt);
  } catch (const UsageError& e) {
    // Catches the checks made inside the commands, such as a wrong date or page number. They are
    // the user's to correct, so nothing is written to the log.
    std::cerr << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    log::write_with_trace("Kommandozeile: Befehl fehlgeschlagen", e);
    std::cerr << "Fehler: " << text::for_terminal(e.what()) << "\n";
    return 1;
  }
}

}  // namespace kx::cli
