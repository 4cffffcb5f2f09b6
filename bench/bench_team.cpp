// team-search --dsn DSN [--sqlite WORKDIR] [--rows N] [--runs N] [--clients N] [--rebuild]:
// the team index on PostgreSQL at scale, beside the SQLite index of the same rows. Both are
// written through the run's own stores (each file all or nothing, as an indexing run writes
// them; PostgreSQL over its network socket), so the build is the writer's throughput
// without the PDF reading; then the search cases, timed on both, and on PostgreSQL again
// with N clients searching at once while a run writes (20 unless --clients 0).
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "bench/modes.h"
#include "index/pg/pg_index.h"

namespace kx::bench {

namespace {

constexpr int kPagesPerFile = 10;
constexpr int kTopFolders = 100;
constexpr int kFilterFolder = 57;
constexpr const char* kRoot = "/data/Archiv";

// The same files, paths and pages as the search mode (same generator seed). Answers the
// seconds it took.
double build(index::RunStore& store, long rows, const std::string& root = kRoot,
             const std::atomic<bool>* stop = nullptr) {
  TextGen gen(4242);
  const long files = (rows + kPagesPerFile - 1) / kPagesPerFile;
  long written = 0;
  Stopwatch sw;
  for (long f = 0; f < files && !(stop && *stop); ++f) {
    const int pages = static_cast<int>(std::min<long>(kPagesPerFile, rows - written));
    Document doc = gen.document(pages);
    index::FileRow row;
    row.path = archive_path(root, f, files, kTopFolders, doc);
    row.filename = doc.filename;
    row.modified_ns = static_cast<int64_t>(1400000000 + gen.rng().below(320000000)) * 1000000000LL;
    row.size_bytes = static_cast<int64_t>(20000 + gen.rng().below(400000));
    row.now = "2024-05-02T10:00:00";
    row.page_count = pages;
    row.text_pages = pages;
    // A handful of sets of rights, as folders of a few groups give; all readable by
    // others, so that every search sees every row (the team index trims by them).
    row.access = fmt::format("posix:0:0:493/0:{}:420", f % 8);
    std::vector<std::pair<int, std::string>> texts;
    for (int p = 0; p < pages; ++p) texts.emplace_back(p + 1, page_text(doc, p));
    index::StoreTransaction tx(store);
    const int64_t id = store.write_file_row(row, std::nullopt);
    store.add_pages(id, row, texts);
    tx.commit();
    written += pages;
    if (!stop && ((f + 1) % 1000 == 0 || f + 1 == files))
      std::cerr << fmt::format("\r  {} / {} rows, {:.0f} rows/s", grouped(written), grouped(rows),
                               static_cast<double>(written) / sw.seconds())
                << std::flush;
  }
  store.flush();
  const double s = sw.seconds();
  if (stop) {
    std::cout << fmt::format("  the run alongside wrote {} page rows in {:.1f} s: {:.0f} page rows/s\n", grouped(written),
                             s, static_cast<double>(written) / s);
    return s;
  }
  std::cerr << "\n";
  std::cout << fmt::format("  written in {:.1f} s: {:.0f} page rows/s, {:.0f} files/s (each file all or nothing)\n", s,
                           static_cast<double>(written) / s, static_cast<double>(files) / s);
  return s;
}

struct Timing {
  size_t hits = 0;
  bool more = false;
  double p50 = 0, p95 = 0;
};

Timing time_search(index::Backend& idx, const std::string& q, const std::string& folder, long runs) {
  Timing t;
  auto [hits, more] = idx.search(q, folder);  // untimed: the first run warms the caches
  t.hits = hits.size();
  t.more = more;
  std::vector<double> ms;
  for (long k = 0; k < runs; ++k) {
    Stopwatch sw;
    idx.search(q, folder);
    ms.push_back(sw.ms());
  }
  t.p50 = median(ms);
  t.p95 = percentile(ms, 95);
  return t;
}

// `clients` desktops searching at once, each in a thread of its own with its own
// index object (which keeps its connection between searches, as the window's does), while
// a run writes alongside; the run's rows are taken out again afterwards.
void under_load(const std::string& dsn, long clients, long runs, const std::string& folder) {
  struct Case {
    std::string name, query, folder;
  };
  const std::vector<Case> cases = {
      {"common word", "Rechnung", ""}, {"two terms", "Rechnung Müller", ""}, {"folder (1 %) + common word", "Rechnung", folder}};
  print_heading(fmt::format("{} clients searching at once, {} searches of each case per client, a run writing alongside",
                            clients, runs));
  constexpr const char* kLiveRoot = "/data/Laufend";
  auto clean = [&] {
    pg::Connection c({dsn, ""});
    c.exec("DELETE FROM pages WHERE file_id IN (SELECT id FROM files WHERE path >= '/data/Laufend/'"
           " AND path < '/data/Laufend0')");
    c.exec("DELETE FROM files WHERE path >= '/data/Laufend/' AND path < '/data/Laufend0'");
  };
  clean();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pg::Connection c({dsn, ""});
    index::PendingWordsSorter sorter({dsn, ""});
    auto store = index::make_pg_store(c);
    build(*store, 1000000, kLiveRoot, &stop);
  });
  std::mutex m;
  std::condition_variable all_ready;
  long ready = 0;
  std::vector<std::vector<double>> ms(cases.size());
  std::vector<std::thread> threads;
  std::optional<Stopwatch> wall;
  for (long k = 0; k < clients; ++k)
    threads.emplace_back([&, k] {
      // A desktop connects once and keeps its connection: each client searches once
      // untimed, as the single-client figures do, and all start timing together.
      index::PgIndex idx(pg::ConnectInfo{dsn, ""});
      idx.search(cases[static_cast<size_t>(k) % cases.size()].query);
      {
        std::unique_lock<std::mutex> hold(m);
        if (++ready == clients) {
          wall.emplace();
          all_ready.notify_all();
        }
        all_ready.wait(hold, [&] { return ready == clients; });
      }
      std::vector<std::vector<double>> own(cases.size());
      for (long r = 0; r < runs; ++r)
        for (size_t i = 0; i < cases.size(); ++i) {
          // Each client starts at another case, so that all cases are asked at once.
          const size_t at = (i + static_cast<size_t>(k)) % cases.size();
          Stopwatch sw;
          idx.search(cases[at].query, cases[at].folder);
          own[at].push_back(sw.ms());
        }
      std::lock_guard<std::mutex> hold(m);
      for (size_t i = 0; i < cases.size(); ++i) ms[i].insert(ms[i].end(), own[i].begin(), own[i].end());
    });
  for (auto& t : threads) t.join();
  const double seconds = wall->seconds();
  stop = true;
  writer.join();
  clean();
  Table t({"case", "searches", "p50 ms", "p95 ms", "max ms"});
  for (size_t i = 0; i < cases.size(); ++i)
    t.row({cases[i].name, std::to_string(ms[i].size()), fixed(median(ms[i]), 1), fixed(percentile(ms[i], 95), 1),
           fixed(percentile(ms[i], 100), 1)});
  t.print();
  long total = 0;
  for (const auto& v : ms) total += static_cast<long>(v.size());
  std::cout << fmt::format("  {} searches in {:.1f} s: {:.0f} searches/s\n", total, seconds,
                           static_cast<double>(total) / seconds);
}

}  // namespace

