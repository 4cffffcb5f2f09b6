// index CORPUS_DIR WORKDIR: text extraction against a full indexing run, the
// unchanged re-run, and the command-line program's memory and start-up cost.
#include <fmt/format.h>

#include <iostream>

#include "bench/bench_util.h"
#include "bench/modes.h"
#include "index/sqlite/pdf_index.h"
#include "index/scan.h"
#include "index/sqlite/sqlite.h"
#include "pdf/pdf.h"

namespace kx::bench {

namespace {

// One file's extracted text, held in memory so that replay_writes can repeat the database work
// without touching a PDF. A page's position in `pages` plus one is its page number.
struct FileText {
  std::string path;
  std::string filename;
  std::vector<std::string> pages;
};

// Totals of one pass over the corpus. `bytes` counts the text as UTF-8 bytes, not characters, and
// `failed` counts files, not pages.
struct Extraction {
  long files = 0;
  long failed = 0;
  long pages = 0;
  long empty_pages = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  double cpu = 0;
};

// What the indexer does for each page with OCR off, without the database.
// `keep` receives the texts, for replaying the database writes on their own.
Extraction extract_all(const std::vector<fs::path>& pdfs, std::vector<FileText>* keep = nullptr) {
  Extraction e;
  Stopwatch sw;
  const double cpu0 = thread_cpu_seconds();
  // One document is open at a time. A PdfError ends only the file it occurs in: that file counts
  // as failed, but the pages read before the error stay in the totals and, with `keep`, in the
  // stored texts.
  for (const auto& p : pdfs) {
    ++e.files;
    FileText ft;
    try {
      pdf::Document doc = pdf::Document::open(p);
      const int n = doc.page_count();
      for (int i = 0; i < n; ++i) {
        std::string t = doc.load_page(i).text();
        ++e.pages;
        e.bytes += t.size();
        if (t.empty()) ++e.empty_pages;
        // The move comes after the size and emptiness checks, because a moved-from string no
        // longer holds the text they need.
        if (keep) ft.pages.push_back(std::move(t));
      }
    } catch (const pdf::PdfError&) {
      ++e.failed;
    }
    // A failed file is kept too, with the pages read so far or none, so `keep` gains one entry for
    // each path in `pdfs`.
    if (keep) {
      ft.path = p.string();
      ft.filename = p.filename().string();
      keep->push_back(std::move(ft));
    }
  }
  e.seconds = sw.seconds();
  e.cpu = thread_cpu_seconds() - cpu0;
  return e;
}

// The statements of an indexing run for already extracted texts, `per_commit`
// files to a transaction (the indexer commits every file).
struct Timing {
  double seconds = 0;
  double cpu = 0;
};

// Writes the texts into a fresh database and times it. An empty `fts_statement` leaves the
// creation of the word index to PdfIndex; otherwise the given statement creates it first, which is
// how the prefix variants are compared.
Timing replay_writes(const fs::path& db, const std::vector<FileText>& files, long per_commit,
                     const std::string& fts_statement) {
  remove_database(db);
  // The temporary connection closes at the end of this statement, before PdfIndex opens the same
  // file. It also runs before the stopwatch starts, so a variant's own table creation is not
  // timed.
  if (!fts_statement.empty()) db::Connection(db.string()).exec(fts_statement);
  Stopwatch sw;
  const double cpu0 = thread_cpu_seconds();
  index::PdfIndex idx(db);
  db::Connection c = idx.connect();
  auto find = c.prepare("SELECT id FROM files WHERE path = ?");
  auto ins_file = c.prepare(
      "INSERT INTO files(path, filename, modified_ns, size_bytes, indexed_at, page_count, availability,"
      " last_checked_at) VALUES(?1, ?2, 0, 1, '2024-05-02T10:00:00', ?3, 'online', '2024-05-02T10:00:00')");
  auto ins_page =
      c.prepare("INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES(?1, ?2, ?3, ?4, ?5)");
  // Files in the open transaction; 0 means that none is open and the next file must begin one.
  // With 60 files and `per_commit` 25, commits fall after files 25 and 50, and the commit behind
  // the loop stores the last 10.
  long in_tx = 0;
  for (const auto& f : files) {
    if (in_tx == 0) c.exec("BEGIN IMMEDIATE");
    // The id found is not used; the lookup is there so that its cost counts in the replay.
    find.bind(1, f.path);
    find.run();
    find.reset();
    // SQLite refuses new bindings on a statement that has been stepped but not reset, hence the
    // reset after every run in this loop.
    ins_file.bind(1, f.path).bind(2, f.filename).bind(3, static_cast<int64_t>(f.pages.size()));
    ins_file.run();
    ins_file.reset();
    // Must be read before the page inserts: they go through the same connection and would replace
    // the file's rowid with a page's.
    const int64_t id = c.last_insert_rowid();
    for (size_t i = 0; i < f.pages.size(); ++i) {
      ins_page.bind(1, id).bind(2, static_cast<int64_t>(i + 1)).bind(3, f.filename).bind(4, f.path).bind(5, f.pages[i]);
      ins_page.run();
      ins_page.reset();
    }
    if (++in_tx >= per_commit) {
      c.commit();
      in_tx = 0;
    }
  }
  c.commit();
  return {sw.seconds(), thread_cpu_seconds() - cpu0};
}

// Result and cost of one index_once call, used both for full runs and for re-runs over an existing
// database.
struct Indexing {
  index::IndexRunResult result;
  double seconds = 0;  // opening the index and the run
  double cpu = 0;
};

// Leaves an existing database in place, so the caller decides what is measured: after
// remove_database it is a full run, otherwise a re-run that can skip unchanged files. The clock
// starts before PdfIndex is built, so opening the index counts.
Indexing index_once(const fs::path& db, const fs::path& corpus) {
  Stopwatch sw;
  const double cpu0 = thread_cpu_seconds();
  index::PdfIndex idx(db);
  Indexing out;
  out.result = idx.index_folder(corpus, {}, plain_options());
  out.seconds = sw.seconds();
  out.cpu = thread_cpu_seconds() - cpu0;
  return out;
}

// The full run and the re-runs share this one command line; only the state of the data folder
// makes them differ. The zeros and --no-ocr keep the child comparable with the in-process runs
// without limits, delay or OCR.
std::vector<std::string> cli_index_argv(const fs::path& cli, const fs::path& data, const fs::path& corpus) {
  return {cli.string(), "--data", data.string(), "index", corpus.string(), "--batch-limit", "0",
          "--scan-limit", "0", "--delay-ms", "0", "--no-ocr"};
}

// For display only; run_child gets the vector itself. Arguments with a space are put in single
// quotes, so {"index", "my files"} prints as index 'my files'.
std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + (a.find(' ') != std::string::npos ? "'" + a + "'" : a);
  return s;
}

// Both files are compared because in WAL mode a write can land in the -wal file while the main
// database file stays as it was.
struct DbFiles {
  FileState db, wal;
  bool operator==(const DbFiles&) const = default;
};
DbFiles db_files(const fs::path& db) {
  // `+=` appends to the file name without a separator, giving pdf_index.db-wal; `/=` would name a
  // file inside a folder.
  fs::path wal = db;
  wal += "-wal";
  return {file_state(db), file_state(wal)};
}

}  // namespace

