#include "app/startup.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  return kx::cli::run_cli(argc, argv, [](const std::optional<std::filesystem::path>& data_dir) {
    kx::app::StartupOptions opts;
    opts.base_dir = kx::base::app_base();
    opts.data_dir = data_dir;
    return kx::app::run_startup(opts);
  });
}
