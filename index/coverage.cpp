#include "index/coverage.h"

#include <algorithm>
#include <unordered_set>

#include "index/paths.h"
#include "index/scan.h"
#include "index/scan_state.h"
#include "platform/u8path.h"

namespace kx::index {

const char* coverage_kind_name(CoverageKind kind) {
  switch (kind) {
    case CoverageKind::Failed: return "failed";
    case CoverageKind::PutOff: return "put_off";
    case CoverageKind::WithoutText: return "without_text";
    case CoverageKind::NotReached: return "not_reached";
  }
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
  if (page_count == 0) return "PDF ohne Seiten";
  if (!ocr_pages) return "Kein Text gefunden";
  // With OCR on, every page without a text layer is read by OCR and counted.
  if (*ocr_pages == 0) return "Kein Textlayer, Texterkennung (OCR) war beim Indexieren aus";
  return "Texterkennung (OCR) fand keinen Text";
}

class RootReport {
 public:
  RootReport(db::Connection& c, const std::string& root) : c_(c), prefix_(root_prefix(platform::u8path(root))) {
    out_.root = root;
  }

  void figures() {
    auto st = query(
        "SELECT COUNT(*), COALESCE(SUM(page_count), 0), COALESCE(SUM(ocr_pages), 0),"
        " COALESCE(SUM(ocr_pages IS NULL AND COALESCE(error, '') = ''), 0), MAX(last_checked_at),"
        " MAX(CASE WHEN availability = 'offline' THEN last_checked_at END) FROM files WHERE ",
        "");
    if (!st.step()) return;
    out_.files = st.int64(0);
    out_.pages = st.int64(1);
    out_.ocr_pages = st.int64(2);
    out_.ocr_unknown_files = st.int64(3);
    out_.last_checked_at = st.text(4);
    // The latest word on the root decides: marked offline after its last write or check.
    out_.offline = !st.is_null(5) && st.text(5) >= out_.last_checked_at;
  }

  void listed_entries() {
    {
      auto st = query("SELECT path, error FROM files WHERE ", " AND error IS NOT NULL AND error <> '' ORDER BY path");
      while (st.step()) add(CoverageKind::Failed, st.text(0), st.text(1));
    }
    {
      auto st = query("SELECT path, noted_at FROM deferred_files WHERE ", " ORDER BY path");
      while (st.step())
        add(CoverageKind::PutOff, st.text(0),
            "Leere Datei (0 Byte), vermutlich wird sie noch geschrieben; seit " + st.text(1) +
                " zurückgestellt, wird bei jedem Lauf erneut geprüft");
    }
    {
      auto st = query("SELECT path, page_count, ocr_pages FROM files WHERE ",
                      " AND COALESCE(error, '') = '' AND (page_count = 0 OR text_pages = 0) ORDER BY path");
      while (st.step()) {
        std::optional<long long> ocr;
        if (!st.is_null(2)) ocr = st.int64(2);
        add(CoverageKind::WithoutText, st.text(0), without_text_reason(st.int64(1), ocr));
      }
    }
  }

  void resume_point() {
    state_ = read_scan_state(c_, absolute_normalized(platform::u8path(out_.root)));
    if (state_) out_.resume_after = state_->resume_after;
  }

  void load_known() {
    auto st = query("SELECT path FROM files WHERE ", "");
    while (st.step()) known_.insert(key_of_normalized(st.text(0)));
    auto deferred = query("SELECT path FROM deferred_files WHERE ", "");
    while (deferred.step()) known_.insert(key_of_normalized(deferred.text(0)));
  }

  // Every PDF the walk finds that has no entry and was not put off has not been indexed
  // yet: past the place the runs go on from, or new since a run last passed its place.
  void walk(const Event* cancel) {
    std::optional<WalkSteps> resume;
    if (out_.resume_after) resume = walk_steps(*out_.resume_after, prefix_);
    PdfWalker walker(platform::u8path(out_.root), cancel, nullptr);
    while (auto p = walker.next()) {
      const std::string abs = absolute_normalized(*p);
      if (known_.count(key_of_normalized(abs))) continue;
      std::string reason;
      if (!state_) {
        reason = "Noch kein Indexlauf über diesen Ordner";
      } else {
        auto steps = walk_steps(abs, prefix_);
        if (resume && steps && walk_order(*steps, *resume) > 0)
          reason = "Ein späterer Lauf kommt hierher (Max. geprüfte PDFs pro Lauf)";
        else
          reason = "Neu – wird beim nächsten Lauf über diese Stelle indexiert";
      }
      add(CoverageKind::NotReached, abs, reason);
    }
    out_.walked = !walker.cancelled();
    out_.cancelled = walker.cancelled();
  }

  RootCoverage take() { return std::move(out_); }
  RootCoverage& out() { return out_; }

 private:
  db::Statement query(const std::string& head, const std::string& tail) {
    auto st = c_.prepare(head + root_condition_sql("path", 1) + tail);
    bind_root_condition(st, 1, prefix_);
    return st;
  }
  void add(CoverageKind kind, std::string path, std::string reason) {
    switch (kind) {
      case CoverageKind::Failed: ++out_.failed; break;
      case CoverageKind::PutOff: ++out_.put_off; break;
      case CoverageKind::WithoutText: ++out_.without_text; break;
      case CoverageKind::NotReached: ++out_.not_reached; break;
    }
    out_.entries.push_back({kind, std::move(path), std::move(reason)});
  }

  db::Connection& c_;
  std::string prefix_;
  RootCoverage out_;
  std::optional<ScanState> state_;
  std::unordered_set<std::string> known_;
};

}  // namespace

std::vector<RootCoverage> coverage_report(PdfIndex& idx, const std::vector<std::string>& roots,
                                          const CoverageOptions& options) {
  std::vector<RootCoverage> out;
  db::Connection c = idx.connect();
  for (const auto& root : roots) {
    const std::optional<bool> reachable = options.reachable ? options.reachable(root) : std::nullopt;
    const bool known_offline = !reachable.value_or(true), known_online = reachable.value_or(false);
    const bool walk = known_online && !(options.cancel && options.cancel->is_set());
    RootReport r(c, root);
    // The figures and lists from one state of the index; the walk, which may take long
    // on a share, outside that read so that it holds up no checkpoint.
    c.begin();
    r.figures();
    r.listed_entries();
    r.resume_point();
    if (walk) r.load_known();
    c.commit();
    if (known_offline || known_online) r.out().offline = known_offline;
    if (walk) r.walk(options.cancel);
    out.push_back(r.take());
  }
  return out;
}

}  // namespace kx::index
