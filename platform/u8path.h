#pragma once
// Text is UTF-8 everywhere inside the program. A std::filesystem::path made from a
// std::string, and its string(), use the ANSI code page on Windows, so a folder named
// "Prüfberichte" would not be found there; every crossing between text and path goes
// through these two instead.
#include <filesystem>
#include <string>
#include <string_view>

namespace kx::platform {

inline std::filesystem::path u8path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string u8text(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace kx::platform
