#pragma once
// What the parts of the main window share: the program's places, the index and its
// roots, the settings the GUI thread works on, and the outside effects tests replace.
#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/settings.h"
#include "index/sqlite/pdf_index.h"
#include "index/sqlite/user_lists.h"
#include "net/root_check.h"
#include "service/service_control.h"
#include "ui/shared/team_status.h"
#include "ui/shared/ui_env.h"

namespace kx::ui {

struct UpdateHooks;

// What the window is given: built once by the program's start-up (app/), or by a test
// that replaces the parts reaching outside the process.
struct DesktopParts {
  base::Runtime rt;
  std::shared_ptr<index::PdfIndex> idx;
  std::shared_ptr<index::UserLists> lists;
  std::function<void(const std::string& path, int page)> open_pdf;
  net::ProbeFn root_probe;
  service::ServiceControl service_control;
  std::function<bool()> service_registration_matches;
  std::function<UpdateHooks()> update_hooks;
};

// The index the searches read: the window's own file, or the team index the settings
// name, opened once per connection string by the first search that needs it.
class SearchSource {
 public:
  // Called on the search's own thread (opening a team index may wait for the network);
  // throws the German error of an index that cannot be opened.
  std::shared_ptr<index::Backend> get(const base::Settings& settings, const base::DataPaths& paths,
                                        const std::shared_ptr<index::PdfIndex>& local);

 private:
  std::mutex mutex_;
  std::string key_;
  std::shared_ptr<index::Backend> team_;
};

struct WindowContext {
  UiEnv env;
  base::Runtime rt;
  std::shared_ptr<index::PdfIndex> idx;
  std::shared_ptr<index::UserLists> lists;  // history and favourites, in the local file in either mode
  std::shared_ptr<SearchSource> search_source = std::make_shared<SearchSource>();
  std::shared_ptr<net::RootAvailability> roots = std::make_shared<net::RootAvailability>();
  // The last answer of the team index's server, when the settings choose it.
  std::shared_ptr<TeamStatus> team = std::make_shared<TeamStatus>();
  base::Settings settings;  // the GUI thread's map; settings_changed() hands it to the threads
  std::string theme;
  std::function<void()> settings_changed;
  // A run of this window has ended: what shows the index's state looks again.
  std::function<void()> index_changed;
  // The status line under the search card.
  std::function<void(const QString& text)> set_status;

  // PDF viewer start; replaceable for tests.
  std::function<void(const std::string& path, int page)> open_pdf;
  // Opens a web address in the browser; replaceable for tests.
  std::function<void(const QUrl& address)> open_web = [](const QUrl& address) { QDesktopServices::openUrl(address); };
  // Offline state of the root a path lies under, when known.
  std::function<std::optional<bool>(const std::string& path)> root_state_for_path;
  // Probe used by the root check; replaceable for tests.
  net::ProbeFn root_probe;
  // The service manager as the window reaches it; replaceable for tests.
  service::ServiceControl service_control;
  std::function<bool()> service_registration_matches;
  bool service_task_running = false;  // a settings dialog is adjusting the service

  std::vector<std::string> index_folders() const;
  // Hands a hit's file to the PDF viewer, unless it may not be opened (see
  // index::open_refusal), which the user is told.
  void open_hit(const std::string& path, int page) const;
  // Why a hit's file may not be opened, shown or selected in Explorer; nothing when it may.
  // The team index holds hits of roots this machine does not know: there only the file
  // itself is checked.
  std::optional<std::string> refuse_opening(const std::string& path) const;
  // Puts one value into the settings, hands them to the threads and saves them; a
  // failed save is reported. False when it failed.
  bool save_changed_setting(const char* key, const base::Json& value);
  // Marked offline by the search, or under a root known to be offline now.
  bool row_offline(const index::SearchHit& row) const;
};

}  // namespace kx::ui
