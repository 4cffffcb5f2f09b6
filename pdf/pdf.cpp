#include "pdf/pdf.h"
#include "pdf/bounded_text.h"
#include "platform/u8path.h"

extern "C" {
#include <cmath>
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include <algorithm>
#include <cctype>
#include <array>
#include <memory>
#include <system_error>
#include <atomic>
#include <mutex>

#include "platform/fast_mutex.h"
#include "platform/read_file.h"
#include "platform/thread_slot.h"
#include "util/text.h"

namespace kx::pdf {

namespace {

std::array<platform::FastMutex, FZ_LOCK_MAX> g_locks;

void lock_fn(void*, int lock) { g_locks[lock].lock(); }
void unlock_fn(void*, int lock) { g_locks[lock].unlock(); }

// MuPDF prints warnings to stderr by default; the indexing run reports failures itself.
void quiet(void*, const char*) {}

// The store caches fonts and decoded images. Text extraction of office and typeset
// PDFs runs as fast with 8 MiB as with 64 (fonts are small); what fills a larger
// store is the images decoded to render scanned pages, which a run never needs twice.
// Shared by every thread's clone.
constexpr size_t kStoreBytes = 16u << 20;

std::atomic<bool> g_one_thread{false};

fz_context* base_context() {
  static fz_locks_context locks{nullptr, lock_fn, unlock_fn};
  static fz_context* base = [] {
    fz_context* ctx = fz_new_context(nullptr, g_one_thread ? nullptr : &locks, kStoreBytes);
    if (!ctx) throw std::runtime_error("MuPDF-Kontext konnte nicht angelegt werden");
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);
    fz_register_document_handlers(ctx);
    return ctx;
  }();
  return base;
}

[[noreturn]] void raise(int code, const std::string& message, ErrorKind kind) {
  (void)code;
  throw PdfError(kind, german_pdf_reason(message));
}

}  // namespace


namespace {

// Runs `f` (plain MuPDF calls only, nothing that throws) inside fz_try and turns a
// MuPDF error into a PdfError with the given classification.
template <typename F>
void guarded(fz_context* ctx, ErrorKind kind, F&& f) {
  // Entering the catch block is the signal: fz_caught() may read 0 there in this MuPDF.
  volatile bool failed = false;
  volatile int code = 0;
  std::string message;
  fz_try(ctx) { f(); }
  fz_catch(ctx) {
    failed = true;
    code = fz_caught(ctx);
    message = fz_caught_message(ctx);
  }
  if (failed) raise(code, text::sanitize_utf8(message), code == FZ_ERROR_MEMORY ? ErrorKind::Other : kind);
}

}  // namespace

void use_from_one_thread() { g_one_thread = true; }

fz_context* thread_context() {
  // The library takes a lock around every reference count change; on one thread that
  // was a twentieth of a helper's time.
  if (g_one_thread) return base_context();
  static platform::ThreadSlot slot([](void* ctx) { fz_drop_context(static_cast<fz_context*>(ctx)); });
  if (auto* ctx = static_cast<fz_context*>(slot.get())) return ctx;
  fz_context* ctx = fz_clone_context(base_context());
  if (!ctx) throw std::runtime_error("MuPDF-Kontext konnte nicht angelegt werden");
  fz_set_warning_callback(ctx, quiet, nullptr);
  fz_set_error_callback(ctx, quiet, nullptr);
  try {
    slot.set(ctx);
  } catch (...) {
    fz_drop_context(ctx);
    throw;
  }
  return ctx;
}

std::string mupdf_version() { return FZ_VERSION; }

void drop_cached_resources() {
  fz_context* ctx = thread_context();
  fz_empty_store(ctx);
}

// ---- Document ----

namespace {

// The stream the library reads a document through: pieces of 64 KiB, and a jump to a
// place already read costs nothing.
struct FileSource {
  explicit FileSource(const std::filesystem::path& path) : file(path) {}
  platform::ReadOnlyFile file;
  int64_t start = 0;  // where in the file the bytes held begin
  size_t held = 0;
  unsigned char bytes[64 * 1024];
};

int next_piece(fz_context* ctx, fz_stream* stm, size_t) {
  auto* s = static_cast<FileSource*>(stm->state);
  const int64_t n = s->file.read_at(stm->pos, reinterpret_cast<char*>(s->bytes), sizeof s->bytes);
  if (n < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "Lesefehler in der Datei");
  s->start = stm->pos;
  s->held = static_cast<size_t>(n);
  stm->rp = s->bytes;
  stm->wp = s->bytes + s->held;
  stm->pos += n;
  if (n == 0) return EOF;
  return *stm->rp++;
}

void seek_piece(fz_context* ctx, fz_stream* stm, int64_t offset, int whence) {
  auto* s = static_cast<FileSource*>(stm->state);
  if (whence == SEEK_END) {
    const int64_t size = s->file.size();
    if (size < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "Dateigröße nicht lesbar");
    offset += size;
  } else if (whence == SEEK_CUR) {
    offset += stm->pos - (stm->wp - stm->rp);
  }
  if (offset < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "Sprung vor den Anfang der Datei");
  if (offset >= s->start && offset < s->start + static_cast<int64_t>(s->held)) {
    stm->rp = s->bytes + (offset - s->start);
    stm->wp = s->bytes + s->held;
    stm->pos = s->start + static_cast<int64_t>(s->held);
  } else {
    stm->rp = stm->wp = s->bytes;
    stm->pos = offset;
  }
}

void drop_source(fz_context*, void* state) { delete static_cast<FileSource*>(state); }

}  // namespace

Document Document::open(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size == 0) throw PdfError(ErrorKind::Empty, "Die Datei ist leer (0 Bytes): " + platform::u8text(path));
  fz_context* ctx = thread_context();
  std::unique_ptr<FileSource> source;
  try {
    source = std::make_unique<FileSource>(path);
  } catch (const std::system_error& e) {
    throw PdfError(ErrorKind::Damaged, "Datei nicht lesbar: " + text::sanitize_utf8(e.code().message()));
  }
  fz_document* doc = nullptr;
  // The stream owns the source (and drops it if it cannot be made); the document holds
  // the stream once open.
  guarded(ctx, ErrorKind::Damaged, [&] {
    fz_stream* stm = fz_new_stream(ctx, source.release(), next_piece, drop_source);
    stm->seek = seek_piece;
    fz_try(ctx) { doc = fz_open_document_with_stream(ctx, "application/pdf", stm); }
    fz_always(ctx) { fz_drop_stream(ctx, stm); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  Document d(doc);
  int needs = 0;
  guarded(ctx, ErrorKind::Damaged, [&] { needs = fz_needs_password(ctx, doc); });
  if (needs) throw PdfError(ErrorKind::Damaged, "PDF ist passwortgeschützt und kann nicht gelesen werden");
  // MuPDF's repair turns any bytes into an empty document; without a catalogue the
  // file is not a PDF, and indexing it as a document without pages would hide that.
  int has_root = 1;
  guarded(ctx, ErrorKind::Damaged, [&] {
    if (pdf_document* pdoc = pdf_specifics(ctx, doc))
      has_root = pdf_dict_get(ctx, pdf_trailer(ctx, pdoc), PDF_NAME(Root)) != nullptr;
  });
  if (!has_root) throw PdfError(ErrorKind::Damaged, "Keine gültige PDF-Struktur (Datei beschädigt oder keine PDF)");
  return d;
}

Document::Document(Document&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
Document& Document::operator=(Document&& o) noexcept {
  std::swap(doc_, o.doc_);
  return *this;
}
Document::~Document() {
  if (doc_) fz_drop_document(thread_context(), doc_);
}

int Document::page_count() const {
  fz_context* ctx = thread_context();
  int n = 0;
  guarded(ctx, ErrorKind::Damaged, [&] { n = fz_count_pages(ctx, doc_); });
  // A page tree whose count overflows MuPDF's int; taken as it is, the file would be
  // indexed as one without pages instead of being reported.
  if (n < 0) throw PdfError(ErrorKind::Damaged, "Ungültige Seitenzahl in der PDF-Struktur (Datei beschädigt)");
  return n;
}

Page Document::load_page(int index) const {
  fz_context* ctx = thread_context();
  fz_page* page = nullptr;
  guarded(ctx, ErrorKind::Damaged, [&] { page = fz_load_page(ctx, doc_, index); });
  return Page(page, index + 1);
}

// ---- Page ----

Page::Page(Page&& o) noexcept : page_(o.page_), number_(o.number_) { o.page_ = nullptr; }
Page& Page::operator=(Page&& o) noexcept {
  std::swap(page_, o.page_);
  std::swap(number_, o.number_);
  return *this;
}
Page::~Page() {
  if (page_) fz_drop_page(thread_context(), page_);
}

namespace {
void append_utf8(std::string& out, int c) {
  if (c < 0) return;
  char buf[8];
  int n = fz_runetochar(buf, c);
  out.append(buf, static_cast<size_t>(n));
}
}  // namespace


std::string Page::text() const {
  fz_context* ctx = thread_context();
  fz_stext_page* stext = nullptr;
  fz_stext_options opts{};
  // Without PRESERVE_LIGATURES MuPDF spells out the ligature glyphs (ﬁ -> fi), which
  // is what the word index must see.
  opts.flags = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  guarded(ctx, ErrorKind::Damaged, [&] { stext = bounded_stext(ctx, page_, opts); });
  std::vector<fz_stext_block*> blocks;
  for (fz_stext_block* b = stext->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_TEXT) blocks.push_back(b);
  std::stable_sort(blocks.begin(), blocks.end(), [](const fz_stext_block* a, const fz_stext_block* b) {
    if (a->bbox.y1 != b->bbox.y1) return a->bbox.y1 < b->bbox.y1;
    return a->bbox.x0 < b->bbox.x0;
  });
  std::string out;
  for (fz_stext_block* b : blocks) {
    for (fz_stext_line* line = b->u.t.first_line; line; line = line->next) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) append_utf8(out, ch->c);
      out.push_back('\n');
    }
  }
  fz_drop_stext_page(ctx, stext);
  return text::strip(out);
}

PixelBox Page::pixel_box(float zoom) const {
  fz_context* ctx = thread_context();
  fz_irect box{};
  guarded(ctx, ErrorKind::Damaged,
          [&] { box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page_), fz_scale(zoom, zoom))); });
  return {box.x0, box.y0, std::max(box.x0, box.x1), std::max(box.y0, box.y1)};
}

