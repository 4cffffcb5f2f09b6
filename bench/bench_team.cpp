// team-search --dsn DSN [--sqlite WORKDIR] [--rows N] [--runs N] [--rebuild]: the team
// index on PostgreSQL at scale, beside the SQLite index of the same rows. Both are written
// through the run's own stores (one transaction per file, as an indexing run writes them;
// PostgreSQL over its network socket), so the build is the writer's throughput without
// the PDF reading; then the search cases, timed on both.
#include <fmt/format.h>

#include <fstream>
#include <iostream>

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
double build(index::RunStore& store, long rows) {
  TextGen gen(4242);
  const long files = (rows + kPagesPerFile - 1) / kPagesPerFile;
  long written = 0;
  Stopwatch sw;
  for (long f = 0; f < files; ++f) {
    const int pages = static_cast<int>(std::min<long>(kPagesPerFile, rows - written));
    Document doc = gen.document(pages);
    index::FileRow row;
    row.path = archive_path(kRoot, f, files, kTopFolders, doc);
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
    store.add_pages(id, row, texts, false);
    tx.commit();
    written += pages;
    if ((f + 1) % 1000 == 0 || f + 1 == files)
      std::cerr << fmt::format("\r  {} / {} rows, {:.0f} rows/s", grouped(written), grouped(rows),
                               static_cast<double>(written) / sw.seconds())
                << std::flush;
  }
  store.flush();
  std::cerr << "\n";
  const double s = sw.seconds();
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

}  // namespace

int team_search_mode(int argc, char** argv) {
  Args args(argc, argv, 2, {"--rebuild"});
  const long rows = std::max(1L, args.number("--rows", 1000000));
  const long runs = std::max(1L, args.number("--runs", 50));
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
    build(*index::make_pg_store(c), rows);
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
  return 0;
}

}  // namespace kx::bench
