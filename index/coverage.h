#pragma once
// "Why can't I find it?": for each root, what the index holds of it and which files it
// does not hold, each with the reason.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/scan_state.h"
#include "util/event.h"

namespace kx::index {

enum class CoverageKind { Failed, PutOff, WithoutText, NotReached };

// "failed", "put_off", "without_text", "not_reached": the names of the JSON output.
const char* coverage_kind_name(CoverageKind kind);
// "Fehler", "Zurückgestellt", "Ohne Text", "Noch nicht erreicht"
const char* coverage_kind_label(CoverageKind kind);

struct CoverageEntry {
  CoverageKind kind;
  std::string path;
  std::string reason;
};

struct RootCoverage {
  std::string root;  // as asked for
  bool offline = false;
  std::string last_checked_at;  // the latest availability check or write of the root's files; empty when none
  long long files = 0;          // entries under the root, failed ones included
  long long pages = 0;
  long long ocr_pages = 0;
  long long ocr_unknown_files = 0;  // written before OCR pages were counted per file
  long long failed = 0;
  long long put_off = 0;
  long long without_text = 0;
  long long not_reached = 0;
  bool walked = false;  // not_reached counts the folder's files; false when it was not walked
  bool cancelled = false;
  std::optional<std::string> resume_after;  // where the next run goes on
  std::vector<CoverageEntry> entries;       // failed, put off, without text, not reached; each by path
};

struct CoverageOptions {
  // Whether a root can be reached now: true walks its folder to find the files not yet
  // indexed, false shows it offline; nothing (not checked) leaves the folder alone, so
  // that the report never waits for a share that has gone away.
  std::function<std::optional<bool>(const std::string& root)> reachable;
  const Event* cancel = nullptr;  // ends a walk early
};

// What an index keeps of one root, read in one state of the index.
struct StoredRoot {
  long long files = 0, pages = 0, ocr_pages = 0, ocr_unknown_files = 0;
  std::string last_checked_at;
  bool offline = false;  // marked offline after the root's last write or check
  std::vector<std::pair<std::string, std::string>> failed;   // path, error
  std::vector<std::pair<std::string, std::string>> put_off;  // path, noted at
  struct WithoutText {
    std::string path;
    long long page_count = 0;
    std::optional<long long> ocr_pages;
  };
  std::vector<WithoutText> without_text;
  std::optional<ScanState> scan_state;
  std::vector<std::string> known;  // paths of the files and of those put off (only when asked)
};
// Reads what the index keeps under the root prefix (root_prefix of the root), with the
// walk's state of the normalised root; `with_known` also lists the known paths.
using RootReader =
    std::function<StoredRoot(const std::string& prefix, const std::string& normalized_root, bool with_known)>;

// The report of each root from what `read` finds, with the folder walked where it can be
// reached; each backend supplies its reader.
std::vector<RootCoverage> coverage_report(const RootReader& read, const std::vector<std::string>& roots,
                                          const CoverageOptions& options = {});

}  // namespace kx::index
