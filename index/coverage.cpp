/*
 * Builds a coverage report for each root in two stages: figures and lists come from the stored
 * index through the caller's reader, then a walk of the folder adds the PDFs the index does not
 * know. The walk runs only for a root the caller reports as reachable and stops on cancel. What
 * was stored decides how the walk explains each unknown file, so the read has to come first.
 */
#include "index/coverage.h"

#include <algorithm>
#include <unordered_set>

#include "index/paths.h"
#include "index/scan.h"
#include "platform/u8path.h"

namespace kx::index {

const char* coverage_kind_name(CoverageKind kind) {
  switch (kind) {
    case CoverageKind::Failed: return "failed";
    case CoverageKind::PutOff: return "put_off";
    case CoverageKind::WithoutText: return "without_text";
    case CoverageKind::NotReached: return "not_reached";
  }
  // Reached only by a value outside the four kinds; the caller then gets an empty string, not
  // null.
  return "";
}

const char* coverage_kind_label(CoverageKind kind) {
  switch (kind) {
    case CoverageKind::Failed: return "Fehler";
    case CoverageKind::PutOff: return "Zurückgestellt";
    case CoverageKind::WithoutText: return "Ohne Text";
    case CoverageKind::NotReached: return "Noch nicht erreicht";
  }
  return "";
}

namespace {

std::string without_text_reason(long long page_count, std::optional<long long> ocr_pages) {
  // Tested first, so that a PDF with no pages is not blamed on missing OCR; an unknown OCR count
  // then gets the neutral wording.
  if (page_count == 0) return "PDF ohne Seiten";
  if (!ocr_pages) return "Kein Text gefunden";
  // With OCR on, every page without a text layer is read by OCR and counted.
  if (*ocr_pages == 0) return "Kein Textlayer, Texterkennung (OCR) war beim Indexieren aus";
  return "Texterkennung (OCR) fand keinen Text";
}

// Collects one root's report. Call take_stored before walk, or every PDF would count as never
// indexed, and take last, since it moves the result out.
class RootReport {
 public:
  RootReport(const std::string& root) : prefix_(root_prefix(platform::u8path(root))) { out_.root = root; }

  const std::string& prefix() const { return prefix_; }

  void take_stored(StoredRoot&& stored) {
    out_.files = stored.files;
    out_.pages = stored.pages;
    out_.ocr_pages = stored.ocr_pages;
    out_.ocr_unknown_files = stored.ocr_unknown_files;
    out_.last_checked_at = stored.last_checked_at;
    out_.offline = stored.offline;
    for (auto& [path, error] : stored.failed) add(CoverageKind::Failed, std::move(path), std::move(error));
    for (auto& [path, noted_at] : stored.put_off)
      add(CoverageKind::PutOff, std::move(path),
          "Leere Datei (0 Byte), vermutlich wird sie noch geschrieben; seit " + noted_at +
              " zurückgestellt, wird bei jedem Lauf erneut geprüft");
    for (auto& f : stored.without_text)
      add(CoverageKind::WithoutText, std::move(f.path), without_text_reason(f.page_count, f.ocr_pages));
    // Moved out of `stored`, so the resume place below is read from state_.
    state_ = std::move(stored.scan_state);
    if (state_) out_.resume_after = state_->resume_after;
    for (const auto& p : stored.known) known_.insert(key_of_normalized(p));
  }

  // Every PDF the walk finds that has no entry and was not put off has not been indexed
  // yet: past the place the runs go on from, or new since a run last passed its place.
  void walk(const Event* cancel) {
    std::optional<WalkSteps> resume;
    if (out_.resume_after) resume = walk_steps(*out_.resume_after, prefix_);
    PdfWalker walker(platform::u8path(out_.root), cancel, nullptr);
    while (auto p = walker.next()) {
      const std::string abs = absolute_normalized(*p);
      // Both sides go through key_of_normalized; a path keyed differently here would list an
      // indexed file as not reached.
      if (known_.count(key_of_normalized(abs))) continue;
      std::string reason;
      if (!state_) {
        reason = "Noch kein Indexlauf über diesen Ordner";
      } else {
        auto steps = walk_steps(abs, prefix_);
        // Only a file ordered after the resume place waits for a later run. One at or before it,
        // or a missing resume place or steps, falls to the "Neu" wording.
        if (resume && steps && walk_order(*steps, *resume) > 0)
          reason = "Ein späterer Lauf kommt hierher (Max. geprüfte PDFs pro Lauf)";
        else
          reason = "Neu – wird beim nächsten Lauf über diese Stelle indexiert";
      }
      add(CoverageKind::NotReached, abs, reason);
    }
    // A cancelled walk keeps the entries found so far, so not_reached is then only a partial
    // count.
    out_.walked = !walker.cancelled();
    out_.cancelled = walker.cancelled();
  }

  RootCoverage take() { return std::move(out_); }
  RootCoverage& out() { return out_; }

 private:
  // Raises the kind's counter together with the entry, so the totals match the list.
  void add(CoverageKind kind, std::string path, std::string reason) {
    switch (kind) {
      case CoverageKind::Failed: ++out_.failed; break;
      case CoverageKind::PutOff: ++out_.put_off; break;
      case CoverageKind::WithoutText: ++out_.without_text; break;
      case CoverageKind::NotReached: ++out_.not_reached; break;
    }
    out_.entries.push_back({kind, std::move(path), std::move(reason)});
  }

  std::string prefix_;
  RootCoverage out_;
  std::optional<ScanState> state_;
  std::unordered_set<std::string> known_;
};

}  // namespace

std::vector<RootCoverage> coverage_report(const RootReader& read, const std::vector<std::string>& roots,
                                          const CoverageOptions& options) {
  std::vector<RootCoverage> out;
  for (const auto& root : roots) {
    const std::optional<bool> reachable = options.reachable ? options.reachable(root) : std::nullopt;
    // An unset answer makes both false: no walk, and the stored offline flag stands.
    const bool known_offline = !reachable.value_or(true), known_online = reachable.value_or(false);
    // After a cancel the remaining roots still get their stored figures, just no walk.
    const bool walk = known_online && !(options.cancel && options.cancel->is_set());
    RootReport r(root);
    // The figures and lists from one state of the index; the walk, which may take long
    // on a share, after that read so that it holds up nothing of the index.
    r.take_stored(read(r.prefix(), absolute_normalized(platform::u8path(root)), walk));
    if (known_offline || known_online) r.out().offline = known_offline;
    if (walk) r.walk(options.cancel);
    out.push_back(r.take());
  }
  return out;
}

}  // namespace kx::index
