#pragma once
// UTF-8 text to the UTF-16 the Windows API takes.
#ifdef _WIN32
#include <windows.h>

#include <string>

namespace kx::platform {

inline std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace kx::platform
#endif
