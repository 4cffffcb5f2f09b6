#pragma once
// The walk over the PDF files below an index root: top-down, depth-first, names
// sorted by their case-folded form, system folders left out, links to folders not
// entered. Lazy, so an indexing run works on the first files while the walk goes on.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/event.h"

namespace kx::index {

namespace fs = std::filesystem;

// Folder names (case-folded) that are never entered below a root.
bool is_excluded_folder(const std::string& name);

class PdfWalker {
 public:
  // `cancel` set ends the walk; `pause` is the gate (set = may go on). Either may be null.
  PdfWalker(fs::path root, const Event* cancel, const Event* pause);

  // The next PDF path, or nullopt at the end of the walk or on cancel.
  std::optional<fs::path> next();
  // Whether the walk ended because it noticed the cancel flag.
  bool cancelled() const { return cancelled_; }

 private:
  struct Folder {
    fs::path path;
    std::vector<std::string> files;  // sorted names
    size_t next_file = 0;
  };
  bool enter(const fs::path& folder);
  bool stop_requested();

  const Event* cancel_;
  const Event* pause_;
  std::vector<fs::path> pending_;  // folders still to enter, the next one at the back
  std::optional<Folder> current_;
  bool cancelled_ = false;
};

// Convenience for tests and tools: every path the walk yields.
std::vector<fs::path> iter_pdf_files(const fs::path& root, const Event* cancel = nullptr, const Event* pause = nullptr);

}  // namespace kx::index
