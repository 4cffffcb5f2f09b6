/*
 * Repeats remove_shared_if while the file is Busy, up to 200 times 10 ms apart, and returns its
 * answer for the first other state; Missing therefore gives false at once.
 */
#include "platform/shared_file.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/u8path.h"

namespace kx::platform {

bool remove_shared_patiently(const std::filesystem::path& file,
                             const std::function<bool(const std::string& text)>& remove_it) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const SharedRemoval r = remove_shared_if(file, remove_it);
    if (r.read.state != SharedState::Busy) return r.removed;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("Datei bleibt belegt: " + u8text(file));
}

}  // namespace kx::platform
