#pragma once
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace kx::testkit {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // One word of letters and hex digits: searches in the tests also match folder names
    // by their words' beginnings, and a random number there could begin with a searched
    // number ("NICHT 2024" then excluded every page).
    char name[32];
    std::snprintf(name, sizeof name, "kxtest%08x%08x", static_cast<unsigned>(rd()), static_cast<unsigned>(rd()));
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Number of entries in a folder (to see that no temporary file was left behind).
inline size_t entry_count(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace kx::testkit
