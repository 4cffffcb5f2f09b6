#include <exception>
#include <iostream>

#include "app/startup.h"
#include "app/desktop.h"

int main(int argc, char** argv) {
  try {
    return kx::app::run_program(argc, argv, kx::app::run_desktop);
  } catch (const std::exception& e) {
    std::cerr << "Start fehlgeschlagen: " << e.what() << "\n";
    return 1;
  }
}
