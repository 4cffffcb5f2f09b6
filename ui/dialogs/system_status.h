#pragma once
// The two OCR diagnostics of the window: the OCR check and the system status window.
#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.h"
#include "index/index_types.h"
#include "ocr/ocr.h"
#include "ui/shared/ui_env.h"

class QPlainTextEdit;
class QPushButton;

namespace kx::ui {

// What the system status window reaches of the window: its two diagnostics, run again.
struct SystemStatusHost {
  UiEnv env;
  std::function<void()> install_ocr;
  std::function<void()> system_status;
};

struct OcrReport {
  ocr::Discovery found;
  std::vector<std::string> installed, requested, missing;
  bool portable = false;  // the program shipped beside the executable exists
};
OcrReport ocr_report(const ocr::Discovery& found, const std::string& language_setting, bool portable);

struct OcrCheckMessage {
  bool error = false;
  std::string text;
};
OcrCheckMessage ocr_check_message(const OcrReport& report);

// The first line of "{program} --version" (10 seconds at most), else the program's path;
// "nicht gefunden" without a program.
std::string ocr_version_line(const std::optional<std::string>& program);

std::string system_status_text(const OcrReport& report, const std::string& version_line, const index::Stats& stats,
                               const base::Settings& settings, const std::filesystem::path& data_dir);

class SystemStatusWindow : public QDialog {
 public:
  SystemStatusWindow(const SystemStatusHost& host, const std::string& text, bool languages_missing);
  QPlainTextEdit* text = nullptr;
  QPushButton* diagnose_button = nullptr;  // only when languages are missing
  QPushButton* refresh_button = nullptr;
  QPushButton* close_button = nullptr;
};

}  // namespace kx::ui
