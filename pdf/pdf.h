#pragma once
// RAII over MuPDF. Each thread gets its own fz_context, cloned from one base context
// that carries the locks; MuPDF errors become PdfError exceptions at the wrapper
// boundary so no C++ exception ever crosses a fz_try.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct fz_context;
struct fz_document;
struct fz_page;

namespace kx::pdf {

enum class ErrorKind {
  Damaged,  // broken, truncated, encrypted or not a PDF at all
  Empty,    // a file without any bytes
  Other,
};

// More glyphs than any page holds (a dense A0 plan has some 100,000): reading the page's
// text stops there, before it would take gigabytes.
inline constexpr size_t kMaxPageGlyphs = 2'000'000;
inline constexpr const char* kTooMuchPageText =
    "Die Seite enthält weit mehr Text, als eine Seite fassen kann (über 2 Millionen Zeichen)";

// A German reason for one of the PDF library's English messages, the message kept after
// it in brackets.
std::string german_pdf_reason(const std::string& message);

class PdfError : public std::runtime_error {
 public:
  PdfError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

// The calling thread's context (created on first use, dropped at thread exit).
fz_context* thread_context();

// For a process that reads PDFs on one thread only (a page helper); called before the
// library is first used. The library then takes no locks.
void use_from_one_thread();

std::string mupdf_version();

// Empties the shared resource store (decoded images, fonts); what is still in use stays.
void drop_cached_resources();

struct Rect {
  float x0, y0, x1, y1;
};

struct PixelBox {
  int x0, y0, x1, y1;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool operator==(const PixelBox&) const = default;
};

// 8-bit samples, n components per pixel (3 for RGB, 1 for gray), rows of `stride` bytes.
struct Pixmap {
  int width = 0;
  int height = 0;
  int components = 0;
  int stride = 0;
  std::vector<unsigned char> samples;
  float zoom = 0;  // what it was drawn at, where the drawer says so
};

class Page {
 public:
  Page(Page&&) noexcept;
  Page& operator=(Page&&) noexcept;
  ~Page();

  // Plain text in reading order (blocks top to bottom, then left to right), stripped.
  std::string text() const;
  Pixmap render(float zoom, bool gray = false) const;
  // The pixels of the page drawn at `zoom`, counted as render() counts them, and a part
  // of them drawn alone (a large page in pieces, each needing only its own pixels).
  PixelBox pixel_box(float zoom) const;
  Pixmap render(float zoom, bool gray, const PixelBox& part) const;
  // Bytes that drawing the page's largest image at `zoom` takes while it is decoded: its
  // pixels at the size the renderer decodes it to, and for a progressive JPEG also the
  // coefficients of the whole image, which the decoder holds at once at any size drawn.
  size_t image_decode_bytes(float zoom) const;
  // Rectangles (in page points) of every occurrence of `needle`, case ignored.
  std::vector<Rect> search(const std::string& needle) const;
  // Rectangles (in page points) of the stretches `marks` chooses in each line of the
  // page's text: it is given a line's characters and answers [begin, end) character ranges.
  using MarkFinder = std::function<std::vector<std::pair<size_t, size_t>>(const std::u32string& line)>;
  std::vector<Rect> marked(const MarkFinder& marks) const;
  Rect bounds() const;
  int number() const { return number_; }  // counted from 1

 private:
  friend class Document;
  Page(fz_page* page, int number) : page_(page), number_(number) {}
  fz_page* page_ = nullptr;
  int number_ = 0;
};

class Document {
 public:
  // Opens a PDF. Throws PdfError: Empty for a zero-byte file, Damaged for data
  // that is not a readable PDF or that needs a password.
  static Document open(const std::filesystem::path& path);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  int page_count() const;
  Page load_page(int index) const;  // index from 0

 private:
  explicit Document(fz_document* doc) : doc_(doc) {}
  fz_document* doc_ = nullptr;
};

// How large the preview draws a page: fitted into its box (at most 115 %), as wide as the
// box, or at a zoom of its own.
inline constexpr float kFitPage = 0.0f;
inline constexpr float kFitWidth = -1.0f;
inline constexpr float kMinPreviewZoom = 0.25f;
inline constexpr float kMaxPreviewZoom = 4.0f;

// The page as the preview shows it: drawn at `zoom` (kFitPage, kFitWidth or a zoom from
// kMinPreviewZoom to kMaxPreviewZoom) for a box of `width` × `height` pixels, RGB, with
// the stretches `marks` chooses framed in red. The zoom drawn at is in the pixmap.
Pixmap preview_page(const std::filesystem::path& file, int page_number, int width, int height,
                    const Page::MarkFinder& marks, float zoom = kFitPage);

}  // namespace kx::pdf
