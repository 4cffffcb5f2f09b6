#include <chrono>
#include <fstream>
#include <iterator>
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
  // Readers (virus scanners, the other process's status read) mostly hold a file for a
  // millisecond or two, so the first tries come soon; a scanner busy with a large file
  // gets the rest of the second.
  static constexpr int kPausesMs[] = {5, 20, 75, 250, 650};
  int err = 0;
  for (int attempt = 0;; ++attempt) {
    refused = false;
    err = step ? step(from, to, refused) : replace_file(from, to, refused);
    if (err == 0 || !refused || attempt == static_cast<int>(std::size(kPausesMs))) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPausesMs[attempt]));
  }
}

int write_replacing(const std::filesystem::path& target, std::string_view text, bool& refused) {
  refused = false;
  std::filesystem::path tmp = target;
  tmp += "." + std::to_string(current_pid()) + "." + std::to_string(current_thread_id()) + ".tmp";
  bool written = false;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.flush();
      written = static_cast<bool>(out);
    }
  }
  const int err = written ? replace_file_retrying(tmp, target, refused) : kWriteFailed;
  if (err != 0) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  return err;
}

}  // namespace kx::platform
