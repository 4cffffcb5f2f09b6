// search WORKDIR --rows N: search latency on a large index built straight through SQL.
#include <fmt/format.h>

#include <fstream>
#include <iostream>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "bench/modes.h"
#include "index/query_language.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/pdf_index.h"
#include "index/sqlite/word_list.h"

namespace kx::bench {

namespace {

// Builds a large synthetic index, or reuses one from an earlier call, and measures how long
// PdfIndex::search takes on a fixed list of queries. build() writes generated files and pages
// straight into the tables, then derives the word list from them and empties the write-ahead log.
// search_mode() picks the database by row count and prefix setting, and a marker file beside it
// tells whether its build was finished. Each case then gets one search reported by itself and a
// series of timed ones, whose 95th percentile is held against the target of the case.
constexpr int kPagesPerFile = 10;
constexpr int kTopFolders = 100;
constexpr int kFilterFolder = 57;  // one of the hundred, away from both ends of the rowid range
constexpr const char* kRoot = "/data/Archiv";

// What build() reports back; seconds covers the rows, the word list and the checkpoint, but not
// the table made beforehand for other prefix indexes.
struct BuildInfo {
  double seconds = 0;
  long rows = 0;
  long files = 0;
};

// `prefixes`: nullopt keeps the program's word index, otherwise its prefix indexes ("" for none).
// The rows go in directly; the list of words (forms and word parts) is then made from
// the word index's vocabulary, as a database of an earlier version gets it.
BuildInfo build(const fs::path& db, long rows, const std::optional<std::string>& prefixes, const fs::path& work) {
  remove_database(db);
  // The table with the chosen prefixes is created before PdfIndex opens the database, and the
  // block closes this connection first.
  if (prefixes) {
    const std::string ddl = fts_statement_with_prefix(work, *prefixes);
    db::Connection c(db.string());
    c.exec(ddl);
  }
  Stopwatch sw;
  index::PdfIndex idx(db);
  db::Connection c = idx.connect();
  auto ins_file = c.prepare(
      "INSERT INTO files(id, path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
      " last_checked_at) VALUES(?1, ?2, ?3, ?4, ?5, '2024-05-02T10:00:00', ?6, 'online', '2024-05-02T10:00:00')");
  auto ins_page =
      c.prepare("INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES(?1, ?2, ?3, ?4, ?5)");
  TextGen gen(4242);
  // Rounds up, so that a remainder gets a file of its own: 25 rows give (25 + 9) / 10 = 3 files,
  // with 10, 10 and 5 pages.
  const long files = (rows + kPagesPerFile - 1) / kPagesPerFile;
  long written = 0;
  c.begin();
  for (long f = 0; f < files; ++f) {
    const int pages = static_cast<int>(std::min<long>(kPagesPerFile, rows - written));
    Document doc = gen.document(pages);
    const std::string path = archive_path(kRoot, f, files, kTopFolders, doc);
    // The id is set here rather than left to the database, so the page rows can use it without
    // asking for it. It starts at 1.
    const int64_t id = f + 1;
    // The date and the size are drawn from the generator that also makes the documents. Adding,
    // dropping or reordering a draw changes the documents that follow, and with them the hits; the
    // team benchmark draws in the same order to get the same rows.
    ins_file.bind(1, id)
        .bind(2, path)
        .bind(3, doc.filename)
        .bind(4, static_cast<int64_t>(1400000000 + gen.rng().below(320000000)) * 1000000000LL)
        .bind(5, static_cast<int64_t>(20000 + gen.rng().below(400000)))
        .bind(6, pages);
    ins_file.run();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the next file is bound.
    ins_file.reset();
    for (int p = 0; p < pages; ++p) {
      const std::string content = page_text(doc, p);
      ins_page.bind(1, id).bind(2, p + 1).bind(3, doc.filename).bind(4, path).bind(5, content);
      ins_page.run();
      ins_page.reset();
    }
    written += pages;
    // One transaction spans 2000 files, or 20,000 full rows, because a commit per file would
    // dominate the build. With 4500 files the commits fall after 2000, 4000 and 4500, and no new
    // transaction is opened after the last.
    if ((f + 1) % 2000 == 0 || f + 1 == files) {
      c.commit();
      std::cerr << fmt::format("\r  {} / {} rows, {:.0f} rows/s", grouped(written), grouped(rows),
                               static_cast<double>(written) / sw.seconds())
                << std::flush;
      if (f + 1 < files) c.begin();
    }
  }
  std::cerr << "\n";
  const double pages_seconds = sw.seconds();
  // The list is made from the vocabulary of the word index, so this has to follow the last commit
  // of pages. The word_list key is taken out of search_meta before the filling starts.
  c.exec("DELETE FROM search_meta WHERE key = 'word_list'");
  index::fill_word_list(c, [] { return true; });
  const double words_seconds = sw.seconds() - pages_seconds;
  {
    // The block ends this statement before the checkpoint below, since a SELECT still open on the
    // connection would get in its way.
    auto listed = c.prepare("SELECT count(*) FROM word_list");
    listed.step();
    std::cerr << fmt::format("  list of words: {} words in {:.1f} s\n", grouped(listed.int64(0)), words_seconds);
  }
  // Moves the contents of the write-ahead log into the database file and cuts the log to zero
  // length, so the searches read from the database itself and not through a large log.
  c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {sw.seconds(), written, files};
}

// One query to time. An empty folder means no folder filter, target_ms is the upper bound for the
// 95th percentile, and parts and order are passed on as search options.
struct Case {
  std::string name;
  std::string query;
  std::string folder;
  double target_ms;
  bool parts = false;
  index::SearchOrder order = index::SearchOrder::Index;
};

}  // namespace

int search_mode(int argc, char** argv) {
  Args args(argc, argv, 2, {"--no-prefix-index", "--rebuild", "--word-parts"});
  const long rows = std::max(1L, args.number("--rows", 1000000));
  const long runs = std::max(1L, args.number("--runs", 50));
  // The word index as the program makes it, or with other prefix indexes to weigh their cost.
  std::optional<std::string> prefixes = args.value("--prefix-index");
  // Wins over --prefix-index when both are given. An empty string asks for no prefix indexes,
  // which differs from nullopt, where the program's own choice stays.
  if (args.flag("--no-prefix-index")) prefixes = "";
  const bool rebuild = args.flag("--rebuild");
  // Word-part searches timed beside the plain ones.
  const bool parts = args.flag("--word-parts");
  args.finish();
  if (args.positional().size() != 1) throw std::invalid_argument("search needs WORKDIR");
  const fs::path work = fs::absolute(args.positional()[0]);
  fs::create_directories(work);

  print_command_line(argc, argv);
  std::string variant;
  if (prefixes) {
    variant = prefixes->empty() ? "-noprefix" : "-prefix";
    // Gives each prefix setting a database of its own. With 1000000 rows and the prefixes "2 3"
    // the name is search-1000000-prefix2_3.db, without prefix indexes search-1000000-noprefix.db,
    // and with the program's own choice search-1000000.db.
    for (char ch : *prefixes) variant += ch == ' ' ? '_' : ch;
  }
  const fs::path db = work / fmt::format("search-{}{}.db", rows, variant);
  fs::path marker = db;
  marker += ".complete";
  if (rebuild || !fs::exists(marker) || !fs::exists(db)) {
    // The old marker goes before the build and the new one comes after it, so a build that breaks
    // off is never taken for a finished one. Its line of text is what a later call prints when it
    // reuses the database.
    fs::remove(marker);
    print_heading(fmt::format("building {} ({} rows{})", db.filename().string(), grouped(rows),
                              !prefixes ? "" : prefixes->empty() ? ", word index without prefix indexes"
                                                                 : ", word index with prefix='" + *prefixes + "'"));
    BuildInfo b = build(db, rows, prefixes, work);
    std::ofstream(marker) << fmt::format("{} rows, {} files, built in {:.1f} s\n", b.rows, b.files, b.seconds);
    std::cout << fmt::format("  built in {:.1f} s ({:.0f} rows/s)\n", b.seconds, static_cast<double>(b.rows) / b.seconds);
  } else {
    std::string line;
    std::getline(std::ifstream(marker), line);
    std::cout << fmt::format("reusing {} ({})\n", db.string(), line);
  }

  index::PdfIndex idx(db);
  const index::Stats st = idx.stats();
  std::cout << fmt::format("database: {} files, {} page rows, {} (prefix indexes: {})\n", grouped(st.files),
                           grouped(st.pages), mib(database_bytes(db)),
                           prefixes ? (prefixes->empty() ? "none" : "'" + *prefixes + "'")
                                    : "'" + program_prefix_option(work) + "' as the program makes them");

  const std::string folder = std::string(kRoot) + "/" + top_folder_name(kFilterFolder);
  const std::vector<Case> cases = {
      {"rare word", kRareWord, "", 50},
      {"word without hits", "Xylophonstimmung", "", 50},
      {"common word", "Rechnung", "", 50},
      {"two terms", "Rechnung Müller", "", 50},
      {"folder (1 % of files) + common word", "Rechnung", folder, 200},
      {"folder without files (new name) + common", "Rechnung", std::string(kRoot) + "/Neuer Ordner", 200},
      {"folder without files (known words) + common", "Rechnung", std::string(kRoot) + "/Kunden", 200},
      {"one-letter prefix", "r", "", 200},
      {"two-letter prefix", "re", "", 200},
      // Another form of a word: its other forms from the list of words.
      {"word with its forms, common", "Rechnungen", "", 50},
      {"word with its forms", "Verträgen", "", 50},
      {"word with its forms, relevance", "Verträgen", "", 200, false, index::SearchOrder::Relevance},
      // The query language, in the order pages were written.
      {"phrase", "\"Rechnung Nr\"", "", 50},
      {"either-or", "Mahnung ODER Gutschrift", "", 50},
      {"near", "Rechnung NAHE/5 Lieferungen", "", 50},
      {"exclusion", "Rechnung -Müller", "", 100},
      {"exclusion of a common word", "Rechnung -Rechnungsnummer", "", 100},
      // Best hits first and newest first.
      // A third of the pages: only the first 100,000 are ranked, so that it stays well below a second.
      {"relevance, common word (ranked among 100,000)", "Rechnung", "", 1000, false, index::SearchOrder::Relevance},
      {"relevance, word on 9 %", "Angebot", "", 200, false, index::SearchOrder::Relevance},
      {"relevance, word on 4 %", "Mahnung", "", 200, false, index::SearchOrder::Relevance},
      {"relevance, two terms", "Rechnung Lieferungen", "", 200, false, index::SearchOrder::Relevance},
      {"relevance, rare word", kRareWord, "", 50, false, index::SearchOrder::Relevance},
      {"newest first, word on 9 %", "Angebot", "", 200, false, index::SearchOrder::Date},
  };
  std::vector<Case> all = cases;
  if (parts) {
    // kRareWord + 3 is pointer arithmetic: it skips the first three bytes, so the query starts
    // inside the word.
    const std::vector<Case> part_cases = {
        {"word part, common", "nummer", "", 150, true},
        {"word part, rare", kRareWord + 3, "", 150, true},
        {"word part without hits", "ophonstimm", "", 150, true},
        {"two word parts", "rechnung ller", "", 150, true},
        {"word part + folder (1 %)", "nummer", folder, 150, true},
        {"word part + two-letter piece", "nummer re", "", 150, true},
        {"word part, relevance", "vertrag", "", 200, true, index::SearchOrder::Relevance},
    };
    all.insert(all.end(), part_cases.begin(), part_cases.end());
  }
  print_heading(fmt::format("PdfIndex::search(q, folder, -, -, 100, 0), {} timed runs after one untimed", runs));
  std::cout << "  folder filter: " << folder << "\n";
  Table t({"case", "query", "pages", "hits", "more", "first ms", "p50 ms", "p95 ms", "max ms", "target", ""});
  bool all_ok = true;
  db::Connection counter = idx.connect();
  for (const auto& c : all) {
    index::SearchOptions how;
    how.word_parts = c.parts;
    how.order = c.order;
    // How many pages match, the figure the cost of ranking follows.
    std::string matching = "-";
    // The count knows nothing of a folder or of word parts, so cases with either show "-" instead
    // of a figure that does not belong to them.
    if (!c.parts && c.folder.empty()) {
      // The root of the parsed query is dereferenced unchecked, so a plain case needs a query with
      // something to search for.
      const index::Query parsed = index::parse_query(c.query);
      auto st = counter.prepare("SELECT count(*) FROM pdf_fts WHERE pdf_fts MATCH ?1");
      st.bind(1, index::fts_match(*parsed.root, true));
      st.step();
      matching = grouped(st.int64(0));
    }
    Stopwatch first;
    // Kept out of the percentiles and shown in its own column. At most 100 hits come back, so the
    // hits column can be far below the number of matching pages, and more tells that there are
    // others.
    auto [hits, more] = idx.search(c.query, c.folder, std::nullopt, std::nullopt, 100, 0, how);
    const double first_ms = first.ms();
    std::vector<double> ms;
    for (long k = 0; k < runs; ++k) {
      Stopwatch sw;
      // The result lives until the end of the loop body, after the time is taken, so freeing the
      // hits is not part of the figure.
      auto res = idx.search(c.query, c.folder, std::nullopt, std::nullopt, 100, 0, how);
      ms.push_back(sw.ms());
    }
    const double p95 = percentile(ms, 95);
    const bool ok = p95 <= c.target_ms;
    // A missed target shows in the table and in the closing line, but the exit code stays 0.
    all_ok = all_ok && ok;
    const char* order = c.order == index::SearchOrder::Relevance ? " (relevance)"
                        : c.order == index::SearchOrder::Date    ? " (newest first)"
                                                                 : "";
    t.row({c.name, (c.parts ? "parts \"" : "\"") + c.query + "\"" + order, matching, std::to_string(hits.size()), more ? "yes" : "no", fixed(first_ms, 1),
           fixed(median(ms), 1), fixed(p95, 1), fixed(percentile(ms, 100), 1), fmt::format("<= {:.0f}", c.target_ms),
           ok ? "ok" : "MISSED"});
  }
  t.print();
  std::cout << fmt::format("  all p95 targets met: {}\n", all_ok ? "yes" : "NO");
  return 0;
}

}  // namespace kx::bench
