/*
 * Judges whether text recognition can work and words the result, as a short message or as the full
 * status text. ocr_report() comes first and both wordings rest on it; the version line is obtained
 * separately by running the program. The window displays finished text and never updates it: its
 * refresh and diagnosis buttons close it and call back into the host, which starts over.
 */
#include "ui/dialogs/system_status.h"
#include "platform/u8path.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/config.h"
#include "base/log.h"
#include "pdf/pdf.h"
#include "platform/child.h"
#include "platform/process.h"
#include "ui/shared/qt_text.h"
#include "util/text.h"

namespace kx::ui {

namespace {


}  // namespace

// Missing languages are the requested ones without an exact match among the installed, in the
// order requested. With "deu" and "eng" requested and "eng" and "osd" installed, "deu" is missing.
OcrReport ocr_report(const ocr::Discovery& found, const std::string& language_setting, bool portable) {
  OcrReport r;
  r.found = found;
  r.portable = portable;
  r.installed = ocr::languages_in(found.tessdata);
  r.requested = ocr::requested_languages(language_setting);
  for (const auto& lang : r.requested)
    if (std::find(r.installed.begin(), r.installed.end(), lang) == r.installed.end()) r.missing.push_back(lang);
  return r;
}

OcrCheckMessage ocr_check_message(const OcrReport& r) {
  // An absent program or data folder is reported before any missing language. Past this test both
  // optionals hold a value, which the last return relies on when it dereferences them.
  if (!r.found.exe || !r.found.tessdata)
    return {true,
            "Die portable OCR-Laufzeit wurde nicht gefunden.\n\nBitte die Anwendung nicht als einzelne EXE verschieben. "
            "Starten Sie sie aus dem vollständigen Ordner 'PDF-Wendmark-Pro-Portable', damit der Unterordner "
            "ocr\\tesseract erhalten bleibt."};
  if (!r.missing.empty())
    return {true, "Die portable OCR-Laufzeit ist vorhanden, aber folgende Sprachpakete fehlen: " + text::join(r.missing, ", ") +
                      "\n\nBitte build-portable.bat erneut ausführen. Das Build-Skript ergänzt die benötigten "
                      "Sprachpakete vor dem Erstellen des portablen Pakets."};
  return {false, "OCR ist vollständig eingerichtet.\n\nBetriebsart: " + std::string(r.portable ? "portable" : "systemweit") +
                     "\nProgramm: " + *r.found.exe + "\nSprachen: " + text::join(r.requested, ", ") +
                     "\nSprachdaten: " + *r.found.tessdata};
}

// Every failure short of a missing program ends in the path, so the status text still shows which
// program was found. The exit code is not looked at.
std::string ocr_version_line(const std::optional<std::string>& program) {
  if (!program) return "nicht gefunden";
  try {
    auto r = platform::run_command(platform::u8path(*program), {"--version"}, std::chrono::seconds(10));
    // Some builds print the version on standard error.
    // Bytes that are not UTF-8 (an ANSI code page) are left out, not shown as U+FFFD.
    std::string out = text::drop_invalid_utf8(r.out.empty() ? r.err : r.out);
    // Without a line break find() gives npos, and substr() then takes the whole output.
    std::string first = text::strip(out.substr(0, out.find('\n')));
    if (!first.empty()) return first;
  } catch (const std::exception&) {
  }
  // Reached when the call threw or its first line was blank.
  return *program;
}

std::string system_status_text(const OcrReport& r, const std::string& version_line, const index::Stats& stats,
                               const base::Settings& settings, const std::filesystem::path& data_dir) {
  // The same three conditions under which ocr_check_message() reports no error.
  const bool ready = r.found.exe && r.found.tessdata && r.missing.empty();
  // The portable flag is asked first, so it sets the mode even when no program was found.
  const char* mode = r.portable ? "PORTABEL (mitgeliefert)" : (r.found.exe ? "SYSTEMWEIT" : "NICHT VERFÜGBAR");
  std::string t;
  t += std::string("Anwendung: ") + base::APP_VERSION + "\n";
  t += "Datenbank: OK (" + std::to_string(stats.files) + " PDFs, " + std::to_string(stats.pages) + " Seiten)\n";
  t += "MuPDF: " + pdf::mupdf_version() + "\n";
  t += "\n";
  t += std::string("OCR-Betriebsart: ") + mode + "\n";
  t += "Tesseract: " + version_line + "\n";
  t += "Sprachdaten: " + r.found.tessdata.value_or("NICHT GEFUNDEN") + "\n";
  t += "Installierte Sprachen: " + (r.installed.empty() ? std::string("keine") : text::join(r.installed, ", ")) + "\n";
  t += "Benötigte Sprachen: " + text::join(r.requested, ", ") + "\n";
  t += std::string("OCR einsatzbereit: ") + (ready ? "JA" : "NEIN") + "\n";
  if (!r.missing.empty()) t += "Fehlende Pakete: " + text::join(r.missing, ", ") + "\n";
  t += "\n";
  // Absent settings count as recognition on and monitoring off, the same defaults as in
  // SettingsFields. Keep them in step, or the two dialogs would disagree.
  t += std::string("OCR aktiviert: ") + (base::setting_bool_or(settings, "ocr_enabled", true) ? "Ja" : "Nein") + "\n";
  t += std::string("Überwachung: ") + (base::setting_bool_or(settings, "monitor_enabled", false) ? "Ja" : "Nein") + "\n";
  t += "Portable Daten: " + platform::u8text(data_dir) + "\n";
  t += "Fehler im Index: " + std::to_string(stats.errors.value_or(0));
  return t;
}

// The host is only borrowed during construction. What the buttons need later is copied into their
// handlers.
SystemStatusWindow::SystemStatusWindow(const SystemStatusHost& host, const std::string& content, bool languages_missing)
    : QDialog(host.env.window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("system_status");
  setWindowTitle("Systemstatus");
  resize(680, 500);
  setStyleSheet(QString("QDialog#system_status { background: %1; }").arg(q(host.env.colors.bg)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(12);
  text = new QPlainTextEdit(this);
  text->setReadOnly(true);
  text->setWordWrapMode(QTextOption::WordWrap);
  text->setPlainText(q(content));
  text->setMinimumHeight(18 * text->fontMetrics().lineSpacing());
  layout->addWidget(text, 1);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  // With all languages present the button is not created and its pointer stays null, so users of
  // it must check.
  if (languages_missing) {
    diagnose_button = new QPushButton("OCR-Diagnose", this);
    buttons->addWidget(diagnose_button);
    // The function is copied because the host reference may be gone by the time of the click.
    // Closing first keeps the old window from standing beside what the call opens; Qt defers the
    // deletion, so the handler can still finish.
    connect(diagnose_button, &QPushButton::clicked, this, host.env.action([this, again = host.install_ocr] {
      close();
      again();
    }));
  }
  refresh_button = new QPushButton("Status aktualisieren", this);
  buttons->addWidget(refresh_button);
  buttons->addStretch(1);
  close_button = new QPushButton("Schließen", this);
  buttons->addWidget(close_button);
  layout->addLayout(buttons);
  // Has to follow the creation of all buttons, since it finds them as children; that way it also
  // covers the optional one.
  for (QPushButton* b : findChildren<QPushButton*>()) b->setAutoDefault(false);
  connect(refresh_button, &QPushButton::clicked, this, host.env.action([this, again = host.system_status] {
    close();
    again();
  }));
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);
}

}  // namespace kx::ui
