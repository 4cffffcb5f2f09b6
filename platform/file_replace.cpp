#include <chrono>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace kx::platform {

namespace {
std::mutex g_step_mutex;
ReplaceStep g_step;
}  // namespace

void set_replace_step(ReplaceStep step) {
  std::lock_guard lock(g_step_mutex);
  g_step = std::move(step);
}

int replace_file_retrying(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused) {
  ReplaceStep step;
  {
    std::lock_guard lock(g_step_mutex);
    step = g_step;
  }
  int err = 0;
  // Readers (virus scanners, the other process's status read) hold files only briefly.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    refused = false;
    err = step ? step(from, to, refused) : replace_file(from, to, refused);
    if (err == 0 || !refused) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  return err;
}

}  // namespace kx::platform
