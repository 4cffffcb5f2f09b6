#pragma once
// Reading PDF pages in a helper process. A PDF that crashes or hangs the PDF library or
// the OCR engine then ends only the helper: the file is recorded as failed and the run
// goes on with a fresh helper, instead of the window or the service dying on that file
// (and, restarted, dying on it again).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "index/read_ahead.h"
#include "index/snippet.h"
#include "ocr/ocr.h"
#include "pdf/pdf.h"

namespace kx::platform {
class Child;
class ParentPipes;
}  // namespace kx::platform

namespace kx::index {

// The reason a file gets when the helper died or outlived its time limit on it.
inline constexpr const char* kHelperAbortedText = "Datei hat das Lesen abgebrochen (Absturz oder Zeitüberschreitung)";
// A page's text, and an answer of the helper, are at most this long: a file that makes
// more of one page fails, and the run goes on with memory to spare.
inline constexpr size_t kMaxPageBytes = size_t{64} << 20;
inline constexpr const char* kPageTooLargeText = "Eine Seite der Datei hat mehr als 64 MiB Text";
// Reading one file, all its pages together, takes at most this long by default.
inline constexpr std::chrono::minutes kDefaultFileTimeLimit{60};
inline constexpr const char* kHelperMemoryText =
    "Die Datei braucht beim Lesen mehr Arbeitsspeicher, als eine Lesehilfe haben darf";
inline constexpr const char* kFileTooSlowText = "Lesen der Datei dauerte zu lange (über die Zeitgrenze je Datei)";

// A failure that reading the unchanged file would only meet again: the file keeps its
// time and size and is read again once it changes.
class LastingReadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class HelperAborted : public LastingReadFailure {
 public:
  HelperAborted() : LastingReadFailure(kHelperAbortedText) {}
};
class PageTooLarge : public LastingReadFailure {
 public:
  PageTooLarge() : LastingReadFailure(kPageTooLargeText) {}
};
class FileTooSlow : public LastingReadFailure {
 public:
  FileTooSlow() : LastingReadFailure(kFileTooSlowText) {}
};
// A file's text beyond what any file holds (32 MiB), or beyond what its size on disk
// could hold as text (a small file that unpacks into a flood): read no further.
inline constexpr size_t kMaxFileTextBytes = size_t{32} << 20;
inline constexpr size_t kTextPerFileByte = 64;
inline constexpr const char* kFileTextTooLargeText =
    "Die Datei enthält weit mehr Text, als ihre Größe erwarten lässt (mehr als 32 MiB oder das 64-Fache der "
    "Dateigröße); sie wird nicht weiter gelesen";
class FileTextTooLarge : public LastingReadFailure {
 public:
  FileTextTooLarge() : LastingReadFailure(kFileTextTooLargeText) {}
};
// Whether a stored error text is that of a LastingReadFailure.
bool is_lasting_failure(const std::string& error);

// The argument that starts a program as the helper; its main hands over to serve_extraction.
inline constexpr const char* kHelperArgument = "--extract-helper";

class ExtractHelper {
 public:
  // `program` is started with kHelperArgument when first needed; each answer must come
  // within `limit`.
  // `gate`: the run's lock file for taking turns with heavy pages (ocr/ocr_gate.h), or none.
  // `memory_limit`: the address space the helper may take (0: none), as IndexOptions says.
  ExtractHelper(std::filesystem::path program, std::chrono::milliseconds limit, std::filesystem::path gate = {},
                std::uint64_t memory_limit = std::uint64_t{2} << 30);
  ~ExtractHelper();
  ExtractHelper(const ExtractHelper&) = delete;
  ExtractHelper& operator=(const ExtractHelper&) = delete;

  // Opens `file` in the helper and returns its page count. Throws what opening it in this
  // process would throw (pdf::PdfError with its kind), HelperAborted when the helper died
  // or hung, std::system_error when the helper cannot be started.
  int open(const std::filesystem::path& file, bool ocr, const std::string& lang, const ocr::Places& places);
  // Page `index` (from 0) of the open file: its text and whether OCR produced it.
  // Throws FileTooSlow when the answer has not come by `deadline`, PageTooLarge when the
  // helper's answer would exceed kMaxPageBytes.
  std::pair<std::string, bool> page(int index, std::chrono::steady_clock::time_point deadline =
                                                   std::chrono::steady_clock::time_point::max());
  // The same in two halves, so that the helper reads the next pages while this side
  // handles the last one: ask_page sends the request, take_page waits for the answer to
  // the oldest request not yet taken. Requests left unanswered when another file is
  // opened end the helper (it would answer them first).
  void ask_page(int index);
  std::pair<std::string, bool> take_page(std::chrono::steady_clock::time_point deadline =
                                             std::chrono::steady_clock::time_point::max());
  // Page `page_number` (from 1) of `file` as the preview shows it (pdf::preview_page),
  // drawn in the helper, so that a file that crashes or hangs the PDF library costs the
  // window nothing but the preview. Throws as open() does.
  // `marks` as mark_ranges takes them; `zoom` as pdf::preview_page takes it.
  pdf::Pixmap preview(const std::filesystem::path& file, int page_number, int width, int height, const Marks& marks,
                      float zoom = pdf::kFitPage);
  // The helper's process id while it runs, else 0.
  long process_id() const;

 private:
  void send(const std::string& request);
  std::string answer(std::chrono::steady_clock::time_point deadline);
  void start();
  void stop() noexcept;

  std::filesystem::path program_;
  std::chrono::milliseconds limit_;
  std::filesystem::path gate_;
  std::uint64_t memory_limit_ = 0;
  std::unique_ptr<platform::Child> child_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string received_;     // bytes from the helper not yet taken as answers
  bool ended_ = false;        // the helper closed its output
  bool overflowed_ = false;   // the helper sent more than an answer may hold
  bool stopping_ = false;     // the reading thread is to end
  int unanswered_ = 0;        // requests sent whose answers were not taken
};

// Reads every page of `file`: in `helper` when given, else in this process. `go_on` is
// asked before each page (cancel, pause, search priority); when it says no, the pages so
// far are returned with `stopped` set. Each page read by OCR adds one to `ocr_read`.
// Throws FileTooSlow once reading has taken longer than `file_limit`, PageTooLarge for a
// page with more than kMaxPageBytes of text.
Extracted read_pages(const std::filesystem::path& file, bool ocr, const std::string& lang, const ocr::Places& places,
                     ExtractHelper* helper, const std::function<bool()>& go_on, std::atomic<long>& ocr_read,
                     std::chrono::milliseconds file_limit = kDefaultFileTimeLimit);

// Test programs make the helper misbehave on purpose here: called before each page is
// read, with the file's name and the page. The shipped programs pass none.
struct HelperHooks {
  std::function<void(const std::string& file_name, int page, platform::ParentPipes& out)> before_page;
};

// The helper's side: answers requests on standard input until it closes. Returns the
// process's exit code.
int serve_extraction(const HelperHooks& hooks = {});

}  // namespace kx::index
