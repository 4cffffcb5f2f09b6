// Any bytes in a .pdf file: opening and reading them through the wrapper either gives
// pages of valid UTF-8 text or a PdfError, never a crash or another exception.
#include <string>

#include "ocr/ocr.h"
#include "pdf/pdf.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/text.h"

using namespace kx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path file = fuzz::scratch_dir() / "input.pdf";
  fuzz::write_bytes(file, data, size);
  try {
    pdf::Document doc = pdf::Document::open(file);
    const int pages = doc.page_count();
    KX_FUZZ_CHECK(pages >= 0);
    for (int i = 0; i < pages && i < 4; ++i) {
      pdf::Page page = doc.load_page(i);
      KX_FUZZ_CHECK(page.number() == i + 1);
      const std::string raw = page.text();
      KX_FUZZ_CHECK(fuzz::valid_utf8(raw), raw);
      // What the indexing run stores for the page when OCR is off.
      const auto [stored, by_ocr] = ocr::extract_text(page, false, "deu+eng", {});
      KX_FUZZ_CHECK(!by_ocr && fuzz::valid_utf8(stored), stored);
      page.bounds();
      const std::vector<std::string> words = text::split_ws(raw);
      if (!words.empty()) page.search(words.front());
    }
  } catch (const pdf::PdfError&) {
    // a damaged or empty file: the run records it as failed
  }
  return 0;
}
