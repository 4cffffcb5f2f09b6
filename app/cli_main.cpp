#include "app/startup.h"
#include "app/utf8_argv.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  kx::app::Utf8Argv args(argc, argv);
  return kx::cli::run_cli(args.argc(), args.argv(), [](const std::optional<std::filesystem::path>& data_dir) {
    kx::app::StartupOptions opts;
    opts.base_dir = kx::base::app_base();
    opts.data_dir = data_dir;
    return kx::app::run_startup(opts);
  });
}