// Runs the stages in a fixed order, since later ones live on earlier results: the passes leave the
// database for the re-runs and the texts for the replay, and the summary reads the figures of all
// of them. Bad arguments or a missing corpus throw; a missed target is only printed and the mode
// still returns 0.
int index_mode(int argc, char** argv) {
  Args args(argc, argv, 2);
  // At least one re-run takes place, even for --repeats 0, so the medians in the summary have a
  // value to work on.
  const long repeats = std::max(1L, args.number("--repeats", 5));
  const fs::path cli = cli_path(args.value("--cli"));
  args.finish();
  if (args.positional().size() != 2) throw std::invalid_argument("index needs CORPUS_DIR and WORKDIR");
  const fs::path corpus = fs::absolute(args.positional()[0]);
  const fs::path work = fs::absolute(args.positional()[1]);
  if (!fs::is_directory(corpus)) throw std::runtime_error("corpus not found: " + corpus.string());
  fs::create_directories(work);

  print_command_line(argc, argv);
  const std::vector<fs::path> pdfs = index::iter_pdf_files(corpus);
  uint64_t corpus_bytes = 0;
  for (const auto& p : pdfs) corpus_bytes += file_state(p).size;
  std::cout << fmt::format("corpus: {} ({} PDF files, {}), MuPDF {}\n", corpus.string(), grouped(pdfs.size()),
                           mib(corpus_bytes), pdf::mupdf_version());

  // Extraction and indexing take turns, so that the first pair shows a cold page
  // cache (if it was cold) and the second pair a warm one for both.
  print_heading("extraction (one thread) against a full indexing run (OCR off, no limits, no delay)");
  const fs::path db = work / "inproc" / "pdf_index.db";
  fs::create_directories(db.parent_path());
  Table t({"pass", "extract s", "cpu s", "pages/s", "index s", "cpu s", "pages/s", "index/extract", "same in cpu",
           "indexed", "db size"});
  Extraction last_e;
  Indexing last_i;
  std::vector<FileText> texts;
  for (int pass = 1; pass <= 2; ++pass) {
    // Only pass 2 keeps the texts, so `texts` holds each file once.
    Extraction e = extract_all(pdfs, pass == 2 ? &texts : nullptr);
    // Without this, pass 2 would meet the index of pass 1 and skip its files instead of writing
    // them.
    remove_database(db);
    Indexing ix = index_once(db, corpus);
    // Both rates divide the extractor's page count, so they differ only by time. With 10 s of
    // extraction and 11.5 s of indexing the ratio column shows 1.15x.
    const double pages = static_cast<double>(e.pages);
    t.row({std::to_string(pass), fixed(e.seconds, 2), fixed(e.cpu, 2), fixed(pages / e.seconds, 0),
           fixed(ix.seconds, 2), fixed(ix.cpu, 2), fixed(pages / ix.seconds, 0), fixed(ix.seconds / e.seconds, 2) + "x",
           fixed(ix.cpu / e.cpu, 2) + "x", grouped(ix.result.indexed) + (ix.result.failed ? " (failed " + grouped(ix.result.failed) + ")" : ""),
           mib(database_bytes(db))});
    // Overwritten in each pass, so after the loop these hold pass 2, which the replay table and
    // the summary use.
    last_e = e;
    last_i = ix;
  }
  t.print();
  std::cout << fmt::format(
      "  {} pages, {} without text (scanned, left to OCR), {} of text; target: index/extract <= 1.20x\n"
      "  (cpu s: CPU time of the one working thread, steadier than wall time on a shared machine)\n",
      grouped(last_e.pages), grouped(last_e.empty_pages), mib(last_e.bytes));

  // Where the time beyond extraction goes: the same rows written without any PDF work.
  print_heading("database writes alone (texts of pass 2 replayed from memory)");
  {
    const std::string no_prefix = fts_statement_with_prefix(work, "");
    const std::string prefix1 = fts_statement_with_prefix(work, "1");
    // A folder of its own, because replay_writes deletes its database and the one from pass 2 is
    // still needed for the re-runs.
    const fs::path replay_db = work / "replay" / "pdf_index.db";
    fs::create_directories(replay_db.parent_path());
    Table w({"variant", "seconds", "cpu s", "pages/s", "db size", "extract + writes", "max(extract, writes)"});
    struct Variant {
      std::string name;
      long per_commit;
      const std::string* statement;  // null: the program's own
    };
    const std::string own = "prefix '" + program_prefix_option(work) + "'";
    for (const Variant& v : {Variant{"as the indexer: 1 file per commit, " + own, 1, nullptr},
                             Variant{"25 files per commit, " + own, 25, nullptr},
                             Variant{"1 file per commit, prefix '1'", 1, &prefix1},
                             Variant{"25 files per commit, prefix '1'", 25, &prefix1},
                             Variant{"1 file per commit, no prefix index", 1, &no_prefix},
                             Variant{"25 files per commit, no prefix index", 25, &no_prefix}}) {
      const Timing tm = replay_writes(replay_db, texts, v.per_commit, v.statement ? *v.statement : std::string());
      // With 10 s of extraction and 4 s of writes the columns show (10 + 4) / 10 = 1.40x and
      // max(10, 4) / 10 = 1.00x: on a second thread, writing costs nothing extra until it takes
      // longer than extracting.
      const double ex = last_e.cpu, wr = tm.cpu;
      w.row({v.name, fixed(tm.seconds, 2), fixed(tm.cpu, 2), fixed(static_cast<double>(last_e.pages) / tm.seconds, 0),
             mib(database_bytes(replay_db)), fixed((ex + wr) / ex, 2) + "x", fixed(std::max(ex, wr) / ex, 2) + "x"});
    }
    remove_database(replay_db);
    w.print();
    std::cout << "  the last two columns, in CPU time relative to extraction alone: writing after extracting\n"
                 "  in one thread, and extracting the next file on a second thread while the last one is written\n";
  }

  print_heading("re-run over the unchanged corpus (in process, fresh PdfIndex each run)");
  // Taken after the last full run and before the first re-run, so any difference later comes from
  // the re-runs.
  const DbFiles before = db_files(db);
  Table r({"run", "seconds", "files/s", "scanned", "indexed", "skipped", "deleted"});
  bool wrote_nothing = true;
  std::vector<double> rerun_s;
  for (long k = 1; k <= repeats; ++k) {
    Indexing ix = index_once(db, corpus);
    rerun_s.push_back(ix.seconds);
    // Once one run has indexed or deleted something, this stays false whatever the later runs do.
    wrote_nothing = wrote_nothing && ix.result.indexed == 0 && ix.result.deleted == 0;
    r.row({std::to_string(k), fixed(ix.seconds, 3), fixed(static_cast<double>(ix.result.scanned) / ix.seconds, 0),
           grouped(ix.result.scanned), grouped(ix.result.indexed), grouped(ix.result.skipped),
           grouped(ix.result.deleted)});
  }
  r.print();
  const DbFiles after = db_files(db);
  std::cout << fmt::format("  database before: {}\n  database after:  {}\n  -wal before:     {}\n  -wal after:      {}\n",
                           describe(before.db), describe(after.db), describe(before.wal), describe(after.wal));
  // "yes" needs both proofs: the counts reported by the runs and the unchanged state of the two
  // files.
  std::cout << fmt::format("  wrote nothing: {} (indexed == 0 and deleted == 0 in every run, database and -wal {})\n",
                           wrote_nothing && before == after ? "yes" : "NO",
                           before == after ? "unchanged" : "CHANGED");
  // This includes the page texts of pass 2, which stay in memory to the end of the function, so it
  // says little about the indexer alone; the child process gives that figure.
  std::cout << fmt::format("  peak RSS of this process so far: {}\n", mib(self_peak_rss()));

  print_heading("command-line program as a child process");
  const fs::path data = work / "cli-data";
  // An emptied data folder makes the first child run a full index; the repeats below then find its
  // result.
  fs::remove_all(data);
  fs::create_directories(data);
  const auto argv_cli = cli_index_argv(cli, data, corpus);
  std::cout << "  $ " << joined(argv_cli) << "\n";
  Table c({"run", "wall s", "files/s", "peak RSS", "exit"});
  ChildRun full = run_child(argv_cli, work / "cli-full.log");
  c.row({"full index", fixed(full.seconds, 2), fixed(static_cast<double>(pdfs.size()) / full.seconds, 0),
         mib(full.peak_rss), std::to_string(full.exit_code)});
  // The reference state for the re-runs, so it has to be read between the full run and the loop.
  const DbFiles cli_before = db_files(data / "pdf_index.db");
  std::vector<double> child_s;
  uint64_t rerun_rss = 0;
  std::string tail;
  for (long k = 1; k <= repeats; ++k) {
    ChildRun again = run_child(argv_cli, work / "cli-rerun.log");
    child_s.push_back(again.seconds);
    rerun_rss = std::max(rerun_rss, again.peak_rss);
    tail = again.output_tail;
    c.row({fmt::format("unchanged {}", k), fixed(again.seconds, 3),
           fixed(static_cast<double>(pdfs.size()) / again.seconds, 0), mib(again.peak_rss),
           std::to_string(again.exit_code)});
  }
  c.print();
  const DbFiles cli_after = db_files(data / "pdf_index.db");
  std::cout << "  output of the full run:\n" << full.output_tail << "  output of the last unchanged run:\n" << tail;
  std::cout << fmt::format("  database and -wal unchanged by the re-runs: {}\n", cli_before == cli_after ? "yes" : "NO");

  print_heading("summary");
  Table s({"figure", "value", "target"});
  s.row({"extraction, pages/s (pass 2)", fixed(static_cast<double>(last_e.pages) / last_e.seconds, 0), ""});
  s.row({"indexing, pages/s (pass 2)", fixed(static_cast<double>(last_e.pages) / last_i.seconds, 0), ""});
  s.row({"indexing / extraction (pass 2)", fixed(last_i.seconds / last_e.seconds, 2) + "x", "<= 1.20x"});
  s.row({"indexing / extraction in CPU time (pass 2)", fixed(last_i.cpu / last_e.cpu, 2) + "x", "<= 1.20x"});
  s.row({"unchanged re-run in process, median s", fixed(median(rerun_s), 3), ""});
  // The time target belongs to a corpus of about 973 files. From 900 to 1100 files it is shown as
  // it stands; with 500 files, say, the row names the corpus size it was set for.
  s.row({"unchanged re-run via CLI incl. start, median s", fixed(median(child_s), 3),
         pdfs.size() >= 900 && pdfs.size() <= 1100 ? "< 0.23 s" : "< 0.23 s at ~973 files"});
  s.row({"peak RSS, CLI full index", mib(full.peak_rss), "<= 150 MB (143.1 MiB)"});
  s.row({"peak RSS, CLI unchanged re-run", mib(rerun_rss), ""});
  s.print();
  return 0;
}

}  // namespace kx::bench
