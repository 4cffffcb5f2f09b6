#include "index/scan.h"
#include "platform/u8path.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "util/text.h"

namespace kx::index {

bool is_excluded_folder(const std::string& name) {
  static const std::array<const char*, 7> excluded = {
      "windows",           "anwendungsdaten",           "$recycle.bin", "application data", "documents and settings",
      "system volume information", "dokumente und einstellungen"};
  std::string folded = text::casefold(name);
  return std::any_of(excluded.begin(), excluded.end(), [&](const char* e) { return folded == e; });
}

PdfWalker::PdfWalker(fs::path root, const Event* cancel, const Event* pause)
    : cancel_(cancel), pause_(pause) {
  pending_.push_back(std::move(root));
}

bool PdfWalker::stop_requested() {
  if (cancel_ && cancel_->is_set()) {
    cancelled_ = true;
    return true;
  }
  if (pause_) pause_->wait();
  return false;
}

static void report_unlistable(const fs::path& folder, const std::error_code& ec) {
  std::string what = platform::u8text(folder) + ": " + ec.message();
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    log::debug("Geschützter Ordner übersprungen: {}", what);
  else
    log::warning("Ordner konnte nicht gelesen werden: {}", what);
}

bool PdfWalker::enter(const fs::path& folder) {
  if (stop_requested()) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    report_unlistable(folder, ec);
    current_.reset();
    return true;
  }
  struct Named {
    std::string key;
    std::string name;
  };
  std::vector<Named> files, dirs;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::string name = platform::u8text(e.path().filename());
    std::error_code tec;
    bool link = e.is_symlink(tec);
    bool dir = e.is_directory(tec);
    if (dir) {
      // Links to folders are listed but never entered, so loops cannot form.
      if (!link && !is_excluded_folder(name)) dirs.push_back({text::casefold(name), name});
    } else {
      files.push_back({text::casefold(name), name});
    }
  }
  if (ec) {
    report_unlistable(folder, ec);
    current_.reset();
    return true;
  }
  auto by_key = [](const Named& a, const Named& b) { return a.key < b.key; };
  std::stable_sort(files.begin(), files.end(), by_key);
  std::stable_sort(dirs.begin(), dirs.end(), by_key);
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) pending_.push_back(folder / platform::u8path(d->name));
  Folder f;
  f.path = folder;
  f.files.reserve(files.size());
  for (auto& n : files) f.files.push_back(std::move(n.name));
  current_ = std::move(f);
  return true;
}

static bool has_pdf_suffix(const std::string& name) {
  if (name.size() < 4) return false;
  return text::ascii_lower(name.substr(name.size() - 4)) == ".pdf";
}

std::optional<fs::path> PdfWalker::next() {
  if (cancelled_) return std::nullopt;
  for (;;) {
    if (current_) {
      while (current_->next_file < current_->files.size()) {
        if (stop_requested()) return std::nullopt;
        const std::string& name = current_->files[current_->next_file++];
        if (has_pdf_suffix(name)) return current_->path / platform::u8path(name);
      }
      current_.reset();
    }
    if (pending_.empty()) return std::nullopt;
    fs::path folder = std::move(pending_.back());
    pending_.pop_back();
    if (!enter(folder)) return std::nullopt;
  }
}

std::vector<fs::path> iter_pdf_files(const fs::path& root, const Event* cancel, const Event* pause) {
  PdfWalker w(root, cancel, pause);
  std::vector<fs::path> out;
  while (auto p = w.next()) out.push_back(std::move(*p));
  return out;
}

}  // namespace kx::index
