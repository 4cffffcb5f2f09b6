#pragma once
// UTF-8 text to the UTF-16 the Windows API takes, and back.
#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <string>

namespace kx::platform {

inline std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// `length` -1: up to the terminating zero.
inline std::string narrow(const wchar_t* w, int length = -1) {
  if (length < 0) length = static_cast<int>(wcslen(w));
  int n = WideCharToMultiByte(CP_UTF8, 0, w, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, length, s.data(), n, nullptr, nullptr);
  return s;
}

inline std::string narrow(const std::wstring& w) { return narrow(w.c_str(), static_cast<int>(w.size())); }

// The system's text for a GetLastError() code, in UTF-8 ("Windows-Fehler 5: Zugriff verweigert.").
std::string system_error_text(unsigned long code);

}  // namespace kx::platform
#endif
