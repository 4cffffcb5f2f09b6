#include <exception>
#include <iostream>
#include <string_view>

#include "app/desktop.h"
#include "app/startup.h"
#include "app/utf8_argv.h"
#include "index/extract_helper.h"
#include "platform/child.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Started again by an indexing run to read PDF pages where a crash cannot reach the run.
  if (argc == 2 && std::string_view(argv[1]) == kx::index::kHelperArgument) return kx::index::serve_extraction();
  // The window program has no console on Windows. The service commands are typed into one;
  // the installer mode runs hidden and its caller reads what it writes.
  const bool command =
      argc > 1 && (std::string_view(argv[1]) == "--service" || std::string_view(argv[1]) == "--apply-update");
  if (command) kx::platform::use_parent_console();
  try {
    kx::app::Utf8Argv args(argc, argv);
    return kx::app::run_program(args.argc(), args.argv(), kx::app::run_desktop);
  } catch (const std::exception& e) {
    // A window program that cannot start must say so where its user looks.
    if (command || !kx::platform::in_interactive_session())
      std::cerr << "Start fehlgeschlagen: " << e.what() << "\n";
    else
      kx::platform::show_error_box("Kestrelynx Pro", std::string("Start fehlgeschlagen: ") + e.what());
    return 1;
  }
}
