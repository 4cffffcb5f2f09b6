/*
 * Stands in for the window in builds without one: names the remaining modes and returns failure.
 */
#include <iostream>

#include "app/desktop.h"

namespace kx::app {

int run_desktop(int, char**, const base::Runtime&) {
  std::cerr << "Das Programmfenster ist in diesem Build nicht enthalten. Verfügbar sind der Dienst (--service), "
               "die Update-Installation und die Kommandozeile kestrelynx-cli.\n";
  return 1;
}

}  // namespace kx::app
