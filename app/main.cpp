#include <exception>
#include <iostream>

#include "app/startup.h"
#include "ui/app.h"

int main(int argc, char** argv) {
  try {
    return kx::app::run_program(argc, argv, kx::ui::run_desktop);
  } catch (const std::exception& e) {
    std::cerr << "Start fehlgeschlagen: " << e.what() << "\n";
    return 1;
  }
}
