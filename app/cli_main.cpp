#include <string_view>

#include "app/startup.h"
#include "app/utf8_argv.h"
#include "cli/commands.h"
#include "index/extract_helper.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Started again by an indexing run to read PDF pages where a crash cannot reach the run.
  if (argc == 2 && std::string_view(argv[1]) == kx::index::kHelperArgument) return kx::index::serve_extraction();
  kx::app::Utf8Argv args(argc, argv);
  return kx::cli::run_cli(args.argc(), args.argv(), [](const std::optional<std::filesystem::path>& data_dir) {
    kx::app::StartupOptions opts;
    opts.base_dir = kx::base::app_base();
    opts.extract_helper = kx::platform::executable_path();
    opts.data_dir = data_dir;
    return kx::app::run_startup(opts);
  });
}
