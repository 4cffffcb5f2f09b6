/*
 * Walks a directory tree lazily, with a stack of folders instead of recursion, and hands out PDF
 * paths one at a time. PdfWalker::next drains the current folder's names, then pops a folder and
 * has enter list, filter and sort it; subfolders are pushed in reverse so that they come off in
 * name order. CycleWalk chains two such walkers to begin after a remembered place and come round
 * to it. Sorting in enter and comparing in walk_order both rest on name_order and must agree, or a
 * resumed walk would skip or repeat files.
 */
#include "index/scan.h"
#include "platform/u8path.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "index/paths.h"
#include "util/text.h"

namespace kx::index {

bool is_excluded_folder(const std::string& name) {
  // Entries must be written case-folded, because the folded name is compared exactly: "Windows"
  // matches, "windows.old" does not.
  static const std::array<const char*, 7> excluded = {
      "windows",           "anwendungsdaten",           "$recycle.bin", "application data", "documents and settings",
      "system volume information", "dokumente und einstellungen"};
  std::string folded = text::casefold(name);
  return std::any_of(excluded.begin(), excluded.end(), [&](const char* e) { return folded == e; });
}

namespace {

// Names of one folder in walk order: case-folded first, the exact form breaking ties
// (two names that differ only in letter case are two files on Linux).
int name_order(const std::string& a, const std::string& folded_a, const std::string& b, const std::string& folded_b) {
  if (folded_a != folded_b) return folded_a < folded_b ? -1 : 1;
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

int name_order(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  return name_order(a, text::casefold(a), b, text::casefold(b));
}

bool is_separator(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

}  // namespace

// With prefix "/data/" the path "/data/a/b.pdf" gives {"a", "b.pdf"}. The prefix must end in its
// separator: with "/data", "/database/x.pdf" would pass as {"base", "x.pdf"}.
std::optional<WalkSteps> walk_steps(const std::string& stored_path, const std::string& prefix) {
  if (stored_path.size() <= prefix.size()) return std::nullopt;
  const std::string_view head(stored_path.data(), prefix.size());
  if (kWindowsPaths ? text::ascii_lower(head) != text::ascii_lower(prefix) : head != prefix) return std::nullopt;
  WalkSteps steps;
  size_t at = prefix.size();
  while (at <= stored_path.size()) {
    size_t end = at;
    while (end < stored_path.size() && !is_separator(stored_path[end])) ++end;
    // Doubled separators leave empty pieces, which are no steps.
    if (end > at) steps.emplace_back(stored_path.substr(at, end - at));
    at = end + 1;
  }
  if (steps.empty()) return std::nullopt;
  return steps;
}

// The last step counts as a file, the others as folders. {"b.pdf"} comes before {"a", "x.pdf"}: at
// the first difference only the left side is at its last step, so the names are not compared.
int walk_order(const WalkSteps& a, const WalkSteps& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const bool a_file = i + 1 == a.size(), b_file = i + 1 == b.size();
    // A folder's own files come before everything in its subfolders.
    if (a_file != b_file) return a_file ? -1 : 1;
    return name_order(a[i], b[i]);
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

PdfWalker::PdfWalker(fs::path root, const Event* cancel, const Event* pause, WalkSteps start_after)
    : cancel_(cancel), pause_(pause), start_after_(std::move(start_after)) {
  // Depth 0 makes the root the first folder on the way to the start place and is the index of the
  // step to look for in it.
  pending_.push_back({std::move(root), start_after_.empty() ? -1 : 0});
}

bool PdfWalker::stop_requested() {
  if (cancel_ && cancel_->is_set()) {
    cancelled_ = true;
    return true;
  }
  // Blocks while the gate is closed; a cancel that arrives meanwhile is noticed at the next call.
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

// False means only that the walk was stopped. A folder that cannot be listed returns true with no
// current folder, so next goes on with the following one.
bool PdfWalker::enter(const Pending& pending) {
  if (stop_requested()) return false;
  const fs::path& folder = pending.path;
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
    // An error code of its own keeps one unreadable entry from ending the listing; such an entry
    // counts as no folder and lands among the files.
    std::error_code tec;
    bool link = e.is_symlink(tec);
    bool dir = e.is_directory(tec);
    if (dir) {
      // Links to folders are listed but never entered, so loops cannot form.
      if (!link && !is_excluded_folder(name)) dirs.push_back({text::casefold(name), name});
    } else {
      // Names of every kind are kept here; next picks out the PDFs.
      files.push_back({text::casefold(name), name});
    }
  }
  if (ec) {
    report_unlistable(folder, ec);
    current_.reset();
    return true;
  }
  auto by_key = [](const Named& a, const Named& b) { return name_order(a.name, a.key, b.name, b.key) < 0; };
  std::sort(files.begin(), files.end(), by_key);
  std::sort(dirs.begin(), dirs.end(), by_key);

  // On the way to the place to start after: what lies before it is left out. Its own
  // folder's files come before its subfolder, so they are all before it.
  const int depth = pending.on_start_path;
  size_t first_file = 0;
  std::vector<Pending> subfolders;
  subfolders.reserve(dirs.size());
  // For the place {"a", "m.pdf"}, the root skips its own files and the folders before "a", and
  // passes "a" on with depth 1; there the files up to and including "m.pdf" are skipped. Neither
  // has to exist any more, since the names are compared by order.
  if (depth >= 0) {
    const std::string& step = start_after_[static_cast<size_t>(depth)];
    const std::string folded = text::casefold(step);
    const bool step_is_file = static_cast<size_t>(depth) + 1 == start_after_.size();
    if (step_is_file) {
      while (first_file < files.size() && name_order(files[first_file].name, files[first_file].key, step, folded) <= 0)
        ++first_file;
      for (auto& d : dirs) subfolders.push_back({folder / platform::u8path(d.name), -1});
    } else {
      first_file = files.size();
      for (auto& d : dirs) {
        const int order = name_order(d.name, d.key, step, folded);
        if (order == 0) subfolders.push_back({folder / platform::u8path(d.name), depth + 1});
        else if (order > 0) subfolders.push_back({folder / platform::u8path(d.name), -1});
      }
    }
  } else {
    for (auto& d : dirs) subfolders.push_back({folder / platform::u8path(d.name), -1});
  }
  for (auto d = subfolders.rbegin(); d != subfolders.rend(); ++d) pending_.push_back(std::move(*d));
  Folder f;
  f.path = folder;
  f.files.reserve(files.size() - first_file);
  for (size_t i = first_file; i < files.size(); ++i) f.files.push_back(std::move(files[i].name));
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
    // Taken off before enter runs, because enter pushes the subfolders onto the same stack.
    Pending folder = std::move(pending_.back());
    pending_.pop_back();
    if (!enter(folder)) return std::nullopt;
  }
}

CycleWalk::CycleWalk(fs::path root, const Event* cancel, const Event* pause, std::optional<WalkSteps> resume_after)
    : root_(std::move(root)),
      cancel_(cancel),
      pause_(pause),
      resume_(std::move(resume_after)),
      first_(root_, cancel, pause, resume_ ? *resume_ : WalkSteps{}) {}

// With files a, b, c and the place b, the first walker yields c, the second a and b; at c the pass
// ends. Without a place, or after a cancel, no second walker is started.
std::optional<fs::path> CycleWalk::fetch() {
  if (ended_) return std::nullopt;
  if (!second_) {
    if (auto p = first_.next()) return p;
    if (first_.cancelled() || !resume_) {
      ended_ = true;
      return std::nullopt;
    }
    second_.emplace(root_, cancel_, pause_);
  }
  auto p = second_->next();
  if (p) {
    WalkSteps steps;
    for (const auto& part : p->lexically_relative(root_)) steps.push_back(platform::u8text(part));
    // Past the place this pass began after: every file has come once.
    if (walk_order(steps, *resume_) <= 0) return p;
  }
  ended_ = true;
  return std::nullopt;
}

std::optional<fs::path> CycleWalk::next() {
  if (ahead_) {
    auto p = std::move(*ahead_);
    ahead_.reset();
    return p;
  }
  return fetch();
}

// The outer optional tells that a file was looked for, the inner one whether there was any, so
// repeated calls read no further until next takes the result.
bool CycleWalk::more() {
  if (!ahead_) ahead_ = fetch();
  return ahead_->has_value();
}

// After a cancel the paths found so far are returned.
std::vector<fs::path> iter_pdf_files(const fs::path& root, const Event* cancel, const Event* pause) {
  PdfWalker w(root, cancel, pause);
  std::vector<fs::path> out;
  while (auto p = w.next()) out.push_back(std::move(*p));
  return out;
}

}  // namespace kx::index
