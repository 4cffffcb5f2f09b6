#pragma once
// The desktop program's parts, put together in one place.
#include "base/config.h"
#include "ui/window/window_context.h"

namespace kx::app {

// The index, the viewer, the probe, the service manager and the update hooks as the
// running program has them, each built once and handed to the window.
ui::DesktopParts desktop_parts(const base::Runtime& rt);

}  // namespace kx::app
