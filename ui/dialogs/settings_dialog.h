#pragma once
// The settings dialog: edits the persistent settings, guarded by the settings password.
#include <QAbstractSpinBox>
#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/settings.h"
#include "ocr/ocr.h"
#include "index/sqlite/pdf_index.h"
#include "service/service_control.h"
#include "ui/shared/ui_env.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;

namespace kx::ui {

class TeamIndexPage;

// What the settings dialog reaches of the window.
struct SettingsHost {
  UiEnv env;
  base::Settings* settings = nullptr;  // the window's map, changed in place
  std::filesystem::path settings_path;
  ocr::Places ocr_places;  // where portable OCR language data is looked for first
  std::shared_ptr<index::PdfIndex> idx;
  std::function<service::ServiceControl()> service_control;
  std::function<bool()> registration_matches;
  bool* service_task_running = nullptr;  // the window's flag: a dialog is adjusting the service
  // The map has changed: takes the theme and hands the settings to the threads.
  std::function<void(const std::string& theme)> settings_changed;
  std::function<void()> system_status;
  std::function<void(QWidget* parent)> manage_folders;
};

// The dialog's fields as the user left them.
struct SettingsFields {
  std::string theme = "light";
  bool ocr_enabled = true;
  std::string ocr_language;
  bool monitor_enabled = false;
  std::string monitor_interval;
  bool monitor_network_drives = false;
  std::string index_engine = "gui";
  bool service_enabled = false;
  std::string service_interval;
  std::string service_network_username;
  std::string service_network_password;  // the input: empty keeps the stored value
  std::string index_batch_limit, index_scan_limit, network_delay_ms, local_delay_ms;
  std::string settings_password;  // the pending hash
  std::string index_backend = "sqlite";  // or "postgresql"
  std::string postgres_dsn;
  std::string postgres_password;  // the input: empty keeps the stored value for the same connection
};

// The values to store, or the message that stops the apply. `protect` turns a new
// network password into its stored form; `current` supplies the kept one. The team
// index's password is protected as the command line's "postgres" does it, and refused
// where it cannot be.
std::variant<base::Settings, std::string> read_values(const SettingsFields& fields, const base::Settings& current,
                                                     const std::function<std::string(const std::string&)>& protect);

// A spin box that takes any typed text as it is; the arrows step within a range.
// The text is checked where the values are read.
class FreeSpinBox : public QAbstractSpinBox {
 public:
  FreeSpinBox(long long minimum, long long maximum, long long step, QWidget* parent);
  QValidator::State validate(QString&, int&) const override { return QValidator::Acceptable; }
  void stepBy(int steps) override;
  QString value_text() const;
  void set_value_text(const QString& text);

 protected:
  StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

 private:
  long long min_, max_, step_;
};

class SettingsDialog : public QDialog {
 public:
  explicit SettingsDialog(SettingsHost host);

  QComboBox* theme = nullptr;
  QLabel* password_state = nullptr;
  QPushButton* password_button = nullptr;
  QCheckBox* ocr_enabled = nullptr;
  QLineEdit* ocr_language = nullptr;
  QLabel* installed_languages = nullptr;
  QPushButton* system_status_button = nullptr;
  QRadioButton* engine_gui = nullptr;
  QRadioButton* engine_service = nullptr;
  QPushButton* folders_button = nullptr;
  QCheckBox* monitor_enabled = nullptr;
  FreeSpinBox* monitor_interval = nullptr;
  QCheckBox* monitor_network_drives = nullptr;
  QCheckBox* service_enabled = nullptr;
  FreeSpinBox* service_interval = nullptr;
  QLabel* service_state = nullptr;
  QLineEdit* network_username = nullptr;
  QLineEdit* network_password = nullptr;
  FreeSpinBox* batch_limit = nullptr;
  FreeSpinBox* scan_limit = nullptr;
  FreeSpinBox* network_delay = nullptr;
  FreeSpinBox* local_delay = nullptr;
  QLabel* database_state = nullptr;
  QPushButton* optimize_button = nullptr;
  QLabel* status = nullptr;
  QPushButton* apply_button = nullptr;
  QPushButton* ok_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QTabWidget* tabs = nullptr;
  TeamIndexPage* team_page = nullptr;

  bool dirty() const { return dirty_; }
  SettingsFields fields() const;
  void set_password();
  void optimize_db_async();
  bool apply_changes(bool confirm);
  void accept() override;
  void reject() override;  // Escape, closing the window and "Abbrechen"

 private:
  void build();
  void mark_dirty();
  void watch_changes();
  void load_service_status();
  void service_task(bool enabled);
  // A new team index connection is asked before it is saved; an unreachable server is
  // saved only when the user says so. False: keep the dialog as it is.
  bool confirm_team_index(const base::Settings& values);

  SettingsHost host_;
  std::string pending_hash_;
  bool dirty_ = false;
  bool closing_ = false;
};

}  // namespace kx::ui
