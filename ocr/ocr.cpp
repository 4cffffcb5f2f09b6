#include "ocr/ocr.h"
#include "platform/u8path.h"

#include <omp.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/config.h"
#include "ocr/ocr_gate.h"
#include "pdf/pdf.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/thread_slot.h"
#include "util/page_text.h"
#include "util/text.h"

namespace kx::ocr {

namespace {

#ifdef _WIN32
constexpr const char* kExeName = "tesseract.exe";
#else
constexpr const char* kExeName = "tesseract";
#endif

std::atomic<long> g_engines{0};

std::mutex g_system_mutex;
std::vector<fs::path>& system_tessdata_storage() {
#ifdef _WIN32
  static std::vector<fs::path> v;
#else
  // Debian's packages put the language data here.
  static std::vector<fs::path> v = {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"};
#endif
  return v;
}
std::vector<fs::path> system_tessdata() {
  std::lock_guard lock(g_system_mutex);
  return system_tessdata_storage();
}

std::string env(const char* name) { return platform::get_env(name); }

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool has_traineddata(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::u8text(it->path().filename());
    if (name.size() > 12 && name.ends_with(".traineddata")) return true;
  }
  return false;
}

[[maybe_unused]] std::vector<fs::path> install_roots() {
  std::vector<fs::path> roots;
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA", "ChocolateyToolsLocation"}) {
    std::string v = env(name);
    if (!v.empty()) roots.push_back(platform::u8path(v));
  }
  return roots;
}

std::optional<fs::path> on_path(const std::string& program) {
  std::string path = env("PATH");
  const char sep = platform::path_list_separator();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(sep, start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && is_file(platform::u8path(dir) / platform::u8path(program)))
      return fs::absolute(platform::u8path(dir) / platform::u8path(program));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

fs::path portable_ocr_program(const Places& places) { return places.base_dir / "ocr" / "tesseract" / kExeName; }

Discovery find_tesseract(const Places& places) {
  Discovery d;
  std::vector<fs::path> exe_candidates = {places.base_dir / "ocr" / "tesseract" / kExeName,
                                          places.base_dir / "tesseract" / kExeName};
  for (const auto& c : exe_candidates)
    if (!d.exe && is_file(c)) d.exe = platform::u8text(c);
  if (!d.exe)
    if (auto p = on_path(kExeName)) d.exe = platform::u8text(*p);
#ifdef _WIN32
  if (!d.exe) {
    for (const auto& root : install_roots()) {
      for (const auto& rel : {fs::path("Tesseract-OCR") / kExeName, fs::path("Programs") / "Tesseract-OCR" / kExeName,
                              fs::path("tesseract") / kExeName}) {
        if (!d.exe && is_file(root / rel)) d.exe = platform::u8text(root / rel);
      }
    }
    for (const char* c : {"C:\\Program Files\\Tesseract-OCR\\tesseract.exe",
                          "C:\\Program Files (x86)\\Tesseract-OCR\\tesseract.exe"})
      if (!d.exe && is_file(c)) d.exe = c;
  }
#endif

  std::vector<fs::path> data_candidates = {places.base_dir / "ocr" / "tesseract" / "tessdata",
                                           places.base_dir / "ocr" / "tessdata"};
  // Without a data folder (the service) only what administrators install is taken.
  if (!places.data_dir.empty()) data_candidates.push_back(places.data_dir / "ocr" / "tessdata");
  if (std::string prefix = env("TESSDATA_PREFIX"); !prefix.empty()) data_candidates.push_back(platform::u8path(prefix));
  if (d.exe) data_candidates.push_back(platform::u8path(*d.exe).parent_path() / "tessdata");
#ifdef _WIN32
  for (const auto& root : install_roots()) {
    data_candidates.push_back(root / "Tesseract-OCR" / "tessdata");
    data_candidates.push_back(root / "Programs" / "Tesseract-OCR" / "tessdata");
    data_candidates.push_back(root / "tesseract" / "tessdata");
  }
  data_candidates.emplace_back("C:\\Program Files\\Tesseract-OCR\\tessdata");
  data_candidates.emplace_back("C:\\Program Files (x86)\\Tesseract-OCR\\tessdata");
#endif
  for (const auto& c : system_tessdata()) data_candidates.push_back(c);
  for (const auto& c : data_candidates) {
    if (has_traineddata(c)) {
      d.tessdata = platform::u8text(c);
      break;
    }
  }
  return d;
}

Discovery configure_tesseract(const Places& places) {
  Discovery d = find_tesseract(places);
  if (d.exe) {
    std::string folder = platform::u8text(platform::u8path(*d.exe).parent_path());
    std::string path = env("PATH");
    if (text::casefold(path).find(text::casefold(folder)) == std::string::npos)
      platform::set_env("PATH", folder + platform::path_list_separator() + path);
  }
  if (d.tessdata) platform::set_env("TESSDATA_PREFIX", *d.tessdata);
  return d;
}

std::vector<std::string> languages_in(const std::optional<std::string>& tessdata) {
  std::vector<std::string> langs;
  if (!tessdata) return langs;
  std::error_code ec;
  for (fs::directory_iterator it(platform::u8path(*tessdata), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::u8text(it->path().filename());
    if (name.ends_with(".traineddata") && name.size() > 12) langs.push_back(name.substr(0, name.size() - 12));
  }
  std::sort(langs.begin(), langs.end());
  return langs;
}

std::pair<std::optional<std::string>, std::vector<std::string>> installed_ocr_languages(const Places& places) {
  Discovery d = configure_tesseract(places);
  return {d.tessdata, languages_in(d.tessdata)};
}

std::vector<std::string> requested_languages(const std::string& spec) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t end = spec.find('+', start);
    if (end == std::string::npos) end = spec.size();
    std::string piece = text::strip(spec.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string> missing_ocr_languages(const std::string& spec, const Places& places) {
  auto installed = installed_ocr_languages(places).second;
  std::vector<std::string> missing;
  for (const auto& lang : requested_languages(spec))
    if (std::find(installed.begin(), installed.end(), lang) == installed.end()) missing.push_back(lang);
  return missing;
}

namespace {

struct ThreadEngine {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  std::string datapath;
  std::string lang;
  size_t grown = 0;  // what its pages have left in it since it was loaded
  ~ThreadEngine() {
    if (api) api->End();
  }
};

ThreadEngine& thread_engine() {
  static platform::ThreadSlot slot([](void* engine) { delete static_cast<ThreadEngine*>(engine); });
  if (auto* engine = static_cast<ThreadEngine*>(slot.get())) return *engine;
  auto engine = std::make_unique<ThreadEngine>();
  slot.set(engine.get());
  return *engine.release();
}

// Tesseract opens its language files with the C library, which on Windows reads the name
// in the ANSI code page: a program folder under "C:\Users\Jürgen" would have no OCR.
bool read_language_file(const char* filename, std::vector<char>* data) {
  std::ifstream in(platform::u8path(filename), std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

tesseract::TessBaseAPI& engine_for(const std::string& tessdata, const std::string& lang) {
  ThreadEngine& engine = thread_engine();
  if (engine.api && engine.datapath == tessdata && engine.lang == lang) return *engine.api;
  if (engine.api) {
    engine.api->End();
    engine.api.reset();
  }
  // The engine starts with whatever languages it finds and only warns about the rest;
  // a page read without a requested language would be recorded as read, so fail.
  // A language must name one of the folder's own data files: the setting is text a user
  // may write, and a name with "../" in it would load any file, as the service's account.
  const std::vector<std::string> installed = languages_in(tessdata);
  for (const auto& l : requested_languages(lang)) {
    if (std::find(installed.begin(), installed.end(), l) == installed.end())
      throw std::runtime_error("OCR-Sprachdaten für \"" + l + "\" fehlen in " + tessdata);
  }
  // Tesseract spreads each page over OpenMP threads of its own; beside our own
  // threads on a small machine that costs several times the time it saves.
  omp_set_max_active_levels(0);
  // Leptonica reports image formats it was built without ("png library missing") on
  // stderr for every page: noise in the terminal and the service's console, never a
  // fault of ours (failures reach us through Tesseract's results).
  setMsgSeverity(L_SEVERITY_NONE);
  // A heavy page drawn by another helper of the run goes first.
  if (OcrGate* g = gate()) g->engine_in();
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  // Keep Tesseract's own diagnostics out of the terminal and the service's console.
  api->SetVariable("debug_file", platform::is_windows() ? "NUL" : "/dev/null");
  if (api->Init(tessdata.c_str(), 0, lang.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, nullptr, nullptr, false,
                &read_language_file) != 0) {
    if (OcrGate* g = gate()) g->engine_out();
    throw std::runtime_error("OCR konnte nicht gestartet werden: Sprachdaten \"" + lang + "\" in " + tessdata +
                             " nicht ladbar");
  }
  ++g_engines;
  engine.api = std::move(api);
  engine.datapath = tessdata;
  engine.lang = lang;
  engine.grown = 0;
  return *engine.api;
}


// An engine holds 25 to 40 MiB (its models, and work space grown to the widest line it
// has read). A page whose drawing takes more than this (its largest image decoded and
// the page's own pixels) is drawn without the engine, which is loaded again after: a
// phone photo stored as a progressive JPEG of 12 megapixels takes 110 MB to decode,
// which beside the engine made one helper a third of a run's memory. A 300 dpi colour
// scan of an A4 page (30 MiB) keeps the engine. Such a page is also drawn while the
// run's other helpers hold no engine (ocr/ocr_gate.h): beside one of them reading a scan
// it would take the helpers past what two of them reading scans need together. Fewer
// than one page in a thousand of typeset documents with photos is that large.
constexpr size_t kDrawingBesideEngine = size_t{32} << 20;
// After a page read by OCR the heap's free memory goes back once 8 MiB of it are
// resident (the decoded page, the engine's copies of it): a trim costs milliseconds
// beside the second the recognition took, and the helper stays at what it keeps.
constexpr size_t kTrimAfterPage = size_t{8} << 20;
// The engine keeps the work space of the widest line it has read: a photo read as a
// page leaves 20 MiB and more in it, text pages a few. Past this it is loaded afresh.
constexpr size_t kMostGrowth = size_t{16} << 20;

}  // namespace

std::vector<pdf::PixelBox> ocr_pieces(const pdf::PixelBox& page) {
  // Steps along each side; the last piece of a row or column ends at the page's edge.
  auto spans = [](int from, int to, int most) {
    std::vector<std::pair<int, int>> out;
    for (int start = from;; start += most - kOcrPieceOverlap) {
      const int end = std::min(to, start + most);
      out.emplace_back(start, end);
      if (end >= to) break;
    }
    return out;
  };
  const bool fits = static_cast<long long>(page.width()) * page.height() <=
                    static_cast<long long>(kOcrPieceWidth) * kOcrPieceHeight;
  if (fits || page.width() <= 0 || page.height() <= 0) return {page};
  std::vector<pdf::PixelBox> pieces;
  // A landscape page is read in landscape pieces.
  const bool wide = page.width() > page.height();
  const int most_w = wide ? kOcrPieceHeight : kOcrPieceWidth, most_h = wide ? kOcrPieceWidth : kOcrPieceHeight;
  for (auto [y0, y1] : spans(page.y0, page.y1, most_h))
    for (auto [x0, x1] : spans(page.x0, page.x1, most_w)) pieces.push_back({x0, y0, x1, y1});
  return pieces;
}

void release_engine() {
  ThreadEngine& engine = thread_engine();
  if (!engine.api) return;
  engine.api->End();
  engine.api.reset();
  // Its many small pieces would stay resident beside the large ones a decoder takes.
  platform::return_free_memory(kTrimAfterPage);
  if (OcrGate* g = gate()) g->engine_out();
}

void yield_to_heavy_page() {
  OcrGate* g = gate();
  if (!g) return;
  // Once for each heavy page elsewhere: what the open document keeps decoded (fonts,
  // images) goes back too, for the pages read beside it cost little to decode again.
  static bool yielded = false;
  if (!g->heavy_elsewhere()) {
    yielded = false;
    return;
  }
  release_engine();
  if (yielded) return;
  yielded = true;
  pdf::drop_cached_resources();
  platform::return_free_memory(kTrimAfterPage);
}

namespace {

// The drawing of a heavy piece, while the run's other helpers hold no engine when they
// let theirs go in time. The reading after it needs no more than any scan.
class HeavyTurn {
 public:
  explicit HeavyTurn(OcrGate* gate) : gate_(gate) {
    if (gate_) gate_->heavy_begin();
  }
  ~HeavyTurn() {
    if (gate_) gate_->heavy_end();
  }
  HeavyTurn(const HeavyTurn&) = delete;
  HeavyTurn& operator=(const HeavyTurn&) = delete;

 private:
  OcrGate* gate_;
};

// One piece of the page: drawn, then read with the engine loaded after the drawing when
// `heavy` (its decoding would otherwise sit beside the engine).
std::string recognize_piece(const pdf::Page& page, const pdf::PixelBox& piece, bool heavy, const std::string& lang,
                            const std::string& tessdata) {
  if (heavy) release_engine();
  pdf::Pixmap pix;
  {
    HeavyTurn turn(heavy ? gate() : nullptr);
    pix = page.render(static_cast<float>(kOcrDpi) / 72.0f, /*gray=*/true, piece);
    // The scan just decoded is not drawn again, and what decoding it took goes back to
    // the system before the engine needs its share.
    pdf::drop_cached_resources();
    platform::return_free_memory(kTrimAfterPage);
  }
  if (pix.width <= 0 || pix.height <= 0) return {};
  tesseract::TessBaseAPI& api = engine_for(tessdata, lang);
  // Measured with the page's pixels, which are gone at the end like the engine's copy.
  const size_t before = platform::heap_in_use();
  const size_t pix_bytes = pix.samples.size();
  api.SetImage(pix.samples.data(), pix.width, pix.height, pix.components, pix.stride);
  api.SetSourceResolution(kOcrDpi);
  pix = {};  // the engine has taken its own copy
  std::unique_ptr<char[]> raw(api.GetUTF8Text());
  api.Clear();
  // The engine's copies of the page (grey, black and white, each line) are free now.
  platform::return_free_memory(kTrimAfterPage);
  ThreadEngine& engine = thread_engine();
  const size_t after = platform::heap_in_use() + pix_bytes;
  if (after > before) engine.grown += after - before;
  if (engine.grown > kMostGrowth) release_engine();
  if (!raw) throw std::runtime_error("OCR lieferte kein Ergebnis");
  return text::strip(raw.get());
}

}  // namespace

std::string recognize_page(const pdf::Page& page, const std::string& lang, const std::string& tessdata) {
  const float zoom = static_cast<float>(kOcrDpi) / 72.0f;
  const std::vector<pdf::PixelBox> pieces = ocr_pieces(page.pixel_box(zoom));
  const double piece_pixels = static_cast<double>(pieces.front().width()) * pieces.front().height();
  const bool heavy =
      static_cast<double>(page.image_decode_bytes(zoom)) + piece_pixels > static_cast<double>(kDrawingBesideEngine);
  std::string text;
  for (const auto& piece : pieces) {
    std::string part = recognize_piece(page, piece, heavy, lang, tessdata);
    if (part.empty()) continue;
    if (!text.empty()) text += '\n';
    text += part;
  }
  return text;
}

std::pair<std::string, bool> extract_text(const pdf::Page& page, bool ocr, const std::string& lang,
                                         const Places& places) {
  std::string t = page.text();
  if (!t.empty() || !ocr) return {text::searchable_page_text(t), false};
  // Searched again per page so that language data installed meanwhile is used at once.
  Discovery d = find_tesseract(places);
  if (!d.tessdata) throw std::runtime_error(kNoTessdataError);
  return {text::searchable_page_text(recognize_page(page, lang, *d.tessdata)), true};
}

void set_system_tessdata_candidates(std::vector<fs::path> candidates) {
  std::lock_guard lock(g_system_mutex);
  system_tessdata_storage() = std::move(candidates);
}

long engines_created() { return g_engines.load(); }

}  // namespace kx::ocr
