// team-search --dsn DSN [--rows N] [--runs N]: the team index on PostgreSQL at scale.
// The rows are written through the run's own store (one transaction and one INSERT per
// file, over the network socket), so the build is the indexing throughput of the
// writer without the PDF reading; then the search cases of the search mode.
#include <fmt/format.h>

#include <iostream>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "bench/modes.h"
#include "index/pg_index.h"

namespace kx::bench {

namespace {

constexpr int kPagesPerFile = 10;
constexpr int kTopFolders = 100;
constexpr int kFilterFolder = 57;
constexpr const char* kRoot = "/data/Archiv";

// The same files, paths and pages as the search mode's SQLite index (same generator seed).
void build(index::PgIndex& idx, long rows) {
  pg::Connection c = idx.connect();
  c.exec("TRUNCATE files, pages, search_meta, deferred_files RESTART IDENTITY");
  std::unique_ptr<index::RunStore> store = index::make_pg_store(c);
  TextGen gen(4242);
  const long files = (rows + kPagesPerFile - 1) / kPagesPerFile;
  long written = 0;
  Stopwatch sw;
  for (long f = 0; f < files; ++f) {
    const int pages = static_cast<int>(std::min<long>(kPagesPerFile, rows - written));
    Document doc = gen.document(pages);
    const int top = static_cast<int>(f * kTopFolders / files);
    std::string path = std::string(kRoot) + "/" + top_folder_name(top);
    for (const auto& part : doc.folders) path += "/" + part;
    path += "/" + doc.filename;
    index::FileRow row;
    row.path = path;
    row.filename = doc.filename;
    row.modified_ns = static_cast<int64_t>(1400000000 + gen.rng().below(320000000)) * 1000000000LL;
    row.size_bytes = static_cast<int64_t>(20000 + gen.rng().below(400000));
    row.now = "2024-05-02T10:00:00";
    row.page_count = pages;
    row.text_pages = pages;
    std::vector<std::pair<int, std::string>> texts;
    for (int p = 0; p < pages; ++p) {
      std::string content;
      for (const auto& line : doc.pages[static_cast<size_t>(p)]) content += line + "\n";
      texts.emplace_back(p + 1, std::move(content));
    }
    store->begin_file();
    const int64_t id = store->write_file_row(row, std::nullopt);
    store->add_pages(id, row, texts, false);
    store->commit();
    written += pages;
    if ((f + 1) % 1000 == 0 || f + 1 == files)
      std::cerr << fmt::format("\r  {} / {} rows, {:.0f} rows/s, {:.0f} files/s", grouped(written), grouped(rows),
                               static_cast<double>(written) / sw.seconds(), static_cast<double>(f + 1) / sw.seconds())
                << std::flush;
  }
  std::cerr << "\n";
  std::cout << fmt::format("  written through the run's store in {:.1f} s: {:.0f} page rows/s, {:.0f} files/s\n",
                           sw.seconds(), static_cast<double>(written) / sw.seconds(),
                           static_cast<double>(files) / sw.seconds());
  Stopwatch vac;
  c.exec("VACUUM ANALYZE files");
  c.exec("VACUUM ANALYZE pages");
  std::cout << fmt::format("  VACUUM ANALYZE {:.1f} s\n", vac.seconds());
}

}  // namespace

int team_search_mode(int argc, char** argv) {
  Args args(argc, argv, 2, {"--rebuild"});
  const long rows = std::max(1L, args.number("--rows", 1000000));
  const long runs = std::max(1L, args.number("--runs", 50));
  const std::optional<std::string> dsn = args.value("--dsn");
  const bool rebuild = args.flag("--rebuild");
  args.finish();
  if (!dsn) throw std::invalid_argument("team-search needs --dsn");
  print_command_line(argc, argv);

  index::PgIndex idx({*dsn, ""});
  if (rebuild || idx.stats().pages != rows) {
    print_heading(fmt::format("writing {} page rows into PostgreSQL", grouped(rows)));
    build(idx, rows);
  }
  const index::Stats st = idx.stats();
  {
    pg::Connection c = idx.connect();
    std::cout << fmt::format("database: {} files, {} page rows, {} on the server\n", grouped(st.files),
                             grouped(st.pages),
                             c.exec("SELECT pg_size_pretty(pg_database_size(current_database()))").text(0, 0));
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
  print_heading(fmt::format("PgIndex::search(q, folder, -, -, 100, 0), {} timed runs after one untimed", runs));
  std::cout << "  folder filter: " << folder << "\n";
  Table t({"case", "query", "hits", "more", "first ms", "p50 ms", "p95 ms", "max ms"});
  for (const auto& c : cases) {
    Stopwatch first;
    auto [hits, more] = idx.search(c.query, c.folder);
    const double first_ms = first.ms();
    std::vector<double> ms;
    for (long k = 0; k < runs; ++k) {
      Stopwatch sw;
      auto res = idx.search(c.query, c.folder);
      ms.push_back(sw.ms());
    }
    t.row({c.name, "\"" + c.query + "\"", std::to_string(hits.size()), more ? "yes" : "no", fixed(first_ms, 1),
           fixed(median(ms), 1), fixed(percentile(ms, 95), 1), fixed(percentile(ms, 100), 1)});
  }
  t.print();
  return 0;
}

}  // namespace kx::bench
