#include "index/sqlite/scan_state.h"

#include "index/paths.h"

namespace kx::index {

namespace {

// Two entries per root, each holding a path as it is: paths on Linux need not be valid
// UTF-8, so they are not wrapped into a JSON text. Keyed by the root's comparison key,
// so that two spellings of one Windows folder share their place.
std::string root_key(const std::string& root) { return "scan_root:" + key_of_normalized(root); }
std::string resume_key(const std::string& root) { return "scan_resume:" + key_of_normalized(root); }

std::optional<std::string> meta(db::Connection& c, const std::string& key) {
  auto st = c.prepare("SELECT value FROM search_meta WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace

std::optional<ScanState> read_scan_state(db::Connection& c, const std::string& root) {
  auto stored_root = meta(c, root_key(root));
  if (!stored_root) return std::nullopt;
  return ScanState{*stored_root, meta(c, resume_key(root))};
}

void write_scan_state(db::Connection& c, const ScanState& state, const std::optional<ScanState>& before) {
  if (before && *before == state) return;
  c.prepare("INSERT OR REPLACE INTO search_meta(key, value) VALUES(?, ?)").bind(1, root_key(state.root)).bind(2, state.root).run();
  if (state.resume_after)
    c.prepare("INSERT OR REPLACE INTO search_meta(key, value) VALUES(?, ?)")
        .bind(1, resume_key(state.root))
        .bind(2, *state.resume_after)
        .run();
  else
    c.prepare("DELETE FROM search_meta WHERE key = ?").bind(1, resume_key(state.root)).run();
}

std::vector<ScanState> scan_states(db::Connection& c) {
  // The keys share their prefix; ':' + 1 is ';', the first text after all of them.
  auto st = c.prepare("SELECT value FROM search_meta WHERE key >= 'scan_root:' AND key < 'scan_root;' ORDER BY key");
  std::vector<std::string> roots;
  while (st.step()) roots.push_back(st.text(0));
  std::vector<ScanState> out;
  for (const auto& r : roots) out.push_back(ScanState{r, meta(c, resume_key(r))});
  return out;
}

}  // namespace kx::index
