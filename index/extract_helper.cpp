#include "index/extract_helper.h"
#include "index/snippet.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "ocr/ocr_gate.h"
#include "pdf/pdf.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "platform/u8path.h"
#include "util/text.h"

namespace kx::index {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The number in the four bytes at `at`, least significant first (as length_prefix writes it).
uint32_t read_u32(const std::string& bytes, size_t at) {
  const auto b = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

std::string length_prefix(size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
          static_cast<char>((n >> 24) & 0xFF)};
}

// A message is its length in four bytes (least significant first) and that many bytes of JSON.
std::string frame(const Json& message) {
  const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  return length_prefix(body.size()) + body;
}

// A page's answer: one byte saying how the text was read, then the text.
constexpr char kTextMark = 'T';
constexpr char kOcrMark = 'O';
// A preview's answer: the mark, width, height and row length (four bytes each, least
// significant first), then the RGB rows.
constexpr char kPictureMark = 'P';

std::string frame_text(char mark, const std::string& text) {
  std::string out = length_prefix(text.size() + 1);
  out.reserve(out.size() + 1 + text.size());
  out.push_back(mark);
  out += text;
  return out;
}

std::string frame_picture(const pdf::Pixmap& pix) {
  const size_t bytes = pix.samples.size();
  std::string out = length_prefix(1 + 16 + bytes);
  out.reserve(out.size() + 17 + bytes);
  out.push_back(kPictureMark);
  out += length_prefix(static_cast<size_t>(pix.width));
  out += length_prefix(static_cast<size_t>(pix.height));
  out += length_prefix(static_cast<size_t>(pix.stride));
  out += length_prefix(static_cast<size_t>(std::lround(pix.zoom * 1000.0f)));  // per mille
  out.append(reinterpret_cast<const char*>(pix.samples.data()), bytes);
  return out;
}


// The length the frame at the start of `bytes` announces, once its four bytes are there.
std::optional<size_t> announced_length(const std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  return static_cast<size_t>(read_u32(bytes, 0));
}

// Whether the frame at the start of `bytes` has arrived whole.
bool whole_frame(const std::string& bytes) {
  const auto length = announced_length(bytes);
  return length && *length <= kMaxPageBytes && bytes.size() >= 4 + *length;
}

// A frame longer than an answer may be: the bytes are not collected at all.
bool oversized(const std::string& bytes) {
  const auto length = announced_length(bytes);
  return length && *length > kMaxPageBytes;
}

// The body of the frame at the start of `bytes`, taken off them once it has arrived whole.
std::optional<std::string> take_frame(std::string& bytes) {
  const auto length = announced_length(bytes);
  if (!length || *length > kMaxPageBytes || bytes.size() < 4 + *length) return std::nullopt;
  std::string body = bytes.substr(4, *length);
  bytes.erase(0, 4 + *length);
  return body;
}

void check_page_size(const std::string& text) {
  if (text.size() > kMaxPageBytes) throw PageTooLarge();
}

const char* kind_name(pdf::ErrorKind kind) {
  switch (kind) {
    case pdf::ErrorKind::Damaged:
      return "damaged";
    case pdf::ErrorKind::Empty:
      return "empty";
    default:
      return "other";
  }
}

[[noreturn]] void rethrow(const Json& answer) {
  const std::string message = answer.value("error", std::string("Unbekannter Fehler beim Lesen"));
  const std::string kind = answer.value("kind", std::string("other"));
  if (kind == "damaged") throw pdf::PdfError(pdf::ErrorKind::Damaged, message);
  if (kind == "empty") throw pdf::PdfError(pdf::ErrorKind::Empty, message);
  if (kind == "too_large") throw PageTooLarge();
  throw std::runtime_error(message);
}

}  // namespace

bool is_lasting_failure(const std::string& error) {
  return error == kHelperAbortedText || error == kPageTooLargeText || error == kFileTooSlowText ||
         error == kHelperMemoryText || error == kFileTextTooLargeText || error == pdf::kTooMuchPageText;
}

ExtractHelper::ExtractHelper(fs::path program, std::chrono::milliseconds limit, fs::path gate, std::uint64_t memory_limit)
    : program_(std::move(program)), limit_(limit), gate_(std::move(gate)), memory_limit_(memory_limit) {}

ExtractHelper::~ExtractHelper() { stop(); }

