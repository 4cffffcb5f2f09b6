#include "base/config.h"
#include "platform/u8path.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/process.h"
#include "util/text.h"

namespace kx::base {

Json default_config() {
  Json c;
  c["app_title"] = "Kestrelynx Pro";
  c["footer_text"] = "© Halvory · halvory.de · Alle Rechte vorbehalten";
  c["icon_file"] = "logo.ico";
  c["splash_duration_seconds"] = 5;
  c["maker_website"] = "https://www.halvory.de/";
  c["support_email"] = "support@halvory.de";
  c["about_footer"] = "© 2026 Halvory. Alle Rechte vorbehalten.";
  return c;
}

// Accepts a number, numeric text or a boolean and raises the result to at least 5 seconds: 12
// stays 12, while true becomes 1.0 and then 5.0. Other JSON types give 5.0.
static double splash_seconds(const Json& v) {
  double d = 5.0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    d = text::parse_decimal(v.get<std::string>()).value_or(5.0);
  } else if (v.is_boolean()) {
    d = v.get<bool>() ? 1.0 : 0.0;
  }
  if (!(d >= 5.0)) d = 5.0;  // also catches NaN
  return d;
}

Json load_config(const fs::path& base_dir, const fs::path& resource_dir) {
  Json config = default_config();
  std::set<fs::path> tried;
  for (const fs::path& dir : {base_dir, resource_dir}) {
    std::error_code ec;
    fs::path candidate = fs::weakly_canonical(fs::absolute(dir / "app_config.json", ec), ec);
    if (ec || tried.count(candidate)) continue;
    if (!fs::is_regular_file(candidate, ec)) continue;
    tried.insert(candidate);
    try {
      std::ifstream in(candidate, std::ios::binary);
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      Json parsed = Json::parse(ss.str());
      if (!parsed.is_object()) continue;
      Json merged = config;
      for (auto& [key, value] : parsed.items())
        if (merged.contains(key) || key == "update_base_url" || key == "update_ca_file" || key == "update_channel")
          merged[key] = value;
      config = merged;
      break;
    } catch (...) {
      continue;
    }
  }
  config["splash_duration_seconds"] = splash_seconds(config["splash_duration_seconds"]);
  return config;
}

std::string update_base_url_from(const Json& config) {
  if (config.contains("update_base_url") && config["update_base_url"].is_string()) {
    std::string url = config["update_base_url"].get<std::string>();
    // Only an HTTPS address is accepted: the program runs what it downloads from there.
    if (url.rfind("https://", 0) == 0 && url.size() > 8) {
      // Without the final slash, manifest_url_for would take the last path segment for a file name
      // and replace it.
      if (url.back() != '/') url += '/';
      return url;
    }
  }
  return DEFAULT_UPDATE_BASE_URL;
}

std::string user_agent_for(const std::string& app_title) {
  std::string t = app_title;
  for (char& c : t)
    if (c == ' ') c = '-';
  return t + "/" + APP_VERSION + " (Windows)";
}

std::string manifest_url_for(const std::string& base_url) {
  // Relative resolution of "update.json": replace whatever follows the last "/" of the path.
  auto scheme_end = base_url.find("://");
  // The search starts behind "://" so that its slashes are not mistaken for the start of the path.
  size_t path_start = scheme_end == std::string::npos ? 0 : base_url.find('/', scheme_end + 3);
  if (path_start == std::string::npos) return base_url + "/update.json";
  std::string cut = base_url;
  // The query or fragment goes first, since it may contain slashes of its own. A path
  // "/update/?x=a/b" is cut to "/update/" and ends as "/update/update.json"; "/a/b" becomes
  // "/a/update.json".
  auto q = cut.find_first_of("?#", path_start);
  if (q != std::string::npos) cut.resize(q);
  auto slash = cut.rfind('/');
  return cut.substr(0, slash + 1) + "update.json";
}

// Only composes paths and creates nothing. extract_helper stays empty here and is set by the
// caller.
DataPaths data_paths(const fs::path& base_dir, const fs::path& data_dir) {
  DataPaths p;
  p.base_dir = base_dir;
  p.data_dir = data_dir;
  p.db_path = data_dir / "pdf_index.db";
  p.settings_path = data_dir / "settings.json";
  p.index_lock_path = data_dir / "indexing.lock";
  p.service_status_path = data_dir / "service_status.json";
  p.service_trigger_path = data_dir / "service_trigger.request";
  p.search_priority_path = data_dir / "search_priority.json";
  p.update_service_request_path = data_dir / "updates" / "service_update_request.json";
  p.log_dir = data_dir / "logs";
  p.log_file = p.log_dir / "pdf_wendmark.log";
  p.ocr_tessdata_dir = data_dir / "ocr" / "tessdata";
  return p;
}

fs::path app_base() { return platform::executable_path().parent_path(); }

// Nothing is unpacked at start, so the carried files sit beside the executable.
fs::path resource_path(const std::string& name) { return app_base() / platform::u8path(name); }
fs::path asset_path(const std::string& name) { return resource_path(name); }

std::string config_text(const Json& config, const std::string& key) {
  // Reading a missing key of a const JSON object is undefined, so absence is answered with empty
  // text first.
  if (!config.contains(key)) return {};
  const Json& v = config[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace kx::base
