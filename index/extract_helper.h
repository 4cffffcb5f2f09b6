#pragma once
// Reading PDF pages in a helper process. A PDF that crashes or hangs the PDF library or
// the OCR engine then ends only the helper: the file is recorded as failed and the run
// goes on with a fresh helper, instead of the window or the service dying on that file
// (and, restarted, dying on it again).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "index/read_ahead.h"
#include "ocr/ocr.h"

namespace kx::platform {
class Child;
}

namespace kx::index {

// The reason a file gets when the helper died or outlived its time limit on it.
inline constexpr const char* kHelperAbortedText = "Datei hat das Lesen abgebrochen (Absturz oder Zeitüberschreitung)";

class HelperAborted : public std::runtime_error {
 public:
  HelperAborted() : std::runtime_error(kHelperAbortedText) {}
};

// The argument that starts a program as the helper; its main hands over to serve_extraction.
inline constexpr const char* kHelperArgument = "--extract-helper";

class ExtractHelper {
 public:
  // `program` is started with kHelperArgument when first needed; each answer must come
  // within `limit`.
  ExtractHelper(std::filesystem::path program, std::chrono::milliseconds limit);
  ~ExtractHelper();
  ExtractHelper(const ExtractHelper&) = delete;
  ExtractHelper& operator=(const ExtractHelper&) = delete;

  // Opens `file` in the helper and returns its page count. Throws what opening it in this
  // process would throw (pdf::PdfError with its kind), HelperAborted when the helper died
  // or hung, std::system_error when the helper cannot be started.
  int open(const std::filesystem::path& file, bool ocr, const std::string& lang, const ocr::Places& places);
  // Page `index` (from 0) of the open file: its text and whether OCR produced it.
  std::pair<std::string, bool> page(int index);

 private:
  std::string call(const std::string& request);
  void start();
  void stop() noexcept;

  std::filesystem::path program_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<platform::Child> child_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string received_;  // bytes from the helper not yet taken as answers
  bool ended_ = false;    // the helper closed its output
};

// Reads every page of `file`: in `helper` when given, else in this process. `go_on` is
// asked before each page (cancel, pause, search priority); when it says no, the pages so
// far are returned with `stopped` set. Each page read by OCR adds one to `ocr_read`.
Extracted read_pages(const std::filesystem::path& file, bool ocr, const std::string& lang, const ocr::Places& places,
                     ExtractHelper* helper, const std::function<bool()>& go_on, std::atomic<long>& ocr_read);

// The helper's side: answers requests on standard input until it closes. Returns the
// process's exit code.
int serve_extraction();

}  // namespace kx::index
