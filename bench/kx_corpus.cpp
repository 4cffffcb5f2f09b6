// kx-corpus OUT_DIR FILES PAGES SCANNED_SHARE SEED
//   PAGES is a range such as 1-60 (or one number); SCANNED_SHARE a fraction (0.03) or percentage (3%).
#include <fmt/format.h>

#include <iostream>

#include "bench/bench_util.h"
#include "bench/corpus.h"

namespace {

// Turns five positional arguments into corpus options, generates the corpus and prints its totals
// with the elapsed time. All parsing and range checks finish before generation starts, and a
// failure in them prints the reason and this help text and returns 2. Progress goes to stderr, so
// the summary on stdout stays separate.
void usage() {
  std::cerr << "usage: kx-corpus OUT_DIR FILES PAGES SCANNED_SHARE SEED\n"
               "  e.g. kx-corpus bench-out/corpus 973 1-60 0.03 1\n";
}

// Both spellings give the same fraction: "3%" loses its sign, parses as 3 and is divided to 0.03.
// A plain "3" is not taken as a percentage and fails the range check.
double parse_share(std::string s) {
  bool percent = !s.empty() && s.back() == '%';
  if (percent) s.pop_back();
  size_t used = 0;
  double v = std::stod(s, &used);
  // std::stod stops quietly at the first character it cannot use, so "0.03x" would pass as 0.03
  // without this comparison (4 characters used of 5).
  if (used != s.size()) throw std::invalid_argument("share: " + s);
  if (percent) v /= 100.0;
  if (v < 0 || v > 1) throw std::invalid_argument("share must lie between 0 and 1");
  return v;
}

void progress(long done, long total) {
  // The carriage return rewrites the same line. With 973 files it is updated at 50, 100 and so on
  // to 950, then at 973, where the line break ends it.
  if (done % 50 == 0 || done == total) std::cerr << fmt::format("\r  {} / {} files", done, total) << std::flush;
  if (done == total) std::cerr << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    usage();
    return 2;
  }
  kx::bench::CorpusOptions o;
  try {
    o.files = std::stol(argv[2]);
    std::string pages = argv[3];
    auto dash = pages.find('-');
    o.min_pages = std::stoi(pages.substr(0, dash));
    // "1-60" has its dash at 1 and splits into 1 and 60. Without a dash, find returns npos, the
    // substr above takes the whole text, and both limits become that number.
    o.max_pages = dash == std::string::npos ? o.min_pages : std::stoi(pages.substr(dash + 1));
    o.scanned_share = parse_share(argv[4]);
    o.seed = std::stoull(argv[5]);
    // Thrown inside the try so that range errors share the handler below. Zero files is accepted,
    // which is why the summary guards its divisions.
    if (o.files < 0 || o.min_pages < 1 || o.max_pages < o.min_pages) throw std::invalid_argument("range");
  } catch (const std::exception& e) {
    std::cerr << "invalid argument (" << e.what() << ")\n";
    usage();
    return 2;
  }
  kx::bench::print_command_line(argc, argv);
  kx::bench::Stopwatch sw;
  auto sum = kx::bench::generate_corpus(argv[1], o, progress);
  std::cout << fmt::format("{} PDF files, {} pages ({} scanned, {:.2f} %), {:.1f} pages per file, {}, {:.1f} s\n",
                           sum.files, sum.pages, sum.scanned_pages,
                           sum.pages ? 100.0 * static_cast<double>(sum.scanned_pages) / static_cast<double>(sum.pages) : 0.0,
                           sum.files ? static_cast<double>(sum.pages) / static_cast<double>(sum.files) : 0.0,
                           kx::bench::mib(sum.bytes), sw.seconds());
  return 0;
}
