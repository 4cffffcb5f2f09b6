#pragma once
// The index status window: a live view of whichever run is going, with the log's tail.
#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "coord/run_lock.h"
#include "service/service_control.h"
#include "ui/shared/team_status.h"
#include "ui/shared/ui_env.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace kx::ui {

// What the status window reaches of the window.
struct StatusWindowHost {
  UiEnv env;
  base::DataPaths paths;
  std::function<std::string()> engine;         // "gui" or "service"
  std::function<std::string()> service_state;  // the last answer of the service manager
  // Starts a run in the window (which says itself why it does not); true when one is going.
  std::function<bool()> start_local_run;
  std::function<service::ServiceControl()> service_control;
  // The window's settings and what it knows of the team index, when they choose one.
  std::function<base::Settings()> settings;
  std::shared_ptr<TeamStatus> team;
};

// A long text shortened in its middle: the first and last parts around " … ".
std::string compact_path(const std::string& value, size_t max_chars = 105);

// The last `count` lines of a text file, undecodable bytes replaced; nothing when the
// file cannot be read. Reads from the end, so a large log costs no more than a small one.
std::optional<std::string> tail_lines(const std::filesystem::path& file, size_t count);

struct StatusTexts {
  std::string title, detail, activity, metrics, next_run;
};
StatusTexts status_texts(const nlohmann::ordered_json& record, const std::optional<coord::LockRecord>& lock,
                         const std::string& service_state, const std::string& engine);
// The same with the team index: its server named, its figures, who indexes on which
// machine and its last run; a run of this machine keeps its own activity and counts.
// `state` is nothing before the server's first answer.
StatusTexts team_status_texts(const nlohmann::ordered_json& record, const std::optional<coord::LockRecord>& lock,
                              const std::string& service_state, const std::string& engine,
                              const run::TeamIndexState* state, const std::string& server);

class IndexStatusWindow : public QDialog {
 public:
  explicit IndexStatusWindow(StatusWindowHost host);
  ~IndexStatusWindow() override;

  QLabel* title = nullptr;
  QLabel* detail = nullptr;
  QLabel* activity = nullptr;
  QLabel* metrics = nullptr;
  QLabel* next_run = nullptr;
  QPlainTextEdit* log = nullptr;
  QPushButton* trigger_button = nullptr;
  QPushButton* start_button = nullptr;
  QPushButton* stop_button = nullptr;
  QPushButton* close_button = nullptr;

  void refresh();
  void trigger_now();
  void async_service(const std::string& action);

 private:
  StatusWindowHost host_;
  QTimer* timer_ = nullptr;
  int team_listener_ = 0;
};

}  // namespace kx::ui
