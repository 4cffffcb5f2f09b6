#pragma once
// The settings dialog's page for where the index is kept: this machine's own file or
// the team index on a PostgreSQL server, with its connection and a check of it. The
// server is only ever asked on a worker; the dialog keeps drawing while it answers.
#include <QWidget>

#include <optional>
#include <string>

#include "base/settings.h"
#include "run/index_backend.h"
#include "ui/shared/ui_env.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace kx::ui {

class TeamIndexPage : public QWidget {
 public:
  TeamIndexPage(const base::Settings& settings, UiEnv env, QWidget* parent);

  QRadioButton* local = nullptr;
  QRadioButton* team = nullptr;
  QLineEdit* dsn = nullptr;
  QLineEdit* password = nullptr;  // always starts empty; only a new entry replaces the stored one
  QPushButton* test_button = nullptr;
  QLabel* result = nullptr;

  // "Verbindung prüfen": the connection as entered, asked on a worker; the answer
  // lands in `result`. `current` gives a stored password kept for the same connection.
  void test_connection(const base::Settings& current);
  // Asks the server `values` name and waits for the answer while the dialog keeps
  // drawing (its own events go on); nothing when no answer came in time.
  std::optional<run::TeamIndexState> ask_and_wait(const base::Settings& values);
  void show_result(const std::string& text);

 private:
  void enable_fields();
  UiEnv env_;
};

// The answer of "Verbindung prüfen" for the user.
std::string connection_test_text(const run::TeamIndexState& state);

}  // namespace kx::ui
