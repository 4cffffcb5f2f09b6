/*
 * Holds the shared services of the window parts: choosing the index a search reads, checking and
 * opening hits, and saving single settings. The settings map in memory is the source for folders
 * and index choice, so a change counts for the next call even before it is on disk.
 */
#include "ui/window/window_context.h"

#include "base/log.h"
#include "index/paths.h"
#include "net/network_paths.h"
#include "platform/u8path.h"
#include "run/index_backend.h"
#include "ui/shared/qt_text.h"

namespace kx::ui {

std::shared_ptr<index::Backend> SearchSource::get(const base::Settings& settings, const base::DataPaths& paths,
                                                    const std::shared_ptr<index::PdfIndex>& local) {
  if (!run::team_index(settings)) return local;
  const std::string key = index_choice_key(settings);
  // Held while opening, so searches starting together open the team index once. If opening throws,
  // key_ keeps its old value and the next search tries again. A replaced index lives on while a
  // search still holds its pointer.
  std::lock_guard lock(mutex_);
  if (!team_ || key != key_) {
    team_ = run::open_backend(settings, paths);
    key_ = key;
  }
  return team_;
}

std::vector<std::string> WindowContext::index_folders() const {
  std::vector<std::string> out;
  if (settings.contains("index_folders") && settings["index_folders"].is_array())
    for (const auto& f : settings["index_folders"])
      if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

std::optional<std::string> WindowContext::refuse_opening(const std::string& path) const {
  // Hits of a root given as a mapped drive may be stored under the share's own name.
  std::vector<std::string> roots;
  for (const auto& root : index_folders()) {
    roots.push_back(root);
    if (const std::string unc = net::mapped_drive_to_unc(root); unc != root) roots.push_back(unc);
  }
  return index::open_refusal(path, roots, uses_team_index(settings));
}

void WindowContext::open_hit(const std::string& path, int page) const {
  if (auto refused = refuse_opening(path)) {
    log::warning("Fundstelle nicht geöffnet: {} ({})", path, *refused);
    env.boxes().warning(env.window, env.app_name, q(*refused));
    return;
  }
  open_pdf(index::absolute_normalized(platform::u8path(path)), page);
}

bool WindowContext::save_changed_setting(const char* key, const base::Json& value) {
  // Memory and threads get the value before the file does. A failed save is not rolled back: the
  // choice stays in force until the program ends.
  settings[key] = value;
  settings_changed();
  try {
    base::save_settings(rt.paths.settings_path, settings);
    return true;
  } catch (const std::exception& e) {
    log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
    env.boxes().error(env.window, env.app_name,
                      q(std::string("Einstellungen konnten nicht gespeichert werden:\n") + e.what()));
    return false;
  }
}

bool WindowContext::row_offline(const index::SearchHit& row) const {
  if (row.availability == "offline") return true;
  auto state = root_state_for_path(row.path);
  // An empty state means the root is unknown and does not count as offline; only a known false
  // does.
  return state.has_value() && !*state;
}

}  // namespace kx::ui
