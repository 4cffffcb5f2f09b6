#pragma once
// The index folder dialog: the list of roots the program indexes.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "net/root_check.h"
#include "ui/shared/ui_env.h"

class QDialog;
class QWidget;

namespace kx::ui {

// What the folder dialog reaches of the window.
struct FolderDialogHost {
  UiEnv env;
  base::Settings* settings = nullptr;  // the window's map; takes the saved list
  std::filesystem::path settings_path;
  std::shared_ptr<net::RootAvailability> roots;
  std::vector<std::string> folders;  // the list as configured now
  // The list is saved: the window hands it on and checks the roots again.
  std::function<void(const std::vector<std::string>& folders)> saved;
};

// The form a chosen folder is stored in.
std::string stored_folder_form(const std::string& path);
// A folder's line in the list, with the state of its root.
std::string folder_line(const net::RootAvailability& roots, const std::string& folder);

QDialog* open_folder_dialog(FolderDialogHost host, QWidget* parent);

}  // namespace kx::ui