void ExtractHelper::start() {
  platform::ChildOptions options;
  options.pipe_io = true;
  // A helper busy with a page when this process is killed would read on for nobody.
  options.end_with_parent = true;
  // The run's writer waits for the pages and the helpers wait for nothing: with more
  // helpers than cores free, an even share leaves the writer behind and the helpers
  // idle at a full queue, so the writer gets the processor first.
  options.behind_parent = true;
  // A reader of hostile files: no rights to gain, and a ceiling on its memory.
  options.confined = true;
  options.memory_limit = memory_limit_;
  if (!gate_.empty()) options.env.emplace_back(ocr::kGateVariable, platform::u8text(gate_));
  child_ = std::make_unique<platform::Child>(program_, std::vector<std::string>{kHelperArgument}, options);
  reader_ = std::thread([this] {
    char buffer[64 * 1024];
    for (;;) {
      {
        // While a whole answer waits to be taken nothing more is read: the helper then
        // stops at a full pipe, so this side holds at most one answer however far it
        // has been asked ahead.
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopping_ || !whole_frame(received_); });
        if (stopping_) return;
      }
      const size_t n = child_->read_output(buffer, sizeof buffer);
      std::lock_guard lock(m_);
      if (n == 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      received_.append(buffer, n);
      // A frame announcing more than an answer may hold is a helper gone wrong: reading
      // stops there.
      if (oversized(received_)) {
        overflowed_ = true;
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  });
}

long ExtractHelper::process_id() const { return child_ ? child_->pid() : 0; }

void ExtractHelper::stop() noexcept {
  if (!child_) return;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Killing it closes its output, which ends a reader waiting for bytes; a helper that
  // already ended has closed it anyway.
  child_->kill();
  if (reader_.joinable()) reader_.join();
  child_->wait();
  child_.reset();
  received_.clear();
  received_.shrink_to_fit();
  ended_ = false;
  overflowed_ = false;
  stopping_ = false;
  unanswered_ = 0;
}

void ExtractHelper::send(const std::string& request) {
  if (!child_) start();
  if (!child_->write_input(request.data(), request.size())) {
    stop();
    throw HelperAborted();
  }
  ++unanswered_;
}

std::string ExtractHelper::answer(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  const bool budget_first = deadline - now < limit_;
  std::unique_lock lock(m_);
  std::optional<std::string> body;
  const bool answered = cv_.wait_until(lock, budget_first ? deadline : now + limit_,
                                       [&] { return (body = take_frame(received_)) || ended_ || overflowed_; });
  if (!body) {
    const bool overflowed = overflowed_;
    lock.unlock();
    log::warning("PDF-Lesehilfe {}, wird neu gestartet",
                 overflowed ? "antwortet mit zu vielen Daten" : answered ? "beendet" : "antwortet nicht");
    stop();
    if (overflowed) throw PageTooLarge();
    if (!answered && budget_first) throw FileTooSlow();
    throw HelperAborted();
  }
  --unanswered_;
  lock.unlock();
  cv_.notify_all();  // room for the next answer
  return std::move(*body);
}

int ExtractHelper::open(const fs::path& file, bool ocr, const std::string& lang, const ocr::Places& places) {
  // The answers to pages of the last file asked for and not taken (it failed or was
  // stopped) would come first; a fresh helper is quicker than waiting for them.
  if (unanswered_ > 0) stop();
  Json request = {{"open", platform::u8text(file)},
                  {"ocr", ocr},
                  {"lang", lang},
                  {"base_dir", platform::u8text(places.base_dir)},
                  {"data_dir", platform::u8text(places.data_dir)}};
  send(frame(request));
  const Json answer = Json::parse(this->answer(std::chrono::steady_clock::time_point::max()));
  if (answer.contains("error")) rethrow(answer);
  return answer.at("pages").get<int>();
}

void ExtractHelper::ask_page(int index) { send(frame(Json{{"page", index}})); }

std::pair<std::string, bool> ExtractHelper::take_page(std::chrono::steady_clock::time_point deadline) {
  std::string body = answer(deadline);
  // The usual answer: a mark and the page's text as it is, with no JSON to escape and
  // read back.
  if (!body.empty() && (body[0] == kTextMark || body[0] == kOcrMark)) {
    const bool by_ocr = body[0] == kOcrMark;
    body.erase(0, 1);
    return {std::move(body), by_ocr};
  }
  const Json answer = Json::parse(body);
  if (answer.contains("error")) rethrow(answer);
  return {answer.at("text").get<std::string>(), answer.at("ocr").get<bool>()};
}

pdf::Pixmap ExtractHelper::preview(const fs::path& file, int page_number, int width, int height, const Marks& marks,
                                   float zoom) {
  if (unanswered_ > 0) stop();
  send(frame(Json{{"preview", platform::u8text(file)},
                  {"page", page_number},
                  {"width", width},
                  {"height", height},
                  {"beginnings", marks.beginnings},
                  {"words", marks.words},
                  {"zoom", zoom}}));
  const std::string body = answer(std::chrono::steady_clock::time_point::max());
  if (!body.empty() && body[0] == kPictureMark && body.size() >= 17) {
    pdf::Pixmap pix;
    pix.width = static_cast<int>(read_u32(body, 1));
    pix.height = static_cast<int>(read_u32(body, 5));
    pix.stride = static_cast<int>(read_u32(body, 9));
    pix.zoom = static_cast<float>(read_u32(body, 13)) / 1000.0f;
    pix.components = 3;
    const size_t rows = body.size() - 17;
    if (pix.width <= 0 || pix.height <= 0 || pix.stride < 3 * pix.width ||
        rows != static_cast<size_t>(pix.stride) * static_cast<size_t>(pix.height))
      throw std::runtime_error("Die PDF-Lesehilfe hat ein unvollständiges Bild geliefert");
    pix.samples.assign(body.begin() + 17, body.end());
    return pix;
  }
  const Json answer = Json::parse(body);
  if (answer.contains("error")) rethrow(answer);
  throw std::runtime_error("Die PDF-Lesehilfe hat kein Bild geliefert");
}

std::pair<std::string, bool> ExtractHelper::page(int index, std::chrono::steady_clock::time_point deadline) {
  ask_page(index);
  return take_page(deadline);
}

Extracted read_pages(const fs::path& file, bool ocr, const std::string& lang, const ocr::Places& places,
                     ExtractHelper* helper, const std::function<bool()>& go_on, std::atomic<long>& ocr_read,
                     std::chrono::milliseconds file_limit) {
  auto deadline = std::chrono::steady_clock::now() + file_limit;
  Extracted ex;
  std::error_code size_error;
  const auto file_bytes = static_cast<size_t>(fs::file_size(file, size_error));
  size_t text_bytes = 0;
  std::optional<pdf::Document> doc;
  int n = 0;
  if (helper) {
    n = helper->open(file, ocr, lang, places);
  } else {
    doc.emplace(pdf::Document::open(file));
    n = doc->page_count();
  }
  // Pages are asked for ahead of the one awaited: a helper waiting for each request
  // after sending its answer would idle for two hand-overs between threads and
  // processes per page, which on a busy machine costs more than a short page's reading.
  constexpr int kPagesAhead = 3;
  int asked = 0;
  for (int i = 0; i < n; ++i) {
    // Waiting while the run is paused or a search has priority is no reading: the budget
    // grows by it, so a file is never failed for the user's pause.
    const auto waiting = std::chrono::steady_clock::now();
    if (!go_on()) {
      ex.stopped = true;
      break;
    }
    deadline += std::chrono::steady_clock::now() - waiting;
    // In this process a page cannot be stopped midway; the budget holds between pages.
    if (std::chrono::steady_clock::now() >= deadline) throw FileTooSlow();
    if (helper)
      while (asked < n && asked <= i + kPagesAhead) helper->ask_page(asked++);
    auto [text, by_ocr] = helper ? helper->take_page(deadline) : [&] {
      pdf::Page page = doc->load_page(i);
      return ocr::extract_text(page, ocr, lang, places);
    }();
    check_page_size(text);
    // The pages of one file are held until the file is written: bounded by what a file
    // can hold, and by what its size makes plausible (more than a page of text per byte is
    // no document but a bomb).
    text_bytes += text.size();
    if (text_bytes > kMaxFileTextBytes || (text_bytes > (size_t{4} << 20) && text_bytes > kTextPerFileByte * file_bytes))
      throw FileTextTooLarge();
    // Counted as read, also when a later page makes the file fail.
    if (by_ocr) {
      ++ocr_read;
      ++ex.ocr_pages;
    }
    if (text.find_first_not_of(" \t\r\n\f\v") != std::string::npos) ++ex.text_pages;
    ex.pages.emplace_back(i + 1, std::move(text));
  }
  return ex;
}

int serve_extraction(const HelperHooks& hooks) {
  pdf::use_from_one_thread();
  if (const std::string gate = platform::get_env(ocr::kGateVariable); !gate.empty()) {
    try {
      ocr::use_gate(std::make_unique<ocr::OcrGate>(platform::u8path(gate)));
    } catch (const std::exception& e) {
      log::warning("OCR-Abstimmung der Lesehilfen nicht möglich: {}", e.what());
    }
  }
  platform::ParentPipes pipes;
  // From here on the helper reads files and answers through its pipes, nothing else: a
  // PDF that takes over the parser takes over a process that can do no harm.
  std::string unconfined;
  if (!platform::confine_reader(unconfined) && !unconfined.empty())
    log::warning("Lesehilfe ohne Systemaufruf-Filter: {}", unconfined);
  std::optional<pdf::Document> doc;
  std::string name;
  bool ocr = false;
  bool read_by_ocr = false;  // a page of the open file
  std::string lang;
  ocr::Places places;
  std::string received;
  char buffer[64 * 1024];
  for (;;) {
    std::optional<std::string> message;
    while (!(message = take_frame(received))) {
      if (oversized(received)) return 1;  // not a request this program sends
      const size_t n = pipes.read(buffer, sizeof buffer);
      if (n == 0) return 0;  // the run is over
      received.append(buffer, n);
    }
    Json answer;
    try {
      const Json request = Json::parse(*message);
      if (request.contains("open")) {
        if (doc) {
          // What the last file needed (its fonts and images, the heap its largest page
          // took) is given back before the next one, so a helper stays as small as the
          // file it reads. So is the OCR engine (25 MiB and more) when the last file did
          // without it: text files follow text files more often than scans.
          doc.reset();
          if (!read_by_ocr) ocr::release_engine();
          pdf::drop_cached_resources();
          platform::return_free_memory();
        }
        const fs::path file = platform::u8path(request.at("open").get<std::string>());
        name = platform::u8text(file.filename());
        ocr = request.value("ocr", false);
        lang = request.value("lang", std::string("deu+eng"));
        places = {platform::u8path(request.value("base_dir", std::string())),
                  platform::u8path(request.value("data_dir", std::string()))};
        read_by_ocr = false;
        doc.emplace(pdf::Document::open(file));
        answer["pages"] = doc->page_count();
      } else if (request.contains("preview")) {
        const fs::path file = platform::u8path(request.at("preview").get<std::string>());
        const int page_number = request.at("page").get<int>();
        if (hooks.before_page) hooks.before_page(platform::u8text(file.filename()), page_number - 1, pipes);
        const pdf::Pixmap pix =
            pdf::preview_page(file, page_number, request.at("width").get<int>(), request.at("height").get<int>(),
                              mark_finder({request.value("beginnings", std::vector<std::string>{}),
                                           request.value("words", std::vector<std::string>{})}),
                              request.value("zoom", pdf::kFitPage));
        std::string out = frame_picture(pix);
        if (out.size() > 4 + kMaxPageBytes) throw std::runtime_error("Die Seite ist für die Vorschau zu groß");
        if (!pipes.write(out.data(), out.size())) return 0;
        continue;
      } else {
        const int index = request.at("page").get<int>();
        if (!doc) throw std::runtime_error("Keine Datei geöffnet");
        if (hooks.before_page) hooks.before_page(name, index, pipes);
        ocr::yield_to_heavy_page();
        pdf::Page page = doc->load_page(index);
        auto [text, by_ocr] = ocr::extract_text(page, ocr, lang, places);
        read_by_ocr = read_by_ocr || by_ocr;
        check_page_size(text);
        if (text.size() < kMaxPageBytes && text::is_valid_utf8(text)) {
          std::string out = frame_text(by_ocr ? kOcrMark : kTextMark, text);
          if (!pipes.write(out.data(), out.size())) return 0;
          continue;
        }
        // The JSON writer puts replacement characters where the text is not UTF-8.
        answer["text"] = std::move(text);
        answer["ocr"] = by_ocr;
      }
    } catch (const pdf::PdfError& e) {
      answer = {{"error", e.what()}, {"kind", kind_name(e.kind())}};
    } catch (const PageTooLarge&) {
      answer = {{"error", kPageTooLargeText}, {"kind", "too_large"}};
    } catch (const std::bad_alloc&) {
      // The ceiling reached: what the page took is given back as the answer goes out.
      answer = {{"error", kHelperMemoryText}, {"kind", "memory"}};
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}, {"kind", "other"}};
    }
    std::string out = frame(answer);
    // Escaped for JSON, a page just under the limit can still grow past it.
    if (out.size() > 4 + kMaxPageBytes) out = frame(Json{{"error", kPageTooLargeText}, {"kind", "too_large"}});
    if (!pipes.write(out.data(), out.size())) return 0;
  }
}

}  // namespace kx::index
