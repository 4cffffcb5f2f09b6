/*
 * Reports on the console, as German text or as JSON, how much of each root folder the index holds.
 * cmd_coverage opens the backend, settles the list of roots and has the backend compute the
 * figures; print_text or to_json then renders each result. Both renderers read the same
 * RootCoverage, so a new figure has to be added to each of them.
 */
#include "cli/coverage.h"

#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "index/backend.h"
#include "net/shares.h"
#include "platform/u8path.h"
#include "run/index_backend.h"
#include "run/index_run.h"
#include "util/text.h"

namespace kx::cli {

namespace {

// Tries three sources in turn and returns the first that yields a root; they are never merged.
// Blank or non-string entries in the settings are skipped, so a list such as ["", " "] falls
// through to the walked roots.
std::vector<std::string> roots_to_report(const base::Runtime& rt, const CoverageArgs& a, index::Backend& idx) {
  std::vector<std::string> roots;
  for (const auto& r : a.roots) roots.push_back(run::stored_root(r));
  if (!roots.empty()) return roots;
  const base::Settings s = base::load_settings(rt.paths.settings_path);
  if (s.contains("index_folders") && s["index_folders"].is_array())
    for (const auto& f : s["index_folders"])
      if (f.is_string() && !text::strip(f.get<std::string>()).empty()) roots.push_back(run::stored_root(f.get<std::string>()));
  if (!roots.empty()) return roots;
  // Indexed from the command line only: the roots the runs have walked.
  return idx.walked_roots();
}

std::string count(long long n) { return text::group_thousands(n); }

void print_text(const index::RootCoverage& r) {
  std::cout << "Indexabdeckung: " << text::for_terminal(r.root) << "\n";
  const std::string checked = r.last_checked_at.empty() ? "" : " (zuletzt geprüft " + r.last_checked_at + ")";
  std::cout << "  Zustand: " << (r.offline ? "offline" : "erreichbar") << checked << "\n";
  // The last clause appears only for a nonzero count: with 3 unknown files the line ends in "bei 3
  // älteren Dateien nicht erfasst", with 0 it stops after the OCR pages.
  std::cout << fmt::format("  Im Index: {} Dateien · {} Seiten · davon {} durch Texterkennung (OCR){}\n", count(r.files),
                           count(r.pages), count(r.ocr_pages),
                           r.ocr_unknown_files ? " · bei " + count(r.ocr_unknown_files) + " älteren Dateien nicht erfasst"
                                               : "");
  // An unwalked root gets words instead of a number, since a 0 would read as if every file had
  // been reached.
  std::cout << fmt::format("  Fehler: {} · Zurückgestellt: {} · Ohne Text: {} · Noch nicht erreicht: {}\n",
                           count(r.failed), count(r.put_off), count(r.without_text),
                           r.walked ? count(r.not_reached) : std::string("nicht ermittelt (Ordner nicht erreichbar)"));
  if (r.resume_after)
    std::cout << "  Nächster Lauf setzt fort nach: " << text::for_terminal(*r.resume_after) << "\n";
  for (const auto& e : r.entries)
    std::cout << "  " << index::coverage_kind_label(e.kind) << ": " << text::for_terminal(e.path) << " – " << text::for_terminal(e.reason)
              << "\n";
}

// Values that are not known become null instead of being left out, so each object has the same
// keys. Counts stay plain numbers, and paths and reasons skip the for_terminal step of the text
// form.
nlohmann::ordered_json to_json(const index::RootCoverage& r) {
  nlohmann::ordered_json j;
  j["root"] = r.root;
  j["offline"] = r.offline;
  j["last_checked_at"] = r.last_checked_at.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(r.last_checked_at);
  j["files"] = r.files;
  j["pages"] = r.pages;
  j["ocr_pages"] = r.ocr_pages;
  j["ocr_unknown_files"] = r.ocr_unknown_files;
  j["failed"] = r.failed;
  j["put_off"] = r.put_off;
  j["without_text"] = r.without_text;
  // Counted only where the folder could be walked.
  j["not_reached"] = r.walked ? nlohmann::ordered_json(r.not_reached) : nlohmann::ordered_json();
  j["resume_after"] = r.resume_after ? nlohmann::ordered_json(*r.resume_after) : nlohmann::ordered_json();
  // Set to an array first, so that a root without entries gives [] and not null.
  j["listed"] = nlohmann::ordered_json::array();
  for (const auto& e : r.entries)
    j["listed"].push_back({{"path", e.path}, {"kind", index::coverage_kind_name(e.kind)}, {"reason", e.reason}});
  return j;
}

}  // namespace

// An offline root or failed files still give 0.
int cmd_coverage(const base::Runtime& rt, const CoverageArgs& a) {
  std::shared_ptr<index::Backend> idx = run::open_backend(base::load_settings(rt.paths.settings_path), rt.paths);
  const auto roots = roots_to_report(rt, a, *idx);
  if (roots.empty()) {
    // Goes to stderr, so with --json standard output stays empty here.
    std::cerr << "Keine Index-Ordner bekannt. Bitte mit --root ORDNER angeben.\n";
    return 1;
  }
  index::CoverageOptions opt;
  // A share that has gone away answers within the probe's time limit, not the system's.
  opt.reachable = [](const std::string& root) -> std::optional<bool> { return net::probe_index_root(root).first; };
  const auto report = idx->coverage(roots, opt);
  if (a.json) {
    nlohmann::ordered_json out;
    out["roots"] = nlohmann::ordered_json::array();
    for (const auto& r : report) out["roots"].push_back(to_json(r));
    // A path may hold bytes that are not UTF-8; dump would throw on them by default, while replace
    // puts U+FFFD in their place.
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return 0;
  }
  for (size_t i = 0; i < report.size(); ++i) {
    if (i) std::cout << "\n";
    print_text(report[i]);
  }
  return 0;
}

}  // namespace kx::cli
