#pragma once
// settings.json: written by the desktop app, re-read by the service every cycle.
// Keys keep their order (defaults first, then keys only the file had, then new ones),
// unknown keys survive a load and a save.
#include <filesystem>
#include <optional>
#include <string>
#include <nlohmann/json.hpp>

namespace kx::base {

using Settings = nlohmann::ordered_json;

Settings desktop_default_settings();
Settings service_default_settings();

// Desktop reading: defaults, overlaid by the file. A missing file gives the defaults; an
// unreadable or non-object one too, after it was kept (keep_unreadable_settings).
Settings load_settings(const std::filesystem::path& file);

// A settings.json that exists but holds no JSON object is kept as a copy beside it
// before anything writes the file again ("settings.json.defekt-20270105-101500"), and
// the log says so; the same damaged text is kept once. The copy's path, or nothing when
// the file reads, is missing, or could not be copied.
std::optional<std::filesystem::path> keep_unreadable_settings(const std::filesystem::path& file);
// For the window and the command line: the German note about an unreadable settings
// file, naming its copy; empty when the file reads.
std::string settings_notice(const std::filesystem::path& file);

// Service reading: defaults overlaid by the file. A missing file gives the defaults;
// a file that exists but cannot be read or parsed throws, so the cycle fails as a whole.
Settings load_service_settings(const std::filesystem::path& file);

// Writes the whole map: UTF-8, indent 2, non-ASCII as is. The text goes to a
// temporary file that then replaces settings.json in one step, so a reader never
// meets a half-written file and a crash mid-write keeps the old settings.
// Errors reach the caller.
void save_settings(const std::filesystem::path& file, const Settings& settings);

// Writes text to a temporary file beside `target` and renames it over the target.
void write_file_atomically(const std::filesystem::path& target, const std::string& text);

// Typed reads that convert where the value is used; a value of the wrong type throws.
long long setting_int(const Settings& s, const char* key);
double setting_number(const Settings& s, const char* key);
bool setting_bool(const Settings& s, const char* key);
std::string setting_text(const Settings& s, const char* key);
// The same for readers that must not fail: `fallback` when the key is missing, null
// or (for the switch) unreadable.
std::string setting_text_or(const Settings& s, const char* key, const std::string& fallback);
bool setting_bool_or(const Settings& s, const char* key, bool fallback);

// What one indexing run of a root takes from the settings, read where the run starts
// so that a change applies from the next root on.
struct RunSettings {
  bool ocr = true;
  std::string lang;
  long delay_ms = 0;
  long batch_limit = 0;
  long scan_limit = 0;
  long index_threads = 0;   // readers when nothing throttles the run; 0: one for each core
};
RunSettings run_settings(const Settings& s, bool network_root);

}  // namespace kx::base
