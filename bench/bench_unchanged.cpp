// unchanged-files WORKDIR --files N: the cost of a run that finds nothing to do.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "bench/bench_util.h"
#include "bench/modes.h"
#include "index/sqlite/pdf_index.h"
#include "tests/support/pdf_builder.h"

namespace kx::bench {

namespace {

// Measures how fast an indexing run gets through a folder in which nothing has changed, and checks
// that such a run leaves the database alone. write_files() lays out numbered copies of one small
// PDF, and a first run indexes them; both are kept under the work folder and reused while the
// marker is there. The re-runs then go through PdfIndex in this process and through the
// command-line program as a child. The state of the database files is taken before the first
// re-run and again after the last.
constexpr long kFilesPerFolder = 100;
constexpr long kSubfolders = 10;

// One small text PDF, copied with its number patched in place: the digits keep
// their length, so the cross-reference offsets stay right.
void write_files(const fs::path& dir, long count) {
  // Seven digits, the same width as the numbers patched in below, which holds for up to 10,000,000
  // files.
  const std::string number_mark = "0000000";
  const std::string pdf = testkit::build_pdf({testkit::PageSpec{{"Beleg " + number_mark + " · Eingangsstempel Müller"}, false}});
  // Works as long as the page text stands uncompressed in the PDF; otherwise the mark is not found
  // and the run stops here.
  const size_t at = pdf.find(number_mark);
  if (at == std::string::npos) throw std::runtime_error("number mark missing in the PDF");
  std::string bytes = pdf;
  fs::path folder;
  for (long i = 0; i < count; ++i) {
    // File 1234 has leaf 1234 / 100 = 12 and so lands in "Ablage 001/Fach 2" as Beleg_0001234.pdf.
    // A new folder is made at each hundredth file, starting with file 0.
    const long leaf = i / kFilesPerFolder;
    if (i % kFilesPerFolder == 0) {
      folder = dir / fmt::format("Ablage {:03d}", leaf / kSubfolders) / fmt::format("Fach {}", leaf % kSubfolders);
      fs::create_directories(folder);
    }
    const std::string digits = fmt::format("{:07d}", i);
    // The same buffer serves all files: each number overwrites the one before it in full.
    bytes.replace(at, digits.size(), digits);
    const fs::path file = folder / fmt::format("Beleg_{:07d}.pdf", i);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    // The result of fclose counts too, because buffered bytes may reach the disk only then and a
    // full disk can first show up there.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
      throw std::runtime_error("cannot write " + file.string());
    if ((i + 1) % 10000 == 0) std::cerr << fmt::format("\r  {} / {} files", grouped(i + 1), grouped(count)) << std::flush;
  }
  if (count >= 10000) std::cerr << "\n";
}

}  // namespace

int unchanged_files_mode(int argc, char** argv) {
  Args args(argc, argv, 2, {"--rebuild"});
  const long count = std::max(1L, args.number("--files", 100000));
  const long repeats = std::max(1L, args.number("--repeats", 3));
  const bool rebuild = args.flag("--rebuild");
  const fs::path cli = cli_path(args.value("--cli"));
  args.finish();
  if (args.positional().size() != 1) throw std::invalid_argument("unchanged-files needs WORKDIR");
  const fs::path base = fs::absolute(args.positional()[0]) / fmt::format("unchanged-{}", count);
  const fs::path files = base / "files";
  const fs::path data = base / "data";
  const fs::path db = data / "pdf_index.db";
  const fs::path marker = base / "ready";

  print_command_line(argc, argv);
  if (rebuild || !fs::exists(marker)) {
    print_heading(fmt::format("creating {} one-page PDFs and indexing them once", grouped(count)));
    // Takes the marker away together with the files and the database, so a preparation that breaks
    // off is started over next time.
    fs::remove_all(base);
    fs::create_directories(data);
    Stopwatch sw;
    write_files(files, count);
    std::cout << fmt::format("  written in {:.1f} s\n", sw.seconds());
    // This index object ends with the block, before the file states are taken below.
    index::PdfIndex idx(db);
    Stopwatch ix;
    auto r = idx.index_folder(files, {}, plain_options());
    std::cout << fmt::format("  first run: {} indexed, {} failed, {:.1f} s ({:.0f} files/s)\n", grouped(r.indexed),
                             grouped(r.failed), ix.seconds(), static_cast<double>(r.indexed) / ix.seconds());
    // A file left out here would be picked up by the re-runs, which would then no longer measure a
    // run with nothing to do.
    if (r.indexed != count) throw std::runtime_error("the first run did not index every file");
    std::ofstream(marker) << "indexed\n";
  } else {
    std::cout << "reusing " << base.string() << "\n";
  }

  fs::path wal = db;
  wal += "-wal";
  // In write-ahead mode a change goes to the -wal file first, so the database file alone could
  // look untouched after a write.
  const FileState db_before = file_state(db), wal_before = file_state(wal);

  print_heading("unchanged re-run in process (fresh PdfIndex each run; OCR off, no limits, no delay)");
  Table t({"run", "seconds", "files/s", "scanned", "indexed", "skipped", "deleted"});
  std::vector<double> rates;
  bool wrote_nothing = true;
  for (long k = 1; k <= repeats; ++k) {
    Stopwatch sw;
    // Created after the stopwatch starts, so opening the index is part of the time.
    index::PdfIndex idx(db);
    auto r = idx.index_folder(files, {}, plain_options());
    const double s = sw.seconds();
    rates.push_back(static_cast<double>(r.scanned) / s);
    wrote_nothing = wrote_nothing && r.indexed == 0 && r.deleted == 0;
    t.row({std::to_string(k), fixed(s, 2), fixed(rates.back(), 0), grouped(r.scanned), grouped(r.indexed),
           grouped(r.skipped), grouped(r.deleted)});
  }
  t.print();
  // A peak covers the whole life of the process, so it includes the preparation when that took
  // place in the same call.
  std::cout << fmt::format("  peak RSS of this process: {}\n", mib(self_peak_rss()));

  print_heading("unchanged re-run of the command-line program as a child process");
  const std::vector<std::string> argv_cli = {cli.string(), "--data", data.string(), "index", files.string(),
                                             "--batch-limit", "0", "--scan-limit", "0", "--delay-ms", "0", "--no-ocr"};
  std::string shown;
  for (const auto& a : argv_cli) shown += (shown.empty() ? "" : " ") + a;
  std::cout << "  $ " << shown << "\n";
  Table c({"run", "wall s", "files/s", "peak RSS", "exit"});
  std::vector<double> child_rates;
  std::string tail;
  // At most two child runs, even with more repeats: the default of 3 gives 2 here.
  for (long k = 1; k <= std::min(repeats, 2L); ++k) {
    ChildRun run = run_child(argv_cli, base / "cli-rerun.log");
    // The wall time includes the start of the program, and the rate takes the known number of
    // files rather than a figure from its output.
    child_rates.push_back(static_cast<double>(count) / run.seconds);
    tail = run.output_tail;
    c.row({std::to_string(k), fixed(run.seconds, 2), fixed(child_rates.back(), 0), mib(run.peak_rss),
           std::to_string(run.exit_code)});
  }
  c.print();
  std::cout << "  output of the last run:\n" << tail;
  const FileState db_after = file_state(db), wal_after = file_state(wal);
  // Covers the in-process and the child runs together. The closing "yes" needs this as well as the
  // counters of the in-process runs, which must show nothing indexed and nothing deleted.
  const bool same = db_before == db_after && wal_before == wal_after;
  std::cout << fmt::format("  wrote nothing: {} (database {}, -wal {})\n", wrote_nothing && same ? "yes" : "NO",
                           db_before == db_after ? "unchanged" : "CHANGED",
                           wal_before == wal_after ? "unchanged" : "CHANGED");

  print_heading("summary");
  Table s({"figure", "value", "target"});
  s.row({"unchanged files/s in process, median", fixed(median(rates), 0), ">= 20,000"});
  s.row({"unchanged files/s via CLI incl. start, median", fixed(median(child_rates), 0), ">= 20,000"});
  s.print();
  return 0;
}

}  // namespace kx::bench
