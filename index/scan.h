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

// A file's place below its root as the walk sees it: the folder names from the root
// down and the file name last.
using WalkSteps = std::vector<std::string>;

// The steps of a stored (absolute, normalised) path below `prefix` (root_prefix of the
// root); nothing when the path does not lie below it.
std::optional<WalkSteps> walk_steps(const std::string& stored_path, const std::string& prefix);

// Negative, 0 or positive as `a` comes before, at or after `b` in walk order: in each
// folder its files before its subfolders, names by their case-folded form and then by
// their exact form, so that the order is total and the same in every run.
int walk_order(const WalkSteps& a, const WalkSteps& b);

class PdfWalker {
 public:
  // `cancel` set ends the walk; `pause` is the gate (set = may go on). Either may be null.
  // With `start_after`, the walk yields only the files after that place, and never lists
  // the folders that lie wholly before it.
  PdfWalker(fs::path root, const Event* cancel, const Event* pause, WalkSteps start_after = {});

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
  struct Pending {
    fs::path path;
    // How deep this folder lies on the way to `start_after_`; -1 off that way.
    int on_start_path = -1;
  };
  bool enter(const Pending& folder);
  bool stop_requested();

  const Event* cancel_;
  const Event* pause_;
  WalkSteps start_after_;
  std::vector<Pending> pending_;  // folders still to enter, the next one at the back
  std::optional<Folder> current_;
  bool cancelled_ = false;
};

// One pass over a root that goes on after `resume_after`: the files after that place
// to the end of the tree, then from the start of the tree up to and including that
// place, so that every file comes once. Without a place it is the plain walk.
class CycleWalk {
 public:
  CycleWalk(fs::path root, const Event* cancel, const Event* pause, std::optional<WalkSteps> resume_after);

  std::optional<fs::path> next();
  // Whether another file follows in this pass; reads one file ahead.
  bool more();
  bool cancelled() const { return first_.cancelled() || (second_ && second_->cancelled()); }
  // Whether the pass has gone on from the end of the tree to its start.
  bool wrapped() const { return second_.has_value(); }

 private:
  std::optional<fs::path> fetch();

  fs::path root_;
  const Event* cancel_;
  const Event* pause_;
  std::optional<WalkSteps> resume_;
  PdfWalker first_;
  std::optional<PdfWalker> second_;
  std::optional<std::optional<fs::path>> ahead_;
  bool ended_ = false;
};

// Convenience for tests and tools: every path the walk yields.
std::vector<fs::path> iter_pdf_files(const fs::path& root, const Event* cancel = nullptr, const Event* pause = nullptr);

}  // namespace kx::index
