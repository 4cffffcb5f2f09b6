#include "app/startup.h"
#include "platform/u8path.h"

#include <iostream>

#include "base/log.h"
#include "index/paths.h"
#include "platform/child.h"
#include "ocr/ocr.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "service/service_loop.h"
#include "update/installer.h"

namespace kx::app {

using namespace base;

Runtime run_startup(const StartupOptions& options) {
  Runtime rt;
  // 1. Configuration; nothing can be logged yet.
  rt.config = load_config(options.base_dir, options.base_dir);
  // 2. Names, versions and the update endpoint.
  rt.app_name = config_text(rt.config, "app_title");
  rt.update_base_url = update_base_url_from(rt.config);
  rt.update_ca_file = config_text(rt.config, "update_ca_file");
  rt.update_manifest_url = manifest_url_for(rt.update_base_url);
  rt.update_user_agent = user_agent_for(rt.app_name);
  // 3. Data folder.
  fs::path data_dir = options.data_dir ? fs::absolute(*options.data_dir) : options.base_dir / "data";
  fs::create_directories(data_dir);
  // 4. Paths of the data files and the log folder.
  rt.paths = data_paths(options.base_dir, data_dir);
  // A PDF that crashes the PDF library or OCR then ends a helper, not this program.
  if (platform::get_env("KX_EXTRACT_IN_PROCESS") != "1") rt.paths.extract_helper = options.extract_helper;
  fs::create_directories(rt.paths.log_dir);
  // 5. The log.
  log::open(rt.paths.log_file);
  // 6. OCR discovery and environment.
  // The service takes OCR language data only from where administrators install it.
  ocr::Discovery d =
      ocr::configure_tesseract({rt.paths.base_dir, options.service ? fs::path() : rt.paths.data_dir});
  rt.tesseract_exe = d.exe;
  rt.tessdata_dir = d.tessdata;
  // 7.
  log::info("Tesseract-Erkennung: exe={} tessdata={}", d.exe.value_or("nicht gefunden"),
            d.tessdata.value_or("nicht gefunden"));
  return rt;
}

Mode choose_mode(const std::vector<std::string>& args) {
  Mode m;
  if (args.size() >= 5 && args[0] == "--apply-update") {
    m.kind = ModeKind::ApplyUpdate;
    size_t used = 0;
    m.pid = std::stol(args[1], &used);  // throws std::invalid_argument for text
    if (used != args[1].size()) throw std::invalid_argument("Prozessnummer ist keine ganze Zahl: " + args[1]);
    m.source = args[2];
    m.destination = args[3];
    m.restart = args[4] == "1";
    if (args.size() >= 7) {
      m.manifest = args[5];
      m.signature = args[6];
    }
    if (args.size() >= 8) {
      m.relay_pid = std::stol(args[7], &used);
      if (used != args[7].size()) throw std::invalid_argument("Prozessnummer ist keine ganze Zahl: " + args[7]);
    }
    return m;
  }
  if (args.size() >= 2 && args[0] == "--post-update") {
    m.kind = ModeKind::PostUpdate;
    m.backup = args[1];
    return m;
  }
  if (args.size() >= 2 && args[0] == "--service") {
    m.kind = ModeKind::Service;
    m.action = args[1];
    if (args.size() >= 3) m.argument = args[2];
    return m;
  }
  return m;
}

namespace {

// Entry points of the modes. Those whose work is not part of this build say so and fail.
int run_self_update_helper(const Mode& mode) {
  // Started elevated as the installed program itself: it cannot replace its own file, so it
  // continues from a copy that only administrators can change.
  std::error_code ec;
  const fs::path self = fs::weakly_canonical(platform::executable_path(), ec);
  const fs::path destination = fs::weakly_canonical(platform::u8path(mode.destination), ec);
  const fs::path manifest = mode.manifest.empty() ? fs::path() : platform::u8path(mode.manifest);
  const fs::path signature = mode.signature.empty() ? fs::path() : platform::u8path(mode.signature);
  if (index::path_key(self) == index::path_key(destination))
    return update::relay_to_staged_copy(self, mode.pid, platform::u8path(mode.source), destination, manifest,
                                        signature, update::installer_trust(destination), platform::start_detached);
  if (mode.relay_pid > 0) platform::wait_for_process(mode.relay_pid, std::chrono::seconds(45));
  auto services = platform::system_service_manager();
  update::InstallerEnv env = update::system_installer_env(*services, self, destination);
  return update::run_self_update_helper(mode.pid, platform::u8path(mode.source), destination, mode.restart, manifest,
                                       signature, env);
}

void finish_post_update(const Mode& mode, const base::Runtime& rt) {
  update::finish_post_update(platform::u8path(mode.backup), rt.paths.data_dir / "updates");
}

int run_service_command(const Mode& mode, const base::Runtime& rt) {
  return service::run_service_command(mode.action, rt, mode.argument);
}

}  // namespace

int run_program(int argc, char** argv, const DesktopEntry& desktop) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Mode mode = choose_mode(args);
  // The installer runs with administrator or service rights: it touches nothing of the
  // data folder, which the user may change (a link there would lead its writes elsewhere).
  if (mode.kind == ModeKind::ApplyUpdate) return run_self_update_helper(mode);
  StartupOptions opts;
  opts.base_dir = app_base();
  opts.extract_helper = platform::executable_path();
  // The window on another data folder, as the command line takes it: --data DIR.
  if (mode.kind == ModeKind::Desktop) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--data") opts.data_dir = platform::u8path(args[i + 1]);
  }
  opts.service = mode.kind == ModeKind::Service;
  Runtime rt = run_startup(opts);
  switch (mode.kind) {
    case ModeKind::ApplyUpdate:
      return 1;
    case ModeKind::Service:
      return run_service_command(mode, rt);
    case ModeKind::PostUpdate:
      finish_post_update(mode, rt);
      return desktop(argc, argv, rt);
    case ModeKind::Desktop:
      return desktop(argc, argv, rt);
  }
  return 1;
}

}  // namespace kx::app
