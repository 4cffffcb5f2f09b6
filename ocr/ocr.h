#pragma once
// Finding the OCR program and its language data, and reading a page by OCR when it
// has no text layer. Recognition renders the page with MuPDF and hands the pixels to
// the Tesseract engine; each thread keeps its engine while the data folder and the
// languages stay the same, since loading the models costs a large share of a page.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::pdf {
class Page;
struct PixelBox;
}  // namespace kx::pdf

namespace kx::ocr {

namespace fs = std::filesystem;

inline constexpr const char* kNoTessdataError = "OCR-Sprachdaten (tessdata) wurden nicht gefunden.";
inline constexpr int kOcrDpi = 220;
// A page larger than A3 is read in pieces of at most A3's pixels at 220 dpi: Tesseract
// needs about three bytes for each pixel it reads at once, and a plan of A0 (75
// megapixels) would take a quarter of a gigabyte. Neighbouring pieces share an inch, so
// that a word cut by one border is whole in the other piece.
inline constexpr int kOcrPieceWidth = 2600;   // A3 portrait at 220 dpi: 2573 × 3638
inline constexpr int kOcrPieceHeight = 3640;
inline constexpr int kOcrPieceOverlap = kOcrDpi;
std::vector<pdf::PixelBox> ocr_pieces(const pdf::PixelBox& page);

struct Discovery {
  std::optional<std::string> exe;
  std::optional<std::string> tessdata;
};

// Where to look besides the system: the base folder (portable runtime) and the data folder.
struct Places {
  fs::path base_dir;
  fs::path data_dir;  // empty: language data a user could have put there is not looked for
};
// The OCR program shipped in the portable folder (it may be absent).
fs::path portable_ocr_program(const Places& places);

Discovery find_tesseract(const Places& places);
// Runs the search and puts the program folder in front of PATH and the data folder in TESSDATA_PREFIX.
Discovery configure_tesseract(const Places& places);

// The language-data folder (if found) and the names of its *.traineddata files, sorted.
std::pair<std::optional<std::string>, std::vector<std::string>> installed_ocr_languages(const Places& places);
// "deu+eng+" -> {deu, eng}: split at '+', pieces stripped, empty ones dropped.
std::vector<std::string> requested_languages(const std::string& spec);
std::vector<std::string> missing_ocr_languages(const std::string& spec, const Places& places);
std::vector<std::string> languages_in(const std::optional<std::string>& tessdata);

// OCR of the whole page at 220 dpi (in pieces when larger than A3); text in reading order, stripped.
std::string recognize_page(const pdf::Page& page, const std::string& lang, const std::string& tessdata);

// Lets the calling thread's engine go; the next page that needs OCR loads it again.
void release_engine();
// Lets the engine go when another helper of the run waits to draw a heavy page (see
// ocr/ocr_gate.h); a page helper asks before each page.
void yield_to_heavy_page();

// Text layer of the page, or OCR when it is empty and allowed. The flag is true
// exactly when OCR produced the text.
std::pair<std::string, bool> extract_text(const pdf::Page& page, bool ocr, const std::string& lang,
                                         const Places& places);

// The system-wide language-data folders searched last (on Linux Debian's folders).
// Replaceable so that a machine without language data can be simulated.
void set_system_tessdata_candidates(std::vector<fs::path> candidates);

// Number of Tesseract engines created by this process (for checks that engines are reused).
long engines_created();

}  // namespace kx::ocr