int team_search_mode(int argc, char** argv) {
  Args args(argc, argv, 2, {"--rebuild"});
  const long rows = std::max(1L, args.number("--rows", 1000000));
  const long runs = std::max(1L, args.number("--runs", 50));
  const long clients = std::max(0L, args.number("--clients", 20));
  const std::optional<std::string> dsn = args.value("--dsn");
  const std::optional<std::string> sqlite_work = args.value("--sqlite");
  const bool rebuild = args.flag("--rebuild");
  args.finish();
  if (!dsn && !sqlite_work) throw std::invalid_argument("team-search needs --dsn, --sqlite or both");
  print_command_line(argc, argv);

  std::optional<index::PgIndex> team;
  if (dsn) {
    team.emplace(pg::ConnectInfo{*dsn, ""});
    team->create_schema();
  }
  if (team && (rebuild || team->stats().pages != rows)) {
    print_heading(fmt::format("PostgreSQL: writing {} page rows through the run's store", grouped(rows)));
    pg::Connection c = team->connect();
    c.exec("TRUNCATE files, pages, search_meta, deferred_files, access_sets RESTART IDENTITY");
    {
      index::PendingWordsSorter sorter(team->info());  // as a run has it
      build(*index::make_pg_store(c), rows);
    }
    Stopwatch vac;
    c.exec("VACUUM ANALYZE files");
    c.exec("VACUUM ANALYZE pages");
    std::cout << fmt::format("  VACUUM ANALYZE {:.1f} s\n", vac.seconds());
  }
  if (team) {
    pg::Connection c = team->connect();
    std::cout << fmt::format("PostgreSQL: {} page rows, {} on the server\n", grouped(team->stats().pages),
                             c.exec("SELECT pg_size_pretty(pg_database_size(current_database()))").text(0, 0));
  }

  std::optional<index::PdfIndex> local;
  if (sqlite_work) {
    const fs::path db = fs::absolute(fs::path(*sqlite_work)) / fmt::format("team-{}.db", rows);
    fs::create_directories(db.parent_path());
    fs::path marker = db;
    marker += ".complete";
    if (rebuild || !fs::exists(marker)) {
      remove_database(db);
      print_heading(fmt::format("SQLite: writing {} page rows through the run's store", grouped(rows)));
      local.emplace(db);
      db::Connection c = local->connect();
      build(*index::make_sqlite_store(c), rows);
      std::ofstream(marker) << "complete\n";
    } else {
      local.emplace(db);
    }
    std::cout << fmt::format("SQLite: {} page rows, {}\n", grouped(local->stats().pages), mib(database_bytes(db)));
  }

  const std::string folder = std::string(kRoot) + "/" + top_folder_name(kFilterFolder);
  struct Case {
    std::string name, query, folder;
  };
  const std::vector<Case> cases = {
      {"rare word", kRareWord, ""},
      {"word without hits", "Xylophonstimmung", ""},
      {"common word", "Rechnung", ""},
      {"two terms", "Rechnung Müller", ""},
      {"folder (1 % of files) + common word", "Rechnung", folder},
      {"two-letter prefix", "re", ""},
  };
  print_heading(fmt::format("search(q, folder, -, -, 100, 0), {} timed runs after one untimed", runs));
  std::cout << "  folder filter: " << folder << "\n";
  Table t({"case", "query", "hits", "more", "PostgreSQL p50 ms", "p95 ms", "SQLite p50 ms", "p95 ms"});
  for (const auto& c : cases) {
    std::optional<Timing> a, b;
    if (team) a = time_search(*team, c.query, c.folder, runs);
    if (local) b = time_search(*local, c.query, c.folder, runs);
    if (a && b && (b->hits != a->hits || b->more != a->more)) std::cout << "  DIFFERENT HITS: " << c.name << "\n";
    const Timing& any = a ? *a : *b;
    t.row({c.name, "\"" + c.query + "\"", std::to_string(any.hits), any.more ? "yes" : "no",
           a ? fixed(a->p50, 1) : "-", a ? fixed(a->p95, 1) : "-", b ? fixed(b->p50, 1) : "-",
           b ? fixed(b->p95, 1) : "-"});
  }
  t.print();
  if (team && clients > 0) under_load(*dsn, clients, runs, folder);
  return 0;
}

}  // namespace kx::bench
