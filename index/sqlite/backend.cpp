// The SQLite file as a backend: its maintenance and coverage next to indexing and search.
#include <fmt/format.h>

#include "index/paths.h"
#include "index/sqlite/health.h"
#include "index/sqlite/pdf_index.h"
#include "index/sqlite/scan_state.h"
#include "platform/u8path.h"

namespace kx::index {

namespace {

// Runs one statement over the rows under a single root. The head has to end where the path
// condition goes and the tail has to continue it, starting with AND or ORDER BY. The condition
// takes parameters 1 and 2, so neither part may use those numbers. Connection and prefix are held
// by reference and must outlive the object.
class RootQueries {
 public:
  RootQueries(db::Connection& c, const std::string& prefix) : c_(c), prefix_(prefix) {}

  db::Statement operator()(const std::string& head, const std::string& tail) {
    auto st = c_.prepare(head + root_condition_sql("path", 1) + tail);
    bind_root_condition(st, 1, prefix_);
    return st;
  }

 private:
  db::Connection& c_;
  const std::string& prefix_;
};

StoredRoot read_root(db::Connection& c, const std::string& prefix, const std::string& normalized, bool with_known) {
  StoredRoot out;
  RootQueries query(c, prefix);
  // One state of the index for all of it.
  c.begin();
  {
    // Without GROUP BY this yields one row even for a root with no files; COALESCE turns its empty
    // sums into 0.
    auto st = query(
        "SELECT COUNT(*), COALESCE(SUM(page_count), 0), COALESCE(SUM(ocr_pages), 0),"
        " COALESCE(SUM(ocr_pages IS NULL AND COALESCE(error, '') = ''), 0), MAX(last_checked_at),"
        " MAX(CASE WHEN availability = 'offline' THEN last_checked_at END) FROM files WHERE ",
        "");
    if (st.step()) {
      out.files = st.int64(0);
      out.pages = st.int64(1);
      out.ocr_pages = st.int64(2);
      out.ocr_unknown_files = st.int64(3);
      // Times compare as text. Marking a root offline stamps all its rows alike, so equal maxima
      // mean offline; one file checked at 10:05 after a marking at 10:00 makes the root count as
      // online again.
      out.last_checked_at = st.text(4);
      // The latest word on the root decides: marked offline after its last write or check.
      out.offline = !st.is_null(5) && st.text(5) >= out.last_checked_at;
    }
  }
  {
    auto st = query("SELECT path, error FROM files WHERE ", " AND error IS NOT NULL AND error <> '' ORDER BY path");
    while (st.step()) out.failed.emplace_back(st.text(0), st.text(1));
  }
  {
    auto st = query("SELECT path, noted_at FROM deferred_files WHERE ", " ORDER BY path");
    while (st.step()) out.put_off.emplace_back(st.text(0), st.text(1));
  }
  {
    // A file with pages whose text_pages is NULL is not listed, because the comparison with 0 is
    // then not true.
    auto st = query("SELECT path, page_count, ocr_pages FROM files WHERE ",
                    " AND COALESCE(error, '') = '' AND (page_count = 0 OR text_pages = 0) ORDER BY path");
    while (st.step()) {
      StoredRoot::WithoutText f{st.text(0), st.int64(1), std::nullopt};
      // Stays absent for NULL, which keeps "not known" apart from 0 pages read by OCR.
      if (!st.is_null(2)) f.ocr_pages = st.int64(2);
      out.without_text.push_back(std::move(f));
    }
  }
  out.scan_state = read_scan_state(c, normalized);
  if (with_known) {
    auto st = query("SELECT path FROM files WHERE ", "");
    while (st.step()) out.known.push_back(st.text(0));
    // Files put off count as known too; a path in both tables appears twice.
    auto deferred = query("SELECT path FROM deferred_files WHERE ", "");
    while (deferred.step()) out.known.push_back(deferred.text(0));
  }
  c.commit();
  return out;
}

}  // namespace

std::string PdfIndex::describe() const { return "Lokaler Index (" + platform::u8text(db_path_) + ")"; }

Health PdfIndex::health() { return word_index_health(*this); }

// Matching page counts do not rule out a damaged file, so any damage found overrides a healthy
// result.
Health PdfIndex::thorough_health() {
  Health h = word_index_health(*this);
  h.damage = storage_damage(*this);
  if (!h.damage.empty()) h.healthy = false;
  return h;
}

std::vector<std::string> PdfIndex::rebuild_damaged() { return rebuild_damaged_index(db_path()); }

// Throws kNoStoredText when the substring index is empty or covers too few pages.
long long PdfIndex::repair(const RepairProgress& progress) { return repair_word_index_from_trigram(*this, progress); }

std::vector<std::string> PdfIndex::optimize() {
  const OptimizeResult r = optimize_database(*this);
  return {fmt::format("Checkpoint vorher: {} {} {}", r.before.busy, r.before.log, r.before.checkpointed),
          fmt::format("Checkpoint nachher: {} {} {}", r.after.busy, r.after.log, r.after.checkpointed)};
}

// Each root is read in its own transaction, so two roots may show different states of the index.
std::vector<RootCoverage> PdfIndex::coverage(const std::vector<std::string>& roots, const CoverageOptions& options) {
  db::Connection c = connect();
  return coverage_report([&c](const std::string& prefix, const std::string& normalized,
                              bool with_known) { return read_root(c, prefix, normalized, with_known); },
                         roots, options);
}

std::vector<std::string> PdfIndex::walked_roots() {
  db::Connection c = connect();
  std::vector<std::string> out;
  for (auto& state : scan_states(c)) out.push_back(std::move(state.root));
  return out;
}

}  // namespace kx::index
