/*
 * Finds out which index roots answer and keeps the result for later questions about paths. A check
 * starts one detached thread per root, collects answers until a common deadline, then records
 * states per root, share and server and passes them to the index. Look-ups prefer the closest
 * configured root and fall back to what is known of the share, then the server. Roots are
 * identified by their root_text form throughout, and the mutex guards the list and the maps.
 */
#include "net/root_check.h"
#include "platform/u8path.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <thread>

#include "base/log.h"
#include "index/paths.h"
#include "index/backend.h"
#include "net/network_paths.h"
#include "platform/network.h"
#include "platform/process.h"
#include "util/text.h"

namespace kx::net {

namespace {

std::string strip_trailing(std::string s) {
  while (s.size() > 1 && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// True for the same path or one below it. The character after the prefix must be a separator:
// "\\srv\data2" does not lie under "\\srv\data", while "\\srv\data\x" does.
bool matches(const std::string& form, const std::string& candidate) {
  if (candidate.empty() || form.empty()) return false;
  if (form == candidate) return true;
  if (form.size() <= candidate.size() || form.compare(0, candidate.size(), candidate) != 0) return false;
  const char next = form[candidate.size()];
  return next == '\\' || next == '/';
}

}  // namespace

std::string RootAvailability::root_text(const std::string& folder) {
  if (platform::is_windows() || folder.rfind("\\\\", 0) == 0) return strip_trailing(winpath::windows_normpath(folder));
  return strip_trailing(folder);
}

std::string RootAvailability::norm_local(const std::string& path) {
  if (path.empty()) return {};
  // UNC paths are case-folded on every system; for local paths that happens on Windows alone.
  if (winpath::starts_unc(winpath::windows_normpath(path)))
    return text::casefold(strip_trailing(winpath::windows_normpath(path)));
  if (platform::is_windows()) return text::casefold(strip_trailing(winpath::windows_normpath(index::absolute_normalized(platform::u8path(path)))));
  // Local paths of other systems compare exactly: two names that differ in case are two files.
  return strip_trailing(index::absolute_normalized(platform::u8path(path)));
}

void RootAvailability::reset(const std::vector<std::string>& roots) {
  std::lock_guard lock(m_);
  availability_.clear();
  for (const auto& r : roots) availability_.emplace_back(root_text(r), std::nullopt);
  canonical_.clear();
  share_.clear();
  server_.clear();
}

// Touches only this root's state; what is known of its share and server stays until the next reset
// or check.
void RootAvailability::set_undetermined(const std::string& root) {
  const std::string key = root_text(root);
  std::lock_guard lock(m_);
  for (auto& [r, state] : availability_)
    if (r == key) {
      state.reset();
      return;
    }
  availability_.emplace_back(key, std::nullopt);
}

RootAvailability::Outcome RootAvailability::check(const std::vector<std::string>& roots, double timeout,
                                                   index::Backend* idx, const ProbeFn& probe) {
  Outcome out;
  if (roots.empty()) {
    out.no_roots = true;
    return out;
  }
  {
    // Share and server states are built up by OR further down, so results of an earlier check must
    // go first or a share once reached would stay true.
    std::lock_guard lock(m_);
    canonical_.clear();
    share_.clear();
    server_.clear();
  }
  // Owned jointly by this call and its threads: a probe that hangs past the deadline still writes
  // here after the call has returned.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::tuple<bool, std::string, std::string>> results;
    // Counts answers, not entries in results: two roots with the same key share one entry but
    // raise this twice, so it still reaches roots.size().
    size_t finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  const auto started = std::chrono::steady_clock::now();
  for (const auto& root : roots) {
    const std::string key = root_text(root);
    std::thread([shared, key, root, timeout, probe] {
      platform::set_thread_name("startup-root-probe");
      const std::string canonical = canonical_network_path(root);
      // The canonical form is case-folded, which could name another folder on a case-sensitive
      // system, so it is probed only when it is UNC; a local root is probed as written.
      const std::string target = winpath::starts_unc(canonical) ? canonical : root;
      auto [ok, message] = probe(target, timeout);
      std::lock_guard lock(shared->m);
      shared->results[key] = {ok, message, canonical};
      ++shared->finished;
      shared->cv.notify_all();
    }).detach();
  }
  std::map<std::string, std::tuple<bool, std::string, std::string>> results;
  {
    std::unique_lock lock(shared->m);
    // The deadline runs from before the first thread was started and is shared by all roots: with
    // a timeout of 2.5 it falls at 3.25 s, however many roots there are. The extra 0.75 s lets a
    // probe that uses up its own timeout still deliver its message.
    shared->cv.wait_until(lock, started + std::chrono::duration<double>(timeout + 0.75),
                          [&] { return shared->finished >= roots.size(); });
    // Copied under the lock, because late threads may still be writing to the original.
    results = shared->results;  // later answers are ignored
  }

  std::vector<std::tuple<std::string, bool, std::string, std::string>> rows;  // root, ok, message, canonical
  for (const auto& root : roots) {
    const std::string key = root_text(root);
    auto it = results.find(key);
    if (it == results.end()) rows.emplace_back(key, false, "Zeitüberschreitung", canonical_network_path(root));
    else rows.emplace_back(key, std::get<0>(it->second), std::get<1>(it->second), std::get<2>(it->second));
  }
  {
    std::lock_guard lock(m_);
    for (const auto& [key, ok, message, canonical] : rows) {
      canonical_[key] = canonical;
      // One reachable root is enough for its share and server: if "\\srv\a\x" answers and
      // "\\srv\a\y" does not, both "\\srv\a" and "\\srv" count as reachable. A key seen for the
      // first time starts as false.
      if (auto share = network_share_key(canonical)) share_[*share] = share_[*share] || ok;
      if (auto server = network_server_key(canonical)) server_[*server] = server_[*server] || ok;
    }
  }
  for (const auto& [key, ok, message, canonical] : rows) {
    bool state = ok;
    {
      std::lock_guard lock(m_);
      if (auto share = network_share_key(canonical); share && !share_[*share]) state = false;
      if (auto server = network_server_key(canonical); server && !server_[*server]) state = false;
      bool found = false;
      for (auto& [r, s] : availability_)
        if (r == key) {
          s = state;
          found = true;
        }
      if (!found) availability_.emplace_back(key, state);
    }
    // The index is called without holding m_, so readers of the states need not wait for it.
    try {
      if (state) {
        // Without an index the roots are still counted and their states kept.
        if (idx) idx->mark_root_online(platform::u8path(key));
        ++out.online;
      } else {
        if (idx) idx->mark_root_offline(platform::u8path(key));
        ++out.offline;
        log::info("Index-Ordner für diese Sitzung offline: {} -> {} ({})", key, canonical, message);
      }
    } catch (const std::exception& e) {
      log::write_with_trace("Verfügbarkeit konnte nicht im Index vermerkt werden: " + key, e);
      // Marking threw before the counter was reached, so the root is counted here; its recorded
      // state stays valid.
      state ? ++out.online : ++out.offline;
    }
  }
  return out;
}

std::optional<bool> RootAvailability::state_for_path(const std::string& path) const {
  const std::string local = norm_local(path);
  const std::string canonical = canonical_network_path(path);
  std::lock_guard lock(m_);
  size_t best_len = 0;
  // The outer optional says whether a root matched, the inner one is that root's state. A matching
  // root not yet checked therefore gives "unknown" and does not fall through to the share or
  // server.
  std::optional<std::optional<bool>> best;
  for (const auto& [root, state] : availability_) {
    auto it = canonical_.find(root);
    // canonical_ is empty after a reset and while a check is probing, so the form is worked out
    // here when missing.
    const std::string root_canonical = it != canonical_.end() ? it->second : canonical_network_path(root);
    for (const std::string& candidate : {norm_local(root), root_canonical}) {
      if (candidate.empty()) continue;
      // The longest match wins: with roots "/data" and "/data/old", the path "/data/old/x" takes
      // the state of "/data/old". On equal length the earlier root stays.
      if ((matches(local, candidate) || matches(canonical, candidate)) && candidate.size() > best_len) {
        best_len = candidate.size();
        best.emplace(state);
      }
    }
  }
  if (best) return *best;
  // No configured root holds the path, so the state of its share decides, and failing that the
  // state of its server.
  if (auto share = network_share_key(canonical); share && share_.count(*share)) return share_.at(*share);
  if (auto server = network_server_key(canonical); server && server_.count(*server)) return server_.at(*server);
  return std::nullopt;
}

std::optional<bool> RootAvailability::root_state(const std::string& root) const {
  const std::string key = root_text(root);
  std::lock_guard lock(m_);
  for (const auto& [r, s] : availability_)
    if (r == key) return s;
  // An unknown root and one not yet checked look the same to the caller.
  return std::nullopt;
}

// Must not hold m_ itself: root_state locks it for each root, and the mutex is not recursive.
std::vector<std::string> RootAvailability::reachable(const std::vector<std::string>& roots) const {
  std::vector<std::string> out;
  for (const auto& r : roots)
    if (root_state(r) == std::optional<bool>(true)) out.push_back(r);
  return out;
}

}  // namespace kx::net
