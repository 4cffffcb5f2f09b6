#include "ocr/ocr_gate.h"

#include <thread>

#include "platform/lock_file.h"

namespace kx::ocr {

namespace {

constexpr unsigned kEngines = 0;
constexpr unsigned kWaiting = 1;
constexpr std::chrono::milliseconds kPoll{20};

std::unique_ptr<OcrGate> g_gate;

// Tries `attempt` every few milliseconds until it succeeds or `longest` has passed.
template <class F>
bool keep_trying(std::chrono::milliseconds longest, F attempt) {
  const auto until = std::chrono::steady_clock::now() + longest;
  for (;;) {
    if (attempt()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

OcrGate::OcrGate(const std::filesystem::path& file, std::chrono::milliseconds longest_wait)
    : file_(std::make_unique<platform::LockFile>(file, false)), longest_wait_(longest_wait) {}

OcrGate::~OcrGate() = default;

bool OcrGate::heavy_elsewhere() noexcept {
  if (waiting_) return false;  // only one helper waits at a time, and that is this one
  if (!file_->try_lock(kWaiting, false)) return true;
  file_->unlock(kWaiting);
  return false;
}

bool OcrGate::engine_in_now() noexcept {
  if (engine_ || heavy_) return true;  // a heavy page holds the engines byte alone already
  if (heavy_elsewhere()) return false;
  // Between the look at the waiting byte and this one a heavy page may have begun.
  engine_ = file_->try_lock(kEngines, false);
  return engine_;
}

bool OcrGate::engine_in() noexcept {
  return keep_trying(longest_wait_, [&] { return engine_in_now(); });
}

void OcrGate::engine_out() noexcept {
  if (!engine_) return;
  file_->unlock(kEngines);
  engine_ = false;
}

bool OcrGate::heavy_begin() noexcept {
  if (heavy_) return true;
  heavy_ = true;
  engine_out();
  // One heavy page at a time: a second one waits here as the engines do.
  waiting_ = keep_trying(longest_wait_, [&] { return file_->try_lock(kWaiting, true); });
  alone_ = waiting_ && keep_trying(longest_wait_, [&] { return file_->try_lock(kEngines, true); });
  return alone_;
}

void OcrGate::heavy_end() noexcept {
  if (!heavy_) return;
  if (alone_) file_->unlock(kEngines);
  if (waiting_) file_->unlock(kWaiting);
  alone_ = waiting_ = heavy_ = false;
}

void use_gate(std::unique_ptr<OcrGate> gate) { g_gate = std::move(gate); }

OcrGate* gate() noexcept { return g_gate.get(); }

}  // namespace kx::ocr
