#include <exception>
#include <iostream>

#include "app/startup.h"
#include "app/utf8_argv.h"
#include "app/desktop.h"

int main(int argc, char** argv) {
  try {
    kx::app::Utf8Argv args(argc, argv);
    return kx::app::run_program(args.argc(), args.argv(), kx::app::run_desktop);
  } catch (const std::exception& e) {
    std::cerr << "Start fehlgeschlagen: " << e.what() << "\n";
    return 1;
  }
}
