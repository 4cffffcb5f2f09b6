// limit CORPUS WORKDIR: the full index by the command-line program against the bare text
// extraction of the same files by MuPDF's own tool on two processes, alternating, so
// that the ratio holds on any machine; with the CPU use of each and the peak memory of
// the program's whole process tree.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "bench/bench_util.h"
#include "bench/modes.h"
#include "platform/process.h"

namespace kx::bench {

namespace {

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string percent_of_cores(const ChildRun& r, long cores) {
  return fmt::format("{:.0f} % of {}", 100.0 * r.cpu_seconds / r.seconds, 100 * cores);
}

}  // namespace

int limit_mode(int argc, char** argv) {
  Args args(argc, argv, 2, {"--ocr"});
  const long rounds = std::max(1L, args.number("--rounds", 2));
  const bool ocr = args.flag("--ocr");
  const fs::path cli = cli_path(args.value("--cli"));
  const std::string tool = args.value("--mutool").value_or("mutool");
  args.finish();
  if (args.positional().size() != 2) throw std::invalid_argument("limit needs CORPUS_DIR and WORKDIR");
  const fs::path corpus = fs::absolute(args.positional()[0]);
  const fs::path work = fs::absolute(args.positional()[1]);
  if (!fs::is_directory(corpus)) throw std::runtime_error("corpus not found: " + corpus.string());
  fs::create_directories(work);
  const long cores = static_cast<long>(platform::usable_cores());
  const fs::path data = work / "data";

  const std::string extract_cmd = fmt::format(
      "find {} -name '*.pdf' -print0 | xargs -0 -P2 -n8 {} draw -q -F txt -o /dev/null", quoted(corpus), tool);
  const std::vector<std::string> extract_argv = {"/bin/sh", "-c", extract_cmd};
  const std::vector<std::string> index_argv = {
      cli.string(),    "--data",        data.string(), "index",      corpus.string(), "--batch-limit", "0",
      "--scan-limit",  "0",             "--delay-ms",  "0",          ocr ? "--ocr" : "--no-ocr"};

  print_command_line(argc, argv);
  std::cout << fmt::format("{} cores\n  extraction: {}\n  index:      {} (a fresh data folder each round)\n", cores,
                           extract_cmd, fmt::join(index_argv, " "));
  print_heading("alternating rounds");
  Table t({"round", "extraction s", "cpu", "index s", "cpu", "index/extraction", "tree peak", "program",
           "largest helper", "exit"});
  double best_extract = 1e300, best_index = 1e300;
  uint64_t tree_peak = 0;
  for (long k = 1; k <= rounds; ++k) {
    const ChildRun e = run_child(extract_argv, work / "extract.log");
    // 123 is xargs saying that mutool complained about some file: real corpora hold files
    // with faults that both readers get past, and the time still counts.
    if (e.exit_code != 0 && e.exit_code != 123)
      throw std::runtime_error("the extraction failed (is mupdf-tools installed?):\n" + e.output_tail);
    if (e.exit_code == 123 && k == 1) std::cout << "  (mutool reported faults in some files and read on)\n";
    fs::remove_all(data);
    fs::create_directories(data);
    const ChildRun i = run_child(index_argv, work / "index.log");
    if (i.exit_code != 0) std::cout << i.output_tail;
    best_extract = std::min(best_extract, e.seconds);
    best_index = std::min(best_index, i.seconds);
    tree_peak = std::max(tree_peak, i.tree_anon);
    t.row({std::to_string(k), fixed(e.seconds, 2), percent_of_cores(e, cores), fixed(i.seconds, 2),
           percent_of_cores(i, cores), fixed(i.seconds / e.seconds, 2) + "x", mib(i.tree_anon), mib(i.program_anon),
           mib(i.helper_anon), std::to_string(i.exit_code)});
  }
  t.print();
  std::cout << "  memory: anonymous resident memory (mapped files such as the database not counted), sampled every\n"
               "  20 ms; tree = the program and all its children summed at the same moment\n";

  // The run that finds nothing to do, on the index of the last round.
  const ChildRun again = run_child(index_argv, work / "again.log");

  print_heading("summary");
  Table s({"figure", "value", "target"});
  s.row({"index / extraction, best of each", fixed(best_index / best_extract, 2) + "x",
         ocr ? "none: the extraction reads no scanned page" : "<= 1.10x"});
  s.row({"tree peak memory, highest round", mib(tree_peak), ocr ? "<= 180 MB (171.7 MiB)" : "<= 150 MB (143.1 MiB)"});
  s.row({"unchanged re-run incl. start, s", fixed(again.seconds, 3), "about 0.1"});
  s.print();
  return 0;
}

}  // namespace kx::bench
