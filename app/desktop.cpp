/*
 * Gathers what the window needs from the runtime values and starts the window with them. The UI
 * gets a factory rather than finished parts, so the index and the user lists, both on the same
 * database path, come into being when the factory is called.
 */
#include "app/desktop.h"
#include "app/desktop_parts.h"

#include <memory>

#include "net/root_check.h"
#include "net/shares.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/service_control.h"
#include "ui/window/app.h"
#include "ui/dialogs/update_dialog.h"

namespace kx::app {

ui::DesktopParts desktop_parts(const base::Runtime& rt) {
  ui::DesktopParts p;
  p.rt = rt;
  p.idx = std::make_shared<index::PdfIndex>(rt.paths.db_path);
  p.lists = std::make_shared<index::UserLists>(rt.paths.db_path);
  p.open_pdf = ui::open_in_viewer;
  p.root_probe = [](const std::string& path, double timeout) { return net::probe_index_root(path, timeout); };
  p.service_control = service::system_service_control();
  p.service_registration_matches = [] {
    std::error_code ec;
    return platform::service_registration_matches_current_exe(
        platform::kServiceName, std::filesystem::weakly_canonical(platform::executable_path(), ec));
  };
  // Captured by value because the hook is returned inside the parts and may outlive the reference
  // passed in.
  p.update_hooks = [rt] { return ui::system_update_hooks(rt); };
  return p;
}

int run_desktop(int argc, char** argv, const base::Runtime& rt) {
  // The reference capture holds only while this call runs, so the factory must not be kept beyond
  // it.
  return ui::run_desktop(argc, argv, [&rt] { return desktop_parts(rt); });
}

}  // namespace kx::app
