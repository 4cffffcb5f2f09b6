#include "index/extract_helper.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "pdf/pdf.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/u8path.h"

namespace kx::index {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A message is its length in four bytes (least significant first) and that many bytes of JSON.
std::string frame(const Json& message) {
  const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF), static_cast<char>((n >> 16) & 0xFF),
                  static_cast<char>((n >> 24) & 0xFF)};
  return out + body;
}

// The body of the frame at the start of `bytes`, taken off them once it has arrived whole.
std::optional<std::string> take_frame(std::string& bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  const auto length = static_cast<size_t>(b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24));
  if (bytes.size() < 4 + length) return std::nullopt;
  std::string body = bytes.substr(4, length);
  bytes.erase(0, 4 + length);
  return body;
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
  throw std::runtime_error(message);
}

}  // namespace

ExtractHelper::ExtractHelper(fs::path program, std::chrono::milliseconds limit)
    : program_(std::move(program)), limit_(limit) {}

ExtractHelper::~ExtractHelper() { stop(); }

void ExtractHelper::start() {
  platform::ChildOptions options;
  options.pipe_io = true;
  child_ = std::make_unique<platform::Child>(program_, std::vector<std::string>{kHelperArgument}, options);
  reader_ = std::thread([this] {
    char buffer[64 * 1024];
    for (;;) {
      const size_t n = child_->read_output(buffer, sizeof buffer);
      std::lock_guard lock(m_);
      if (n == 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      received_.append(buffer, n);
      cv_.notify_all();
    }
  });
}

void ExtractHelper::stop() noexcept {
  if (!child_) return;
  // Killing it closes its output, which ends the reader; a helper that already ended
  // has closed it anyway.
  child_->kill();
  if (reader_.joinable()) reader_.join();
  child_->wait();
  child_.reset();
  received_.clear();
  ended_ = false;
}

std::string ExtractHelper::call(const std::string& request) {
  if (!child_) start();
  if (!child_->write_input(request.data(), request.size())) {
    stop();
    throw HelperAborted();
  }
  std::unique_lock lock(m_);
  std::optional<std::string> body;
  const bool answered = cv_.wait_for(lock, limit_, [&] { return (body = take_frame(received_)) || ended_; });
  if (!body) {
    lock.unlock();
    log::warning("PDF-Lesehilfe {}, wird neu gestartet", answered ? "beendet" : "antwortet nicht");
    stop();
    throw HelperAborted();
  }
  return std::move(*body);
}

int ExtractHelper::open(const fs::path& file, bool ocr, const std::string& lang, const ocr::Places& places) {
  Json request = {{"open", platform::u8text(file)},
                  {"ocr", ocr},
                  {"lang", lang},
                  {"base_dir", platform::u8text(places.base_dir)},
                  {"data_dir", platform::u8text(places.data_dir)}};
  const Json answer = Json::parse(call(frame(request)));
  if (answer.contains("error")) rethrow(answer);
  return answer.at("pages").get<int>();
}

std::pair<std::string, bool> ExtractHelper::page(int index) {
  const Json answer = Json::parse(call(frame(Json{{"page", index}})));
  if (answer.contains("error")) rethrow(answer);
  return {answer.at("text").get<std::string>(), answer.at("ocr").get<bool>()};
}

Extracted read_pages(const fs::path& file, bool ocr, const std::string& lang, const ocr::Places& places,
                     ExtractHelper* helper, const std::function<bool()>& go_on, std::atomic<long>& ocr_read) {
  Extracted ex;
  std::optional<pdf::Document> doc;
  int n = 0;
  if (helper) {
    n = helper->open(file, ocr, lang, places);
  } else {
    doc.emplace(pdf::Document::open(file));
    n = doc->page_count();
  }
  for (int i = 0; i < n; ++i) {
    if (!go_on()) {
      ex.stopped = true;
      break;
    }
    auto [text, by_ocr] = helper ? helper->page(i) : [&] {
      pdf::Page page = doc->load_page(i);
      return ocr::extract_text(page, ocr, lang, places);
    }();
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

int serve_extraction() {
  platform::ParentPipes pipes;
  // Test switches: the helper crashes or hangs on the first page of a file whose name
  // contains the given text, as a PDF that breaks the PDF library or OCR engine would.
  const std::string crash_on = platform::get_env("KX_TEST_HELPER_CRASH_ON");
  const std::string hang_on = platform::get_env("KX_TEST_HELPER_HANG_ON");

  std::optional<pdf::Document> doc;
  std::string name;
  bool ocr = false;
  std::string lang;
  ocr::Places places;
  std::string received;
  char buffer[64 * 1024];
  for (;;) {
    std::optional<std::string> message;
    while (!(message = take_frame(received))) {
      const size_t n = pipes.read(buffer, sizeof buffer);
      if (n == 0) return 0;  // the run is over
      received.append(buffer, n);
    }
    Json answer;
    try {
      const Json request = Json::parse(*message);
      if (request.contains("open")) {
        doc.reset();
        const fs::path file = platform::u8path(request.at("open").get<std::string>());
        name = platform::u8text(file.filename());
        ocr = request.value("ocr", false);
        lang = request.value("lang", std::string("deu+eng"));
        places = {platform::u8path(request.value("base_dir", std::string())),
                  platform::u8path(request.value("data_dir", std::string()))};
        doc.emplace(pdf::Document::open(file));
        answer["pages"] = doc->page_count();
      } else {
        const int index = request.at("page").get<int>();
        if (!doc) throw std::runtime_error("Keine Datei geöffnet");
        if (index == 0 && !crash_on.empty() && name.find(crash_on) != std::string::npos) std::abort();
        if (index == 0 && !hang_on.empty() && name.find(hang_on) != std::string::npos)
          for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        pdf::Page page = doc->load_page(index);
        auto [text, by_ocr] = ocr::extract_text(page, ocr, lang, places);
        answer["text"] = std::move(text);
        answer["ocr"] = by_ocr;
      }
    } catch (const pdf::PdfError& e) {
      answer = {{"error", e.what()}, {"kind", kind_name(e.kind())}};
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}, {"kind", "other"}};
    }
    const std::string out = frame(answer);
    if (!pipes.write(out.data(), out.size())) return 0;
  }
}

}  // namespace kx::index
