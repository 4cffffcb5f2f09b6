// The index folder dialog: the list of roots the program indexes.
#include <QDialog>
#include <QString>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/log.h"
#include "util/winpath.h"
#include "net/network_paths.h"
#include "platform/network.h"
#include "platform/process.h"
#include "ui/dialogs/folder_dialog.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/widgets.h"

namespace kx::ui {

// Runs when a folder is picked and again on each entry at saving, so entries that came from the
// configuration take this form too.
std::string stored_folder_form(const std::string& path) {
  // The Windows service cannot see drive letters mapped in the user's session, so a
  // folder on a mapped drive is kept in its UNC form. Other systems have no such
  // drives and keep their paths as chosen.
  if (platform::is_windows() || path.rfind("\\\\", 0) == 0) return net::mapped_drive_to_unc(path);
  // "/srv/docs//" becomes "/srv/docs". The size check keeps the root "/" from shrinking to an
  // empty path.
  std::string out = path;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string folder_line(const net::RootAvailability& roots, const std::string& folder) {
  // The state has three values: none while the root is unchecked, otherwise true for online and
  // false for offline. Test for the missing value before dereferencing.
  const auto state = roots.root_state(folder);
  const char* marker = !state ? "…" : (*state ? "●" : "○");
  const char* text = !state ? "nicht geprüft" : (*state ? "online" : "offline");
  return std::string(marker) + " " + folder + "   [" + text + "]";
}

// Returns while the dialog is still open; the outcome arrives through host.saved. The dialog
// deletes itself on closing, so the returned pointer must not be used after that.
QDialog* open_folder_dialog(FolderDialogHost host, QWidget* parent) {
  const UiEnv& env = host.env;
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName("folders");
  dialog->setWindowTitle("Index-Ordner verwalten");
  dialog->resize(760, 460);
  dialog->setMinimumSize(680, 400);
  dialog->setStyleSheet(QString("QDialog#folders { background: %1; }").arg(q(env.colors.bg)));
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 18, 20, 18);
  auto* title = text_label("Index-Ordner", dialog);
  title->setStyleSheet("font-family: \"Segoe UI Semibold\"; font-size: 12pt; font-weight: 600;");
  layout->addWidget(title);
  auto* list = new QListWidget(dialog);
  list->setObjectName("folder_list");
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  layout->addWidget(list, 1);
  auto* buttons = new QHBoxLayout();
  auto* add = new QPushButton("Hinzufügen", dialog);
  auto* remove = new QPushButton("Entfernen", dialog);
  auto* save = new QPushButton("Speichern", dialog);
  auto* cancel = new QPushButton("Abbrechen", dialog);
  save->setProperty("role", "primary");
  // Qt makes buttons in a dialog auto-default, which would let Enter press one of them.
  for (QPushButton* b : {add, remove, save, cancel}) b->setAutoDefault(false);
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);

  // The edits go to this copy, so Cancel has nothing to undo. It is shared because the handlers
  // run after this function has returned. Entry i belongs to row i of the list, and adding and
  // removing must keep the two in step.
  auto working = std::make_shared<std::vector<std::string>>(host.folders);
  for (const auto& f : *working) list->addItem(q(folder_line(*host.roots, f)));

  QObject::connect(add, &QPushButton::clicked, dialog, env.action([host, dialog, list, working] {
    const UiEnv& env = host.env;
    const QString chosen = env.boxes().choose_folder(dialog, "Index-Ordner auswählen");
    if (chosen.isEmpty()) return;
    const std::string path = chosen.toUtf8().toStdString();
    const std::string stored = stored_folder_form(path);
    // Compares with the normalised path, not the one picked, so a change that windows_normpath
    // makes by itself is not announced as a conversion.
    if (platform::is_windows() && stored != winpath::windows_normpath(path))
      env.boxes().info(dialog, env.app_name,
                    q("Das Netzlaufwerk wurde für den Windows-Dienst als UNC-Pfad gespeichert:\n\n" + stored));
    // Compares stored forms, so two picks that lead to the same stored path give one entry.
    if (std::find(working->begin(), working->end(), stored) != working->end()) return;
    working->push_back(stored);
    host.roots->set_undetermined(stored);
    // Must match what folder_line builds for a root without a state.
    list->addItem(q("… " + stored + "   [nicht geprüft]"));
    list->clearSelection();
    list->setCurrentRow(list->count() - 1);
    list->scrollToItem(list->item(list->count() - 1));
  }));
  QObject::connect(remove, &QPushButton::clicked, dialog, env.action([list, working] {
    auto selected = list->selectedItems();
    if (selected.isEmpty()) return;
    // Read the row before takeItem, which detaches the item and leaves its deletion to the caller.
    // Removing row 1 of A, B, C leaves A, C in both the list and the copy.
    const int row = list->row(selected.first());
    delete list->takeItem(row);
    working->erase(working->begin() + row);
  }));
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(save, &QPushButton::clicked, dialog, env.action([host, dialog, working] {
    const UiEnv& env = host.env;
    std::vector<std::string> folders;
    for (const auto& f : *working) folders.push_back(stored_folder_form(f));
    // The new list is saved from a copy and moved into the live map after the write succeeds. If
    // the write throws, the map is unchanged and the dialog stays open with its edits.
    base::Settings next = *host.settings;
    next["index_folders"] = folders;
    try {
      base::save_settings(host.settings_path, next);
      *host.settings = std::move(next);
    } catch (const std::exception& e) {
      log::write_with_trace("Einstellungen konnten nicht gespeichert werden", e);
      env.boxes().error(dialog, env.app_name, q(std::string("Die Index-Ordner konnten nicht gespeichert werden:\n") + e.what()));
      return;
    }
    // Called once the live map holds the list, and before accept() closes the dialog.
    host.saved(folders);
    dialog->accept();
  }));
  dialog->setModal(true);
  dialog->show();
  dialog->activateWindow();
  return dialog;
}

}  // namespace kx::ui
