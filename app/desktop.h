#pragma once
// The desktop mode of the program: the window, or where the build has none, a word
// that says so.
#include "base/config.h"

namespace kx::app {

int run_desktop(int argc, char** argv, const base::Runtime& rt);

}  // namespace kx::app
