/*
 * Always returns true yet fills `why`, so only the result tells success.
 */
#ifdef _WIN32
#include "platform/sandbox.h"

namespace kx::platform {

bool confine_reader(std::string& why) {
  why = "Unter Windows wird die Lesehilfe beim Start eingeschränkt";
  return true;
}

}  // namespace kx::platform
#endif
