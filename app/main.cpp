#include <exception>
#include <iostream>
#include <string_view>

#include "app/desktop.h"
#include "app/startup.h"
#include "app/utf8_argv.h"
#include "index/extract_helper.h"

int main(int argc, char** argv) {
  // Started again by an indexing run to read PDF pages where a crash cannot reach the run.
  if (argc == 2 && std::string_view(argv[1]) == kx::index::kHelperArgument) return kx::index::serve_extraction();
  try {
    kx::app::Utf8Argv args(argc, argv);
    return kx::app::run_program(args.argc(), args.argv(), kx::app::run_desktop);
  } catch (const std::exception& e) {
    std::cerr << "Start fehlgeschlagen: " << e.what() << "\n";
    return 1;
  }
}
