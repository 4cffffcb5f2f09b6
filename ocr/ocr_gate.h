#pragma once
// The page helpers of one run share their memory through a gate: a page whose drawing
// takes most of a helper's memory (a photo decoded whole, 100 MB for twelve megapixels)
// is drawn while no other helper holds an OCR engine (25 to 40 MiB each). Without it
// such a drawing beside a neighbour reading a scan made the run's helpers half as large
// again as at any other moment. Recognising the page afterwards needs no more than any
// scan and waits for nobody.
//
// Two bytes of one lock file: the engines byte is held shared by every helper holding an
// engine and alone by the helper drawing a heavy page; the waiting byte is held alone by
// a helper from the moment it wants to draw a heavy page until it has drawn it, and tells the
// others to let their engines go at their next page and load none meanwhile. Every wait
// is bounded: a helper that sits idle with its engine, or a page that takes long, costs
// the others that bound at most, never the run.
#include <chrono>
#include <filesystem>
#include <memory>

namespace kx::platform {
class LockFile;
}

namespace kx::ocr {

class OcrGate {
 public:
  // Opens the run's lock file (made by the run with platform::LockFile). Throws
  // std::system_error.
  explicit OcrGate(const std::filesystem::path& file,
                   std::chrono::milliseconds longest_wait = std::chrono::seconds(20));
  ~OcrGate();
  OcrGate(const OcrGate&) = delete;
  OcrGate& operator=(const OcrGate&) = delete;

  // Whether another helper wants to draw or draws a heavy page now.
  bool heavy_elsewhere() noexcept;
  // Before loading an engine: waits while a heavy page is wanted or drawn elsewhere, then
  // counts this helper's engine in. Returns false when it waited the longest wait in
  // vain (the engine is loaded all the same).
  bool engine_in() noexcept;
  // The same without waiting: false at once when a heavy page is wanted or drawn elsewhere.
  bool engine_in_now() noexcept;
  // The engine is gone.
  void engine_out() noexcept;
  // Around the drawing of a heavy page, which this helper does without an engine of its
  // own: waits until the others have let theirs go. Returns false when the longest wait
  // passed first (the page is drawn all the same).
  bool heavy_begin() noexcept;
  void heavy_end() noexcept;
  bool in_heavy() const noexcept { return heavy_; }

 private:
  std::unique_ptr<platform::LockFile> file_;
  std::chrono::milliseconds longest_wait_;
  bool engine_ = false;   // the engines byte held shared
  bool waiting_ = false;  // the waiting byte held
  bool heavy_ = false;    // between heavy_begin and heavy_end
  bool alone_ = false;    // the engines byte held alone
};

// The gate of this process's OCR, set by a page helper that was given one; none by default.
void use_gate(std::unique_ptr<OcrGate> gate);
OcrGate* gate() noexcept;

// The environment variable through which a run names its gate to its helpers.
inline constexpr const char* kGateVariable = "KX_OCR_GATE";

}  // namespace kx::ocr
