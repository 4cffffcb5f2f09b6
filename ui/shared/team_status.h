#pragma once
// What the window knows of the team index. The server is asked on a worker, one
// question at a time, so that a slow or dead server never holds up the window; the
// status card, the status windows and the statistics line show the last answer.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/settings.h"
#include "run/index_backend.h"
#include "ui/shared/background.h"
#include "ui/shared/texts.h"

namespace kx::ui {

// True when the settings choose the team index; an unknown backend name counts as
// not (the searches and runs report it themselves).
bool uses_team_index(const base::Settings& settings);
// Which index the settings choose, as a key that changes with the backend, the
// connection string and the stored password.
std::string index_choice_key(const base::Settings& settings);

class TeamStatus {
 public:
  // Seconds the window waits for the server; the question runs on a worker all the same.
  static constexpr int kTimeoutSeconds = 5;

  // Asks the server the settings name, unless a question is under way or, without
  // `force`, the last answer is younger than a few seconds. Listeners hear the answer
  // on the GUI thread.
  void refresh(const Tasks& tasks, const base::Settings& settings, bool force = false);
  // The last answer about the connection the settings name now; nothing before it.
  const run::TeamIndexState* last(const base::Settings& settings) const;
  int listen(std::function<void()> fn);
  void unlisten(int id) { listeners_.erase(id); }

 private:
  bool asking_ = false;
  std::string asking_key_;
  std::optional<base::Settings> again_;  // a question to ask when the one under way is answered
  std::string key_;
  std::optional<run::TeamIndexState> last_;
  std::chrono::steady_clock::time_point answered_at_{};
  std::map<int, std::function<void()>> listeners_;
  int next_id_ = 0;
};

// What is wrong with the team index, as the titles say it ("falsch eingerichtet", "nicht
// erreichbar", "fehlerhaft"), or nothing when the server answered without an error.
const char* team_fault(const run::TeamIndexState& state);
// The card's texts for the team index while this machine runs nothing: who indexes
// where, or the index's figures and its last run; `state` nothing before the first answer.
ServiceCard team_card(const run::TeamIndexState* state, const std::string& server);
// The statistics line with the team index's figures.
std::string team_stats_text(const run::TeamIndexState* state);
// The check at start, in the line under the search card.
std::string team_check_line(const run::TeamIndexState& state);
// "YYYY-MM-DD HH:MM:SS (owner auf host)" of the last run note, or "noch nicht vorhanden".
std::string team_last_run_text(const base::Json& last_run);

}  // namespace kx::ui
