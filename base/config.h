#pragma once
// Process-wide values fixed at start: versions, configuration, update endpoint and
// the layout of the data folder beside the executable.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kx_version.h"

namespace kx::base {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline constexpr const char* APP_VERSION = KX_APP_VERSION;
inline constexpr const char* VERSION = APP_VERSION;
inline constexpr const char* BUILD_REVISION = KX_BUILD_REVISION;
inline constexpr const char* DEFAULT_UPDATE_BASE_URL = "https://updates.kestrelynx.de/update/";

// The four keys of app_config.json with their defaults filled in. Values other than
// splash_duration_seconds are taken as they stand.
Json default_config();

// Reads app_config.json from the base folder, else from the resource location;
// the first candidate that parses as a JSON object wins. Never fails.
Json load_config(const fs::path& base_dir, const fs::path& resource_dir);

// The update base address: `update_base_url` of the configuration when it is an
// HTTPS address, else the built-in one.
std::string update_base_url_from(const Json& config);

// "Kestrelynx Pro" -> "Kestrelynx-Pro/{APP_VERSION} (Windows)".
std::string user_agent_for(const std::string& app_title);

// Joins "update.json" to a base address by relative-URL rules.
std::string manifest_url_for(const std::string& base_url);

struct DataPaths {
  fs::path base_dir;
  fs::path data_dir;
  fs::path db_path;
  fs::path settings_path;
  fs::path index_lock_path;
  fs::path service_status_path;
  fs::path service_trigger_path;
  fs::path search_priority_path;
  fs::path update_service_request_path;
  fs::path log_dir;
  fs::path log_file;
  fs::path ocr_tessdata_dir;
  // The program that reads PDF pages in a helper process during indexing (this program,
  // started again); empty: pages are read in the indexing process itself.
  fs::path extract_helper;
};

// The layout of a data folder. The base folder is where portable OCR files and
// the first configuration candidate are looked for.
DataPaths data_paths(const fs::path& base_dir, const fs::path& data_dir);

struct Runtime {
  Json config = default_config();
  std::string app_name = "Kestrelynx Pro";
  std::string update_base_url = DEFAULT_UPDATE_BASE_URL;
  std::string update_manifest_url;
  std::string update_user_agent;
  std::string update_ca_file;  // an extra certificate authority for the update host, or empty
  DataPaths paths;
  std::optional<std::string> tesseract_exe;
  std::optional<std::string> tessdata_dir;
};

// Folder of the running executable.
fs::path app_base();
// Folder of the files that ship with the executable (config, icons, splash).
fs::path resource_path(const std::string& name);
fs::path asset_path(const std::string& name);

// Text of a configuration value as shown in titles; non-text values are printed as JSON.
std::string config_text(const Json& config, const std::string& key);

}  // namespace kx::base