Pixmap Page::render(float zoom, bool gray) const { return render(zoom, gray, pixel_box(zoom)); }

Pixmap Page::render(float zoom, bool gray, const PixelBox& part) const {
  fz_context* ctx = thread_context();
  const fz_matrix ctm = fz_scale(zoom, zoom);
  const fz_irect box{part.x0, part.y0, std::max(part.x0, part.x1), std::max(part.y0, part.y1)};
  Pixmap out;
  out.components = gray ? 1 : 3;
  out.width = std::max(0, box.x1 - box.x0);
  out.height = std::max(0, box.y1 - box.y0);
  out.stride = out.width * out.components;
  const size_t bytes = static_cast<size_t>(out.stride) * static_cast<size_t>(out.height);
  if (out.width > (1 << 20) / out.components || out.height > (1 << 20) || bytes > (size_t{1} << 31))
    throw PdfError(ErrorKind::Other, "Die Seite ist zu groß zum Zeichnen");
  if (bytes == 0) return out;
  // Drawn straight into the pixels handed out: a copy would hold the page twice, which
  // for a scan is as much as the OCR engine's work space.
  out.samples.resize(bytes);
  guarded(ctx, ErrorKind::Damaged, [&] {
    fz_pixmap* pix = fz_new_pixmap_with_bbox_and_data(ctx, gray ? fz_device_gray(ctx) : fz_device_rgb(ctx), box,
                                                      nullptr, 0, out.samples.data());
    fz_device* dev = nullptr;
    fz_var(dev);
    fz_try(ctx) {
      fz_clear_pixmap_with_value(ctx, pix, 0xFF);
      dev = fz_new_draw_device(ctx, ctm, pix);
      fz_run_page(ctx, page_, dev, fz_identity, nullptr);
      fz_close_device(ctx, dev);
    }
    fz_always(ctx) {
      fz_drop_device(ctx, dev);
      fz_drop_pixmap(ctx, pix);
    }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  return out;
}

namespace {

// The coefficient bytes of a progressive JPEG (16 bits for each sample of each component
// at its own sampling), or 0 for a baseline one or data that is not a JPEG.
size_t progressive_jpeg_bytes(const unsigned char* d, size_t n) {
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return 0;
  size_t i = 2;
  while (i + 4 <= n) {
    if (d[i] != 0xFF) return 0;
    const unsigned marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return 0;  // data before any frame header
    const size_t length = static_cast<size_t>(d[i + 2]) << 8 | d[i + 3];
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) {
      i += 2 + length;
      continue;
    }
    const bool progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
    if (!progressive || i + 10 > n) return 0;
    const size_t height = static_cast<size_t>(d[i + 5]) << 8 | d[i + 6];
    const size_t width = static_cast<size_t>(d[i + 7]) << 8 | d[i + 8];
    const size_t components = d[i + 9];
    if (i + 10 + 3 * components > n || components == 0) return 0;
    unsigned hmax = 1, vmax = 1;
    for (size_t c = 0; c < components; ++c) {
      hmax = std::max(hmax, static_cast<unsigned>(d[i + 11 + 3 * c] >> 4));
      vmax = std::max(vmax, static_cast<unsigned>(d[i + 11 + 3 * c] & 15));
    }
    size_t bytes = 0;
    for (size_t c = 0; c < components; ++c) {
      const unsigned h = std::max(1u, static_cast<unsigned>(d[i + 11 + 3 * c] >> 4));
      const unsigned v = std::max(1u, static_cast<unsigned>(d[i + 11 + 3 * c] & 15));
      const size_t w8 = (width * h / hmax + 7) / 8 * 8, h8 = (height * v / vmax + 7) / 8 * 8;
      bytes += w8 * h8 * 2;
    }
    return bytes;
  }
  return 0;
}

struct ImageTally {
  fz_device super;
  float zoom;
  size_t largest;
};

void tally_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm) {
  auto* tally = reinterpret_cast<ImageTally*>(dev);
  // The renderer halves an image while it stays at least as large as drawn.
  const double drawn_w = std::hypot(ctm.a, ctm.b) * tally->zoom, drawn_h = std::hypot(ctm.c, ctm.d) * tally->zoom;
  int halved = 0;
  while (halved < 6 && (image->w >> (halved + 1)) >= drawn_w && (image->h >> (halved + 1)) >= drawn_h) ++halved;
  size_t bytes = static_cast<size_t>(image->w >> halved) * static_cast<size_t>(image->h >> halved) *
                 std::max<size_t>(image->n, 1);
  if (fz_compressed_buffer* compressed = fz_compressed_image_buffer(ctx, image);
      compressed && compressed->params.type == FZ_IMAGE_JPEG && compressed->buffer) {
    unsigned char* data = nullptr;
    const size_t n = fz_buffer_storage(ctx, compressed->buffer, &data);
    bytes += progressive_jpeg_bytes(data, n);
  }
  tally->largest = std::max(tally->largest, bytes);
}

void tally_fill_image(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, float, fz_color_params) {
  tally_image(ctx, dev, image, ctm);
}
void tally_fill_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_colorspace*,
                           const float*, float, fz_color_params) {
  tally_image(ctx, dev, image, ctm);
}
void tally_clip_image_mask(fz_context* ctx, fz_device* dev, fz_image* image, fz_matrix ctm, fz_rect) {
  tally_image(ctx, dev, image, ctm);
}

}  // namespace

