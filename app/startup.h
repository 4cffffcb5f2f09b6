#pragma once
// What every process does before it looks at its command line, and the choice of mode.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"

namespace kx::app {

namespace fs = std::filesystem;
using base::Runtime;

struct StartupOptions {
  fs::path base_dir;                  // folder of the executable
  std::optional<fs::path> data_dir;   // the CLI's --data: the data folder itself
  bool service = false;               // the service's start: no OCR data from the data folder
  // A program that reads PDF pages when started with "--extract-helper" (the real
  // executables name themselves); empty: indexing reads pages in its own process.
  fs::path extract_helper;
};

// Configuration, version and update values, data folder and log folder, the log,
// OCR discovery with its log line. Throws when the data or log folder cannot be made.
Runtime run_startup(const StartupOptions& options);

enum class ModeKind { ApplyUpdate, PostUpdate, Service, Desktop };

struct Mode {
  ModeKind kind = ModeKind::Desktop;
  long pid = 0;               // ApplyUpdate
  std::string source;         // ApplyUpdate
  std::string destination;    // ApplyUpdate
  bool restart = false;       // ApplyUpdate: true exactly for the text "1"
  std::string manifest;       // ApplyUpdate: the signed update.json handed over (empty: refused)
  std::string signature;      // ApplyUpdate: its detached signature
  long relay_pid = 0;         // ApplyUpdate: the elevated program that handed on to this copy
  std::string backup;         // PostUpdate
  std::string action;         // Service
  std::string argument;       // Service: what follows the action ("install": the desktop users' group)
};

// The mode chosen by the arguments after the program path, checked in the order
// installer, post-update, service, desktop. Throws std::invalid_argument when the
// installer's pid is not a whole number.
Mode choose_mode(const std::vector<std::string>& args);

// The desktop mode's entry (the window lives outside the core library).
using DesktopEntry = std::function<int(int argc, char** argv, const Runtime& rt)>;

// Runs the program: start-up, then the mode. Returns the process result.
int run_program(int argc, char** argv, const DesktopEntry& desktop);

}  // namespace kx::app
