#pragma once
// The lock file through which a run's page helpers take turns with heavy pages
// (ocr/ocr_gate.h), made for one run.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/lock_file.h"
#include "platform/u8path.h"
#include "platform/process.h"

namespace kx::index {

// The run's gate file in the temporary folder, made new (readable by this account only)
// and removed at the end of the run. Without one the helpers read as they did before.
struct OcrGateFile {
  std::filesystem::path path;
  std::unique_ptr<platform::LockFile> file;

  static std::unique_ptr<OcrGateFile> make() {
    static std::atomic<unsigned> made{0};
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto gate = std::make_unique<OcrGateFile>();
      const std::string name = fmt::format("kx-ocr-{}-{}-{}.lock", platform::current_pid(), made++,
                                           std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
      gate->path = dir / platform::u8path(name);
      try {
        gate->file = std::make_unique<platform::LockFile>(gate->path, true);
        return gate;
      } catch (const std::system_error& e) {
        if (attempt == 7) log::warning("OCR-Abstimmung der Lesehilfen nicht möglich: {}", e.what());
      }
    }
    return nullptr;
  }
  ~OcrGateFile() {
    file.reset();
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace kx::index
