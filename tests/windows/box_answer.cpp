// Answers a message box the way its user would, for the Wine checks that run the real
// programs: waits for a top-level dialog with the given title, prints the text it shows
// (UTF-8, one line per text field) and presses its OK button. Synthetic X key presses do
// not reliably reach a box that another window covers; a window message always does.
//
//   kx_box_answer.exe TITLE [SECONDS]     exit 0: answered, 1: no such box in time
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Search {
  const wchar_t* title;
  HWND found = nullptr;
};

std::wstring text_of(HWND w) {
  std::wstring s(static_cast<size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  s.resize(static_cast<size_t>(GetWindowTextW(w, s.data(), static_cast<int>(s.size()))));
  return s;
}

std::wstring class_of(HWND w) {
  wchar_t name[64] = {};
  GetClassNameW(w, name, 64);
  return name;
}

BOOL CALLBACK find_box(HWND w, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  // #32770 is the window class of every dialog, message boxes included.
  if (IsWindowVisible(w) && class_of(w) == L"#32770" && text_of(w) == search->title) {
    search->found = w;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK print_text(HWND w, LPARAM) {
  if (class_of(w) != L"Static") return TRUE;
  const std::wstring text = text_of(w);
  if (text.empty()) return TRUE;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
  std::fwrite(utf8.data(), 1, utf8.size(), stdout);
  std::fputc('\n', stdout);
  return TRUE;
}

}  // namespace

int main() {
  // The title in full Unicode, whatever the code page.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    std::fputs("usage: kx_box_answer TITLE [SECONDS]\n", stderr);
    return 2;
  }
  const double seconds = argc > 2 ? std::wcstod(argv[2], nullptr) : 60.0;
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  Search search{argv[1]};
  while (!search.found) {
    EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
    if (search.found) break;
    if (GetTickCount64() >= end) return 1;
    Sleep(200);
  }
  EnumChildWindows(search.found, print_text, 0);
  std::fflush(stdout);
  // What a click on OK sends; the box then ends and its caller goes on.
  PostMessageW(search.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(search.found, IDOK)));
  return 0;
}
