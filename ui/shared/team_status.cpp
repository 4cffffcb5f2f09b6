/*
 * Keeps the last answer of the team index server and turns it into the texts the window shows.
 * refresh starts a question on a worker; its answer is stored on the GUI thread, then the
 * listeners are told and read it through last. All state of TeamStatus belongs to the GUI thread
 * and has no lock, so its methods must be called there. The text functions below it keep no state
 * and test for faults before they use any figures.
 */
#include "ui/shared/team_status.h"

#include <algorithm>

#include "ui/shared/texts.h"
#include "util/text.h"

namespace kx::ui {

namespace {

std::string shown_time(std::string iso) {
  std::replace(iso.begin(), iso.end(), 'T', ' ');
  return iso;
}

// A missing key gives an empty text; a value that is no string is shown as its JSON, so 7 becomes
// "7".
std::string json_text(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// libpq's messages run over several lines; a label shows one.
std::string one_line(const std::string& s) { return text::collapse_ws(s); }

}  // namespace

bool uses_team_index(const base::Settings& settings) {
  try {
    return run::team_index(settings);
  } catch (...) {
    return false;
  }
}

// The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
// It also keeps a team key from ever equalling "sqlite".
std::string index_choice_key(const base::Settings& s) {
  if (!uses_team_index(s)) return "sqlite";
  return base::setting_text_or(s, "postgres_dsn", "") + "\n" + base::setting_text_or(s, "postgres_password", "");
}

// The answer's callback uses `this`, so this object must live at least as long as the window token
// inside `tasks`.
void TeamStatus::refresh(const Tasks& tasks, const base::Settings& settings, bool force) {
  const std::string key = index_choice_key(settings);
  if (asking_) {
    // The answer under way may predate what the caller knows (a run just finished,
    // another server chosen): ask once more when it is in.
    if (force || key != asking_key_) again_ = settings;
    return;
  }
  // The age counts from the arrival of the answer: after 3 seconds it is still good, after 5 the
  // server is asked again. Another key makes it stale at once.
  if (!force && last_ && key == key_ && std::chrono::steady_clock::now() - answered_at_ < std::chrono::seconds(4))
    return;
  asking_ = true;
  asking_key_ = key;
  tasks.run(
      "team-index-status", [settings] { return run::team_index_state(settings, kTimeoutSeconds); },
      [this, key, tasks](run::TeamIndexState state) {
        // The state is complete before any listener runs, so a listener can read the new answer or
        // call refresh itself.
        asking_ = false;
        key_ = key;
        last_ = std::move(state);
        answered_at_ = std::chrono::steady_clock::now();
        // A listener may go away while it is called (a status window closing).
        const auto listeners = listeners_;
        // Looping over a copy allows listeners to be added or removed meanwhile; the lookup skips
        // one that was removed before its turn.
        for (const auto& [id, fn] : listeners)
          if (listeners_.count(id)) fn();
        if (again_) {
          // again_ holds one question only, the newest, however many came in. It is emptied before
          // the call because refresh may fill it again if a listener has already started a
          // question.
          const base::Settings next = std::move(*again_);
          again_.reset();
          refresh(tasks, next, true);
        }
      });
}

// An answer about another connection is withheld. The pointer goes into last_, so use it at once
// and do not keep it over a refresh.
const run::TeamIndexState* TeamStatus::last(const base::Settings& settings) const {
  return last_ && key_ == index_choice_key(settings) ? &*last_ : nullptr;
}

int TeamStatus::listen(std::function<void()> fn) {
  listeners_[++next_id_] = std::move(fn);
  return next_id_;
}

// Owner "a" and host "b" give "(a auf b)", a host alone "(auf b)", and neither leaves the brackets
// out.
std::string team_last_run_text(const base::Json& last_run) {
  const std::string at = json_text(last_run, "finished_at");
  if (at.empty()) return "noch nicht vorhanden";
  const std::string owner = json_text(last_run, "owner"), host = json_text(last_run, "host");
  std::string by = owner;
  if (!host.empty()) by += (by.empty() ? "" : " ") + std::string("auf ") + host;
  return shown_time(at) + (by.empty() ? "" : " (" + by + ")");
}

// The order decides which fault is named when several hold: a wrong setting comes before an
// unreachable server, and that before an error message.
const char* team_fault(const run::TeamIndexState& st) {
  if (st.setting_error) return "falsch eingerichtet";
  if (!st.reachable) return "nicht erreichbar";
  if (!st.error.empty()) return "fehlerhaft";
  return nullptr;
}

// The first match wins: no answer yet, a fault, no schema, someone indexing, ready. The figures
// are read only in the last case.
ServiceCard team_card(const run::TeamIndexState* st, const std::string& server) {
  if (!st) return {"● Team-Index wird geprüft", "gray", server};
  if (const char* fault = team_fault(*st)) return {std::string("● Team-Index ") + fault, "red", one_line(st->error)};
  if (!st->schema) return {"● Team-Index noch leer", "gray", st->server + "  ·  Der erste Indexlauf legt ihn an"};
  if (const auto& h = st->holder) {
    const std::string who = h->owner.empty() ? std::string("Indexierung") : h->owner;
    std::string detail = "Team-Index " + st->server;
    if (!h->started_at.empty()) detail += "  ·  seit " + shown_time(h->started_at);
    // A pid of 0 means none is known and is left out.
    if (h->pid) detail += "  ·  PID " + std::to_string(h->pid);
    return {"● " + who + " indexiert" + (h->host.empty() ? "" : " auf " + h->host), "yellow", detail};
  }
  return {"● Team-Index bereit", "green",
          text::group_thousands(st->stats.files) + " PDFs  ·  " + text::group_thousands(st->stats.pages) +
              " Seiten  ·  Letzter Lauf: " + team_last_run_text(st->last_run)};
}

std::string team_stats_text(const run::TeamIndexState* st) {
  if (!st) return "Team-Index wird geprüft …";
  if (const char* fault = team_fault(*st)) return std::string("Team-Index ") + fault;
  if (!st->schema) return "Team-Index: noch leer";
  return "Team-Index: " + stats_text(st->stats);
}

std::string team_check_line(const run::TeamIndexState& st) {
  if (st.setting_error) return "Team-Index: ✖ Einstellung fehlerhaft – " + one_line(st.error);
  if (!st.reachable) return "Team-Index: ✖ nicht erreichbar – " + one_line(st.error);
  if (!st.error.empty()) return "Team-Index: ✖ " + one_line(st.error);
  if (!st.schema)
    return "Team-Index: ● erreichbar · " + st.server + " · noch leer, der erste Indexlauf legt ihn an";
  return "Team-Index: ● bereit · " + text::group_thousands(st.stats.pages) + " Seiten · " + st.server;
}

}  // namespace kx::ui
