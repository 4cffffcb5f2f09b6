// readers CORPUS WORKDIR: full runs of the command-line program with one reader thread
// against several, on the text corpus (OCR off) and on a folder of scanned pages (OCR
// on), with the memory of the whole process tree; and the pages read in the program
// itself against reading them in the helper process.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "bench/modes.h"
#include "index/scan.h"
#include "index/sqlite/sqlite.h"
#include "platform/process.h"

namespace kx::bench {

namespace {

// An aggregate without GROUP BY gives one row even for an empty table, so the single step needs no
// check and an empty index counts as 0.
long count_pages(const fs::path& db) {
  db::Connection c(db.string());
  auto st = c.prepare("SELECT COUNT(*) FROM pdf_fts");
  st.step();
  return static_cast<long>(st.int64(0));
}

// One configuration to time. The thread count travels as a command-line argument, in_process
// through the environment, so compare() has to handle the two differently.
struct Variant {
  std::string name;
  long threads;
  bool in_process;
};

// Kept as separate arguments rather than one shell string, so paths with spaces need no quoting.
std::vector<std::string> index_argv(const fs::path& cli, const fs::path& data, const fs::path& corpus, long threads,
                                    bool ocr) {
  return {cli.string(), "--data",      data.string(), "index",      corpus.string(), "--batch-limit", "0",
          "--scan-limit", "0",         "--delay-ms",  "0",          "--threads",     std::to_string(threads),
          ocr ? "--ocr" : "--no-ocr"};
}

// Runs each variant `repeats` times, alternating, each into a fresh data folder; prints
// one row per run and returns the best wall time of each variant.
std::vector<double> compare(const std::vector<Variant>& variants, const fs::path& cli, const fs::path& corpus,
                            const fs::path& work, long repeats, bool ocr, long pages) {
  Table t({"variant", "run", "wall s", "pages/s", "peak RSS program", "peak RSS tree", "peak PSS tree", "exit"});
  // Starts above any real duration, so the first run replaces it. The minimum is kept because
  // other load on the machine can only lengthen a run.
  std::vector<double> best(variants.size(), 1e300);
  // Repeats form the outer loop: three variants and two repeats run as 0, 1, 2, 0, 1, 2, so a slow
  // drift of the machine touches all variants instead of just the last.
  for (long k = 1; k <= repeats; ++k)
    for (size_t v = 0; v < variants.size(); ++v) {
      // The folder is reused by later repeats and by the OCR comparison, which shares the work
      // folder. Without the removal a run would find its files already indexed and be timed doing
      // almost nothing.
      const fs::path data = work / fmt::format("data-{}", v);
      fs::remove_all(data);
      fs::create_directories(data);
      // The child inherits this process's environment, so the variable is set just before the
      // start and cleared right after, or the next variant would be started with it too.
      platform::set_env("KX_EXTRACT_IN_PROCESS", variants[v].in_process ? "1" : "");
      ChildRun r = run_child(index_argv(cli, data, corpus, variants[v].threads, ocr), work / "run.log");
      platform::set_env("KX_EXTRACT_IN_PROCESS", "");
      // A failing run does not end the comparison; its last output is shown here and its code
      // lands in the exit column.
      if (r.exit_code != 0) std::cout << r.output_tail;
      best[v] = std::min(best[v], r.seconds);
      t.row({variants[v].name, std::to_string(k), fixed(r.seconds, 2), fixed(static_cast<double>(pages) / r.seconds, 0),
             mib(r.peak_rss), mib(r.tree_rss), mib(r.tree_pss), std::to_string(r.exit_code)});
    }
  t.print();
  return best;
}

}  // namespace

int readers_mode(int argc, char** argv) {
  Args args(argc, argv, 2);
  const long cores = static_cast<long>(platform::usable_cores());
  // Values below 1 are raised to 1; without the option, every usable core gets a reader.
  const long threads = std::max(1L, args.number("--threads", cores));
  const long repeats = std::max(1L, args.number("--repeats", 2));
  const long ocr_files = std::max(0L, args.number("--ocr-files", 12));
  const fs::path cli = cli_path(args.value("--cli"));
  const std::string only = args.value("--only").value_or("");
  // Has to follow the last option read, since it rejects options that nobody has asked for by
  // then.
  args.finish();
  // Checked here because the two parts below each test only for the other's name: a mistyped value
  // would silently run both.
  if (!only.empty() && only != "text" && only != "ocr") throw std::invalid_argument("--only takes text or ocr");
  if (args.positional().size() != 2) throw std::invalid_argument("readers needs CORPUS_DIR and WORKDIR");
  const fs::path corpus = fs::absolute(args.positional()[0]);
  const fs::path work = fs::absolute(args.positional()[1]);
  if (!fs::is_directory(corpus)) throw std::runtime_error("corpus not found: " + corpus.string());
  fs::create_directories(work);
  print_command_line(argc, argv);
  std::cout << fmt::format("{} cores; `kestrelynx-cli index DIR --delay-ms 0 --threads N`, a fresh data folder"
                           " each run\n",
                           cores);

  if (only != "ocr") {
    // The page count as the index holds it, from a first run.
    long pages = 0;
    {
      const fs::path data = work / "count";
      fs::remove_all(data);
      fs::create_directories(data);
      // An untimed run that supplies the page count for pages/s. Unlike a failure in compare(),
      // one here aborts, as no rate could be worked out.
      ChildRun r = run_child(index_argv(cli, data, corpus, threads, false), work / "count.log");
      if (r.exit_code != 0) throw std::runtime_error("the first run failed:\n" + r.output_tail);
      pages = count_pages(data / "pdf_index.db");
    }
    const auto files = static_cast<long long>(index::iter_pdf_files(corpus).size());
    print_heading(fmt::format("text corpus, OCR off: {} PDF files, {} pages", grouped(files), grouped(pages)));
    const auto text = compare({{"1 reader", 1, false},
                               {fmt::format("{} readers", threads), threads, false},
                               {fmt::format("{} readers, read in the program", threads), threads, true}},
                              cli, corpus, work, repeats, false, pages);
    // Results come in the order of the variants above. Bests of 40, 25 and 20 s print as 1.60x
    // faster and a helper cost of +25.0 %.
    std::cout << fmt::format(
        "  best of each: {:.2f} s / {:.2f} s / {:.2f} s; {} readers {:.2f}x faster than 1; helper processes cost "
        "{:+.1f} %\n  targets: at most 25 s and 150 MB with {} readers\n",
        text[0], text[1], text[2], threads, text[0] / text[1], 100.0 * (text[1] / text[2] - 1.0), threads);
  }

  if (ocr_files > 0 && only != "text") {
    const fs::path scans = work / fmt::format("scans-{}", ocr_files);
    // The marker is written only after generation returns, so an interrupted set is wiped and
    // built again. The folder name carries just the file count: after a change to the options
    // below, an existing set stays in use until it is deleted.
    if (!fs::exists(scans / ".complete")) {
      fs::remove_all(scans);
      CorpusOptions o;
      o.files = ocr_files;
      o.min_pages = 1;
      o.max_pages = 2;
      o.scanned_share = 1.0;
      o.seed = 11;
      generate_corpus(scans, o);
      std::ofstream(scans / ".complete") << "\n";
    }
    const fs::path data = work / "count-scans";
    fs::remove_all(data);
    fs::create_directories(data);
    ChildRun r = run_child(index_argv(cli, data, scans, threads, true), work / "count.log");
    if (r.exit_code != 0) throw std::runtime_error("the first OCR run failed:\n" + r.output_tail);
    // Files hold one or two pages, so the total is taken from the index rather than derived from
    // the file count.
    const long scan_pages = count_pages(data / "pdf_index.db");
    print_heading(fmt::format("scanned pages, OCR on: {} PDF files, {} pages", ocr_files, scan_pages));
    const auto ocr = compare({{"1 reader", 1, false}, {fmt::format("{} readers", threads), threads, false}}, cli,
                             scans, work, repeats, true, scan_pages);
    std::cout << fmt::format(
        "  best of each: {:.2f} s / {:.2f} s; {} readers {:.2f}x faster than 1 (target: 1.7x on 2 cores)\n", ocr[0],
        ocr[1], threads, ocr[0] / ocr[1]);
  }
  // The targets are only printed, never enforced; a missed one still ends with 0.
  return 0;
}

}  // namespace kx::bench
