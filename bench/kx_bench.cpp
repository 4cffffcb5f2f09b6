// kx-bench MODE ...: measurements of extraction, indexing, OCR and search.
#include <cstring>
#include <iostream>

#include "bench/bench_util.h"
#include "bench/modes.h"

namespace {

// Dispatches one benchmark mode per process: main compares the first argument with the known mode
// names and hands the whole command line to the matching function, whose return value becomes the
// exit code. Bad usage ends in 2 with this help text, and other failures reported as exceptions
// end in 1.
void usage() {
  std::cerr << "usage:\n"
               "  kx-bench index CORPUS_DIR WORKDIR [--repeats N] [--cli PATH]\n"
               "  kx-bench ocr CORPUS_DIR [--pages N] [--threads N] [--lang deu+eng]\n"
               "  kx-bench search WORKDIR [--rows N] [--runs N] [--no-prefix-index | --prefix-index SPEC] [--rebuild]\n"
               "      [--word-parts]\n"
               "  kx-bench unchanged-files WORKDIR [--files N] [--repeats N] [--cli PATH]\n"
               "  kx-bench joined-words DATABASE\n"
               "  kx-bench readers CORPUS_DIR WORKDIR [--threads N] [--repeats N] [--ocr-files N]\n"
               "      [--only text|ocr] [--cli PATH]\n"
               "  kx-bench limit CORPUS_DIR WORKDIR [--rounds N] [--ocr] [--cli PATH] [--mutool PATH]\n"
               "  kx-bench team-search --dsn DSN [--rows N] [--runs N] [--rebuild]\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  const char* mode = argv[1];
  // Progress goes to stderr; unbuffered figures keep both in order when teed to a file.
  std::cout << std::unitbuf;
  // Tested before the try block, so an exception leaving the child entry point is not turned into
  // exit code 1 or 2 here. The help text does not list this mode.
  if (!std::strcmp(mode, kx::bench::kMeasureChild)) return kx::bench::measure_child_main(argc, argv);
  try {
    if (!std::strcmp(mode, "index")) return kx::bench::index_mode(argc, argv);
    if (!std::strcmp(mode, "ocr")) return kx::bench::ocr_mode(argc, argv);
    if (!std::strcmp(mode, "search")) return kx::bench::search_mode(argc, argv);
    if (!std::strcmp(mode, "unchanged-files")) return kx::bench::unchanged_files_mode(argc, argv);
    if (!std::strcmp(mode, "joined-words")) return kx::bench::joined_words_mode(argc, argv);
    if (!std::strcmp(mode, "readers")) return kx::bench::readers_mode(argc, argv);
    if (!std::strcmp(mode, "limit")) return kx::bench::limit_mode(argc, argv);
#ifdef KX_HAVE_POSTGRES
    // Without KX_HAVE_POSTGRES this name matches nothing and ends like an unknown mode, with the
    // help text and 2.
    if (!std::strcmp(mode, "team-search")) return kx::bench::team_search_mode(argc, argv);
#endif
  } catch (const std::invalid_argument& e) {
    // This handler has to precede the one for std::exception, its base class, which would
    // otherwise take these errors and return 1. The standard number parsers throw this type for
    // text that is no number, but std::out_of_range for one that does not fit, which ends below.
    std::cerr << "kx-bench: " << e.what() << "\n";
    usage();
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "kx-bench: " << e.what() << "\n";
    return 1;
  }
  usage();
  return 2;
}