size_t Page::image_decode_bytes(float zoom) const {
  fz_context* ctx = thread_context();
  size_t largest = 0;
  guarded(ctx, ErrorKind::Damaged, [&] {
    auto* tally = fz_new_derived_device(ctx, ImageTally);
    tally->zoom = zoom;
    tally->largest = 0;
    tally->super.fill_image = tally_fill_image;
    tally->super.fill_image_mask = tally_fill_image_mask;
    tally->super.clip_image_mask = tally_clip_image_mask;
    fz_try(ctx) {
      fz_run_page(ctx, page_, &tally->super, fz_identity, nullptr);
      fz_close_device(ctx, &tally->super);
      largest = tally->largest;
    }
    fz_always(ctx) { fz_drop_device(ctx, &tally->super); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  return largest;
}

std::vector<Rect> Page::search(const std::string& needle) const {
  fz_context* ctx = thread_context();
  std::vector<fz_quad> quads(512);
  int n = 0;
  guarded(ctx, ErrorKind::Damaged,
          [&] { n = fz_search_page(ctx, page_, needle.c_str(), nullptr, quads.data(), static_cast<int>(quads.size())); });
  std::vector<Rect> out;
  for (int i = 0; i < n; ++i) {
    fz_rect r = fz_rect_from_quad(quads[static_cast<size_t>(i)]);
    out.push_back({r.x0, r.y0, r.x1, r.y1});
  }
  return out;
}

std::vector<Rect> Page::marked(const MarkFinder& marks) const {
  std::vector<Rect> out;
  if (!marks) return out;
  fz_context* ctx = thread_context();
  fz_stext_page* stext = nullptr;
  fz_stext_options opts{};
  opts.flags = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  guarded(ctx, ErrorKind::Damaged, [&] { stext = fz_new_stext_page_from_page(ctx, page_, &opts); });
  std::vector<fz_quad> quads;
  std::u32string line_text;
  for (fz_stext_block* b = stext->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = b->u.t.first_line; line; line = line->next) {
      line_text.clear();
      quads.clear();
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        line_text.push_back(static_cast<char32_t>(ch->c));
        quads.push_back(ch->quad);
      }
      for (const auto& [begin, end] : marks(line_text)) {
        if (begin >= end || end > quads.size()) continue;
        fz_rect r = fz_rect_from_quad(quads[begin]);
        for (size_t i = begin + 1; i < end; ++i) r = fz_union_rect(r, fz_rect_from_quad(quads[i]));
        out.push_back({r.x0, r.y0, r.x1, r.y1});
      }
    }
  }
  fz_drop_stext_page(ctx, stext);
  return out;
}

Rect Page::bounds() const {
  fz_context* ctx = thread_context();
  fz_rect r{};
  guarded(ctx, ErrorKind::Damaged, [&] { r = fz_bound_page(ctx, page_); });
  return {r.x0, r.y0, r.x1, r.y1};
}

namespace {

// Outlines `r` (page points) in red, `width` pixels thick, on an RGB page rendered at
// `zoom` from the page's origin `at`; what falls outside the page is left out.
void frame(Pixmap& pix, const Rect& r, const Rect& at, float zoom, int width) {
  // A damaged file's text may lie anywhere, or nowhere (NaN): kept near the pixmap
  // before becoming an int.
  auto px = [](float v, int limit) {
    if (!(v > -4.0f)) return -4;
    if (!(v < static_cast<float>(limit) + 4.0f)) return limit + 4;
    return static_cast<int>(v);
  };
  const int x0 = px(std::floor((r.x0 - at.x0) * zoom), pix.width);
  const int x1 = px(std::ceil((r.x1 - at.x0) * zoom), pix.width);
  const int y0 = px(std::floor((r.y0 - at.y0) * zoom), pix.height);
  const int y1 = px(std::ceil((r.y1 - at.y0) * zoom), pix.height);
  const int half = width / 2;
  auto fill = [&](int left, int top, int right, int bottom) {  // inclusive
    for (int y = std::max(top, 0); y <= std::min(bottom, pix.height - 1); ++y)
      for (int x = std::max(left, 0); x <= std::min(right, pix.width - 1); ++x) {
        unsigned char* p = pix.samples.data() + static_cast<size_t>(y) * pix.stride + static_cast<size_t>(x) * 3;
        p[0] = 255;
        p[1] = 0;
        p[2] = 0;
      }
  };
  const int lo = -half, hi = width - 1 - half;
  fill(x0 + lo, y0 + lo, x1 + hi, y0 + hi);
  fill(x0 + lo, y1 + lo, x1 + hi, y1 + hi);
  fill(x0 + lo, y0 + lo, x0 + hi, y1 + hi);
  fill(x1 + lo, y0 + lo, x1 + hi, y1 + hi);
}

}  // namespace

Pixmap preview_page(const std::filesystem::path& file, int page_number, int width, int height,
                    const Page::MarkFinder& marks, float wanted) {
  Document doc = Document::open(file);
  Page page = doc.load_page(std::max(page_number, 1) - 1);
  // Drawn at the size it is shown: fitted, never above 115 %, smaller where the box needs
  // it; as wide as the box; or as asked.
  const Rect at = page.bounds();
  const bool sized = at.x1 > at.x0 && at.y1 > at.y0;
  float zoom = 1.15f;
  if (wanted > 0) {
    zoom = std::clamp(wanted, kMinPreviewZoom, kMaxPreviewZoom);
  } else if (sized && wanted == kFitWidth) {
    zoom = std::clamp(static_cast<float>(width) / (at.x1 - at.x0), kMinPreviewZoom, kMaxPreviewZoom);
  } else if (sized) {
    zoom = std::min({zoom, static_cast<float>(width) / (at.x1 - at.x0), static_cast<float>(height) / (at.y1 - at.y0)});
  }
  Pixmap pix = page.render(zoom);
  if (pix.components != 3) throw std::runtime_error("Seite nicht als RGB gezeichnet");
  for (const auto& r : page.marked(marks)) frame(pix, r, at, zoom, 3);
  pix.zoom = zoom;
  return pix;
}

}  // namespace kx::pdf
